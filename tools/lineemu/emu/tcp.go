package emu

import (
	"context"
	"errors"
	"net"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
)

// A relayed TCP connection is two TCP connections on loopback, one each
// side of the emulator, so the kernels' own congestion control only ever
// sees loopback. The path's behaviour is therefore emulated in the relay,
// per direction (tcpFlow), as a sender on the emulated path would behave:
//
//   - The relay reads from the sending side only while its emulated
//     window has room: min(congestion window, receive window) less what is
//     in flight. The sockets' buffers are small (relayBuffer), so while
//     the relay does not read, the sending application's writes block, as
//     they do when a real sender's window is full.
//   - What it reads goes out in segments through the line's link, queued
//     and serialised with the line's other traffic. When a segment
//     arrives its ACK crosses back (behind the reverse queue, taking its
//     bytes of the reverse rate) and opens the window (cubic).
//   - A segment the drop-tail queue has no room for (or one lost at random)
//     is not dropped from the byte stream, which a relay cannot do: it is
//     offered again a round trip later, as a retransmission, and the
//     window is cut. The far side gets the bytes in order only, so the
//     bytes behind a loss wait for it (head-of-line blocking), as they do
//     in a real receiver. Since TCP backs off like a real sender, it never
//     holds the queue full: datagrams sharing the line get their share.
//   - The handshake costs its round trip: the client's first bytes leave
//     one round trip after it connects, and the target is dialled when the
//     handshake's last ACK would arrive.
//
// Limits: the model is CUBIC without HyStart, pacing or PRR; ACKs take
// their bytes of the reverse rate and wait behind its queue, but are never
// dropped; the receive window is a fixed size, not auto-tuned;
// the sending application's own socket buffer (on loopback, possibly
// megabytes) sits in front of the relay unseen. Timers of the real
// senders (RTO, keep-alive) never fire, since their path is loopback.
const (
	relayBuffer = 64 << 10
	tcpHeader   = 52 // IPv4 + TCP with timestamps, per segment
	udpHeader   = 28 // IPv4 + UDP
	ackSize     = 52 // a bare ACK: IPv4 + TCP with timestamps
)

type tcpRoute struct {
	sch      *scheduler
	cfg      RouteConfig
	ln       *net.TCPListener
	up, down *link
	st       routeStats

	mu    sync.Mutex
	conns map[*tcpConn]struct{}
	shut  bool
}

type routeStats struct {
	upBytes, downBytes atomic.Int64
	conns, active      atomic.Int64
}

// smallBuffers makes the kernel hold little on the relay's side, so that
// backpressure reaches the sender. Set on the listener, it is inherited by
// every accepted socket and fixes the window scale offered in the SYN-ACK.
func smallBuffers(_, _ string, rc syscall.RawConn) error {
	var err error
	cerr := rc.Control(func(fd uintptr) {
		if err = syscall.SetsockoptInt(int(fd), syscall.SOL_SOCKET, syscall.SO_RCVBUF, relayBuffer); err == nil {
			err = syscall.SetsockoptInt(int(fd), syscall.SOL_SOCKET, syscall.SO_SNDBUF, relayBuffer)
		}
	})
	return errors.Join(cerr, err)
}

func listenTCP(r *tcpRoute) error {
	lc := net.ListenConfig{Control: smallBuffers}
	ln, err := lc.Listen(context.Background(), "tcp", r.cfg.Listen.String())
	if err != nil {
		return err
	}
	r.ln = ln.(*net.TCPListener)
	r.conns = map[*tcpConn]struct{}{}
	go r.serve()
	return nil
}

func (r *tcpRoute) serve() {
	for {
		c, err := r.ln.AcceptTCP()
		if errors.Is(err, net.ErrClosed) {
			return
		}
		if err != nil {
			// Out of descriptors, or a connection gone before accept:
			// the route goes on.
			time.Sleep(10 * time.Millisecond)
			continue
		}
		go r.relay(c)
	}
}

func (r *tcpRoute) close() {
	r.ln.Close()
	r.mu.Lock()
	r.shut = true
	conns := r.conns
	r.conns = nil
	r.mu.Unlock()
	for c := range conns {
		c.close(true)
	}
}

type tcpConn struct {
	route          *tcpRoute
	client, server *net.TCPConn
	flows          [2]*tcpFlow
	finished       atomic.Int32
	once           sync.Once
}

func (r *tcpRoute) relay(client *net.TCPConn) {
	t0 := r.sch.now()
	c := &tcpConn{route: r, client: client}
	up := newFlow(c, r.up, r.down, client, &r.st.upBytes)
	down := newFlow(c, r.down, r.up, nil, &r.st.downBytes)
	c.flows = [2]*tcpFlow{up, down}
	r.mu.Lock()
	if r.shut {
		r.mu.Unlock()
		client.Close()
		return
	}
	r.conns[c] = struct{}{}
	r.mu.Unlock()
	r.st.conns.Add(1)
	r.st.active.Add(1)

	rtt := r.up.delay + r.down.delay
	go up.sendLoop(t0 + rtt)

	sleepUntil(r.sch, t0+rtt+r.up.delay)
	d := net.Dialer{Control: smallBuffers, Timeout: 10 * time.Second}
	conn, err := d.Dial("tcp", r.cfg.Target.String())
	if err != nil {
		c.close(true)
		return
	}
	server := conn.(*net.TCPConn)
	up.mu.Lock()
	c.server, up.out = server, server
	closed := up.closed
	up.mu.Unlock()
	if closed {
		server.Close()
		return
	}
	down.in, down.out = server, client
	go up.writeLoop()
	go down.writeLoop()
	go down.sendLoop(0)
}

// flowDone is called when a direction has delivered its FIN; the sockets
// close once both have.
func (c *tcpConn) flowDone() {
	if c.finished.Add(1) == 2 {
		c.close(false)
	}
}

// close ends both directions; with reset, both peers see a reset.
func (c *tcpConn) close(reset bool) {
	c.once.Do(func() {
		for _, f := range c.flows {
			f.mu.Lock()
			f.closed = true
			f.sendCond.Broadcast()
			f.writeCond.Broadcast()
			f.mu.Unlock()
		}
		r := c.route
		r.mu.Lock()
		c.flows[0].mu.Lock()
		server := c.server
		c.flows[0].mu.Unlock()
		if r.conns != nil {
			delete(r.conns, c)
		}
		r.mu.Unlock()
		for _, s := range []*net.TCPConn{c.client, server} {
			if s != nil {
				if reset {
					s.SetLinger(0)
				}
				s.Close()
			}
		}
		r.st.active.Add(-1)
	})
}

// closeLater closes after d, the time a reset takes to cross the line.
func (c *tcpConn) closeLater(d int64) {
	time.AfterFunc(time.Duration(d), func() { c.close(true) })
}

func sleepUntil(s *scheduler, t int64) {
	if d := t - s.now(); d > 0 {
		time.Sleep(time.Duration(d))
	}
}
