package emu

import "math"

// cubic is the congestion window of one relayed TCP direction, after
// Linux's default (CUBIC, RFC 9438), in bytes: slow start from ten
// segments, a cut to 0.7 on a loss (once per round trip), then the cubic
// growth back towards the window at the last loss, never slower than
// Reno's. Left out: HyStart, pacing, PRR, and any cap from the send
// buffer; the receive window is the relay's (see tcpFlow).
type cubic struct {
	cwnd, ssthresh float64
	wMax, lastWMax float64
	epoch          int64 // ns; 0: no congestion-avoidance epoch yet
	k, origin      float64
	wEst           float64
	recoveryUntil  int64
	lastSend       int64
}

const (
	mss          = 1448
	initialCwnd  = 10 * mss
	cubicC       = 0.4 // segments per second cubed
	cubicBeta    = 0.7
	minRTO       = 200e6 // ns
	renoFriendly = 3 * (1 - cubicBeta) / (1 + cubicBeta)
)

func newCubic() cubic {
	return cubic{cwnd: initialCwnd, ssthresh: math.Inf(1)}
}

// onAck grows the window for acked bytes acknowledged at now; rtt is the
// flow's smoothed round trip in ns.
func (c *cubic) onAck(acked float64, now, rtt int64, limit float64) {
	defer func() { c.cwnd = min(c.cwnd, limit) }()
	if now < c.recoveryUntil {
		return
	}
	if c.cwnd < c.ssthresh {
		c.cwnd += acked
		return
	}
	if c.epoch == 0 {
		c.epoch = now
		if c.cwnd < c.wMax {
			c.k = math.Cbrt((c.wMax - c.cwnd) / mss / cubicC)
			c.origin = c.wMax
		} else {
			c.k, c.origin = 0, c.cwnd
		}
		c.wEst = c.cwnd
	}
	t := float64(now-c.epoch+rtt) / 1e9
	target := c.origin + cubicC*mss*math.Pow(t-c.k, 3)
	if target > c.cwnd {
		c.cwnd += min((target-c.cwnd)/c.cwnd, 0.5) * acked
	} else {
		c.cwnd += 0.01 * mss * acked / c.cwnd
	}
	c.wEst += renoFriendly * mss * acked / c.cwnd
	if c.wEst > c.cwnd {
		c.cwnd += (c.wEst - c.cwnd) / c.cwnd * acked
	}
}

// onLoss reacts to a dropped segment: one cut per round trip, as a sender
// that recovers every loss of a window in one episode.
func (c *cubic) onLoss(now, rtt int64) {
	if now < c.recoveryUntil {
		return
	}
	c.epoch = 0
	if c.cwnd < c.lastWMax {
		c.wMax = c.cwnd * (1 + cubicBeta) / 2 // give way to newer flows
	} else {
		c.wMax = c.cwnd
	}
	c.lastWMax = c.cwnd
	c.cwnd = max(c.cwnd*cubicBeta, 2*mss)
	c.ssthresh = c.cwnd
	c.recoveryUntil = now + rtt
}

// onSend notes a send at now. With nothing in flight after an idle spell
// longer than the retransmission timeout, the window restarts towards the
// initial one, as Linux does by default: a connection that sat idle does
// not burst its old window into the queue.
func (c *cubic) onSend(now, rtt int64, idle bool) {
	rto := max(minRTO, 2*rtt)
	if idle && c.lastSend > 0 && now-c.lastSend > rto {
		restart := min(initialCwnd, c.cwnd)
		for delta := now - c.lastSend - rto; delta > 0 && c.cwnd > restart; delta -= rto {
			c.cwnd /= 2
		}
		c.cwnd = max(c.cwnd, restart)
		c.epoch = 0
	}
	c.lastSend = now
}
