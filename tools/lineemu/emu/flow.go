package emu

import (
	"io"
	"net"
	"sync"
	"sync/atomic"
)

// tcpFlow is one direction of a relayed TCP connection: the emulated
// sender (window, segments, retransmissions) reading from in, and the
// emulated receiver (reassembly in order) writing to out.
type tcpFlow struct {
	conn       *tcpConn
	sch        *scheduler
	link, back *link // back carries the ACKs
	in, out    *net.TCPConn
	window     float64
	segMax     int
	payload    *atomic.Int64
	mu         sync.Mutex
	sendCond   *sync.Cond
	writeCond  *sync.Cond
	closed     bool

	// sender
	cc       cubic
	inflight float64
	srtt     int64
	seq      uint64

	// receiver
	next    uint64
	ooo     map[uint64]segment
	ready   []segment
	pending float64 // delivered, not yet written to out
}

type segment struct {
	seq  uint64
	data []byte
	fin  bool // the sender's end of stream
	rst  bool // the sender's connection broke
}

func newFlow(c *tcpConn, l, back *link, in *net.TCPConn, payload *atomic.Int64) *tcpFlow {
	f := &tcpFlow{conn: c, sch: c.route.sch, link: l, back: back, in: in, window: float64(c.route.cfg.Window),
		segMax: segmentSize(l), payload: payload, cc: newCubic(), ooo: map[uint64]segment{},
		srtt: l.delay + back.delay + 1e6}
	f.sendCond = sync.NewCond(&f.mu)
	f.writeCond = sync.NewCond(&f.mu)
	return f
}

// segmentSize is what one read may take at most: about a quarter of a
// millisecond of the line, so delivery is smooth at any rate, and a whole
// number of segments of at least one.
func segmentSize(l *link) int {
	n := 64 << 10
	if l.nsPerByte > 0 {
		n = min(n, int(250e3/l.nsPerByte))
	}
	return max(1, n/mss) * mss
}

// sendLoop reads from in while the window has room, from time start on.
func (f *tcpFlow) sendLoop(start int64) {
	sleepUntil(f.sch, start)
	buf := make([]byte, f.segMax)
	for {
		room := f.waitWindow()
		if room == 0 {
			return
		}
		n, err := f.in.Read(buf[:min(room, f.segMax)])
		if n > 0 {
			f.transmit(segment{data: append([]byte(nil), buf[:n]...)})
		}
		if err != nil {
			f.transmit(segment{fin: err == io.EOF, rst: err != io.EOF})
			return
		}
	}
}

// waitWindow blocks until at least a segment fits the window; 0 once the
// connection is closed.
func (f *tcpFlow) waitWindow() int {
	f.mu.Lock()
	defer f.mu.Unlock()
	for !f.closed {
		if room := min(f.cc.cwnd, f.window-f.pending) - f.inflight; room >= mss {
			return int(room)
		}
		f.sendCond.Wait()
	}
	return 0
}

func (f *tcpFlow) transmit(s segment) {
	now := f.sch.now()
	f.mu.Lock()
	if f.closed {
		f.mu.Unlock()
		return
	}
	s.seq = f.seq
	f.seq++
	f.cc.onSend(now, f.srtt, f.inflight == 0)
	f.inflight += float64(len(s.data))
	f.mu.Unlock()
	f.offer(s, now)
}

// offer puts a segment on the line at now: delivered and ACKed, or lost and
// offered again once the sender would have noticed, a round trip later.
func (f *tcpFlow) offer(s segment, now int64) {
	f.mu.Lock()
	closed := f.closed
	f.mu.Unlock()
	if closed {
		return
	}
	packets := max(1, (len(s.data)+mss-1)/mss)
	arrive, v := f.link.send(now, len(s.data)+packets*tcpHeader, packets)
	if v != accepted {
		f.mu.Lock()
		f.cc.onLoss(now, f.srtt)
		rtt := f.srtt
		f.mu.Unlock()
		f.sch.at(now+rtt, func() { f.offer(s, f.sch.now()) })
		return
	}
	f.sch.at(arrive, func() {
		f.deliver(s)
		// The ACK leaves now, behind the reverse direction's queue; one
		// per two segments (delayed ACKs) takes its bytes of that rate.
		acked := arrive + f.back.backlog(arrive) + f.back.delay
		f.back.charge(arrive, float64(packets)*ackSize/2)
		f.sch.at(acked, func() { f.ack(len(s.data), acked-now, acked) })
	})
}

// deliver hands an arrived segment to the receiver, which passes data on
// in order only.
func (f *tcpFlow) deliver(s segment) {
	f.link.delivered(len(s.data))
	f.mu.Lock()
	defer f.mu.Unlock()
	if f.closed {
		return
	}
	f.pending += float64(len(s.data))
	if s.seq != f.next {
		f.ooo[s.seq] = s
		return
	}
	f.ready = append(f.ready, s)
	f.next++
	for {
		n, ok := f.ooo[f.next]
		if !ok {
			break
		}
		delete(f.ooo, f.next)
		f.ready = append(f.ready, n)
		f.next++
	}
	f.writeCond.Signal()
}

func (f *tcpFlow) ack(bytes int, sample, now int64) {
	f.mu.Lock()
	f.inflight -= float64(bytes)
	f.srtt += (sample - f.srtt) / 8
	f.cc.onAck(float64(bytes), now, f.srtt, f.window)
	f.sendCond.Signal()
	f.mu.Unlock()
}

// writeLoop writes what has arrived, in order, to out.
func (f *tcpFlow) writeLoop() {
	for {
		f.mu.Lock()
		for len(f.ready) == 0 && !f.closed {
			f.writeCond.Wait()
		}
		if f.closed {
			f.mu.Unlock()
			return
		}
		batch := f.ready
		f.ready = nil
		f.mu.Unlock()

		var bufs net.Buffers
		var end *segment
		for i := range batch {
			if batch[i].fin || batch[i].rst {
				end = &batch[i]
				break
			}
			bufs = append(bufs, batch[i].data)
		}
		n, err := bufs.WriteTo(f.out)
		f.payload.Add(n)
		f.mu.Lock()
		f.pending -= float64(n)
		f.sendCond.Signal()
		f.mu.Unlock()
		switch {
		case err != nil:
			// The receiver is gone; its reset takes a one-way delay back.
			f.conn.closeLater(f.back.delay)
			return
		case end != nil && end.rst:
			f.conn.close(true)
			return
		case end != nil:
			f.out.CloseWrite()
			f.conn.flowDone()
			return
		}
	}
}
