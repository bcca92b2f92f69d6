package emu

import (
	"math"
	"math/rand/v2"
	"sync"
	"sync/atomic"
)

// link is one direction of a line: a FIFO bottleneck that serialises at
// its rate behind a drop-tail queue, then the propagation delay.
//
// The queue is kept as arithmetic, not as a list: busyUntil is when the
// bottleneck finishes sending everything accepted so far, so the bytes
// still queued at time t are (busyUntil - t) at the rate. A packet
// accepted at t leaves at max(t, busyUntil) + its serialisation time and
// arrives a delay later; the scheduler hands it over then. Every route on
// the line, TCP and UDP alike, goes through the same link, so they share
// its rate and its queue.
type link struct {
	name      string
	delay     int64   // ns
	nsPerByte float64 // 0: no bottleneck
	depth     int64   // bytes the queue holds
	loss      float64

	mu        sync.Mutex
	busyUntil int64
	rng       *rand.Rand

	st linkStats
}

type linkStats struct {
	deliveredBytes, deliveredPackets atomic.Int64
	tailDrops, randomLosses          atomic.Int64
	queueMax                         atomic.Int64 // bytes
}

type verdict int

const (
	accepted verdict = iota
	tailDrop
	randomLoss
)

func newLink(name string, d Direction, seed uint64) *link {
	l := &link{name: name, delay: int64(d.Delay), depth: d.queueBytes(), loss: d.Loss,
		rng: rand.New(rand.NewPCG(seed, seed^0x9e3779b97f4a7c15))}
	if d.Rate > 0 {
		l.nsPerByte = 8e9 / d.Rate
	}
	return l
}

// send offers size bytes on the wire (headers included) at time now;
// packets is how many packets they stand for, each lost at random with the
// link's probability. It returns when the last byte arrives at the far end.
func (l *link) send(now int64, size, packets int) (int64, verdict) {
	l.mu.Lock()
	defer l.mu.Unlock()
	if l.loss > 0 && l.rng.Float64() >= math.Pow(1-l.loss, float64(packets)) {
		l.st.randomLosses.Add(1)
		return 0, randomLoss
	}
	if l.nsPerByte == 0 {
		return now + l.delay, accepted
	}
	start := max(now, l.busyUntil)
	queued := int64(float64(start-now) / l.nsPerByte)
	// An idle bottleneck always takes the packet, whatever the depth.
	if queued > 0 && queued+int64(size) > l.depth {
		l.st.tailDrops.Add(1)
		return 0, tailDrop
	}
	if q := queued + int64(size); q > l.st.queueMax.Load() {
		l.st.queueMax.Store(q)
	}
	l.busyUntil = start + int64(float64(size)*l.nsPerByte)
	return l.busyUntil + l.delay, accepted
}

// charge takes size bytes of the bottleneck at now, never dropped: the
// ACKs of TCP flows the other way. They take their share of the rate
// (which matters on an asymmetric line) but are small enough not to be
// worth a place in the queue's count of drops.
func (l *link) charge(now int64, size float64) {
	if l.nsPerByte == 0 {
		return
	}
	l.mu.Lock()
	l.busyUntil = max(now, l.busyUntil) + int64(size*l.nsPerByte)
	l.mu.Unlock()
}

// backlog is how long a packet offered now would wait in the queue.
func (l *link) backlog(now int64) int64 {
	l.mu.Lock()
	defer l.mu.Unlock()
	return max(0, l.busyUntil-now)
}

func (l *link) delivered(bytes int) {
	l.st.deliveredBytes.Add(int64(bytes))
	l.st.deliveredPackets.Add(1)
}

// LinkStats is what a direction of a line has done so far.
type LinkStats struct {
	DeliveredBytes   int64   `json:"delivered_bytes"`
	DeliveredPackets int64   `json:"delivered_packets"`
	TailDrops        int64   `json:"tail_drops"`
	RandomLosses     int64   `json:"random_losses"`
	QueueMaxBytes    int64   `json:"queue_max_bytes"`
	QueueMaxMs       float64 `json:"queue_max_ms"`
}

func (l *link) stats() LinkStats {
	q := l.st.queueMax.Load()
	return LinkStats{
		DeliveredBytes: l.st.deliveredBytes.Load(), DeliveredPackets: l.st.deliveredPackets.Load(),
		TailDrops: l.st.tailDrops.Load(), RandomLosses: l.st.randomLosses.Load(),
		QueueMaxBytes: q, QueueMaxMs: float64(q) * l.nsPerByte / 1e6,
	}
}
