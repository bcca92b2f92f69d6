package emu

import (
	"errors"
	"net"
	"net/netip"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
)

// A UDP route relays datagrams per client address: the first datagram from
// a client opens a session, a socket of its own towards the target, so the
// target sees one peer per client, as behind a home router's NAT. Each
// datagram crosses the line as one packet: lost at random, dropped when the
// queue is full, else delivered whole at its arrival time.
type udpRoute struct {
	sch      *scheduler
	cfg      RouteConfig
	ln       *net.UDPConn
	up, down *link
	st       routeStats

	mu       sync.Mutex
	sessions map[netip.AddrPort]*udpSession
	shut     bool
}

type udpSession struct {
	client netip.AddrPort
	conn   *net.UDPConn
	last   atomic.Int64 // scheduler time of the last datagram either way
}

const (
	// sessionIdle ends a session nothing has crossed for this long, like a
	// router's UDP mapping.
	sessionIdle = 2 * time.Minute
	udpBuffer   = 4 << 20
	maxDatagram = 64 << 10
	smallBuf    = 2048
)

// datagrams up to smallBuf bytes (all of QUIC's) are copied into pooled
// buffers while they wait on the line.
var bufPool = sync.Pool{New: func() any { b := make([]byte, smallBuf); return &b }}

func listenUDP(r *udpRoute) error {
	ln, err := net.ListenUDP("udp", net.UDPAddrFromAddrPort(r.cfg.Listen))
	if err != nil {
		return err
	}
	bigBuffers(ln)
	r.ln = ln
	r.sessions = map[netip.AddrPort]*udpSession{}
	go r.serve()
	go r.expire()
	return nil
}

func (r *udpRoute) serve() {
	buf := make([]byte, maxDatagram)
	for {
		n, from, err := r.ln.ReadFromUDPAddrPort(buf)
		if err != nil {
			if r.isShut() {
				return
			}
			continue
		}
		s := r.session(from)
		if s == nil {
			continue
		}
		r.forward(buf[:n], r.up, s, func(b []byte) {
			s.conn.Write(b)
			r.st.upBytes.Add(int64(len(b)))
		})
	}
}

// forward offers a datagram to a link and writes it with write when it
// arrives.
func (r *udpRoute) forward(b []byte, l *link, s *udpSession, write func([]byte)) {
	now := r.sch.now()
	s.last.Store(now)
	arrive, v := l.send(now, len(b)+udpHeader, 1)
	if v != accepted {
		return
	}
	var held []byte
	var pooled *[]byte
	if len(b) <= smallBuf {
		pooled = bufPool.Get().(*[]byte)
		held = append((*pooled)[:0], b...)
	} else {
		held = append([]byte(nil), b...)
	}
	r.sch.at(arrive, func() {
		write(held)
		l.delivered(len(held))
		if pooled != nil {
			bufPool.Put(pooled)
		}
	})
}

func (r *udpRoute) session(from netip.AddrPort) *udpSession {
	r.mu.Lock()
	defer r.mu.Unlock()
	if s, ok := r.sessions[from]; ok || r.shut {
		return s
	}
	conn, err := net.DialUDP("udp", nil, net.UDPAddrFromAddrPort(r.cfg.Target))
	if err != nil {
		return nil
	}
	bigBuffers(conn)
	s := &udpSession{client: from, conn: conn}
	s.last.Store(r.sch.now())
	r.sessions[from] = s
	r.st.conns.Add(1)
	r.st.active.Add(1)
	go r.back(s)
	return s
}

// back relays the target's datagrams to the session's client.
func (r *udpRoute) back(s *udpSession) {
	buf := make([]byte, maxDatagram)
	for {
		n, err := s.conn.Read(buf)
		if err != nil {
			// A refused send (no one on the target port yet) shows up
			// here; only a closed socket ends the session.
			if errors.Is(err, net.ErrClosed) || r.isShut() || r.sessionGone(s) {
				return
			}
			continue
		}
		r.forward(buf[:n], r.down, s, func(b []byte) {
			r.ln.WriteToUDPAddrPort(b, s.client)
			r.st.downBytes.Add(int64(len(b)))
		})
	}
}

func (r *udpRoute) sessionGone(s *udpSession) bool {
	r.mu.Lock()
	defer r.mu.Unlock()
	return r.sessions[s.client] != s
}

func (r *udpRoute) isShut() bool {
	r.mu.Lock()
	defer r.mu.Unlock()
	return r.shut
}

func (r *udpRoute) expire() {
	t := time.NewTicker(5 * time.Second)
	defer t.Stop()
	for range t.C {
		now := r.sch.now()
		r.mu.Lock()
		if r.shut {
			r.mu.Unlock()
			return
		}
		for k, s := range r.sessions {
			if now-s.last.Load() > int64(sessionIdle) {
				delete(r.sessions, k)
				s.conn.Close()
				r.st.active.Add(-1)
			}
		}
		r.mu.Unlock()
	}
}

func (r *udpRoute) close() {
	r.mu.Lock()
	r.shut = true
	for k, s := range r.sessions {
		delete(r.sessions, k)
		s.conn.Close()
		r.st.active.Add(-1)
	}
	r.mu.Unlock()
	r.ln.Close()
}

// bigBuffers lets a burst wait in the kernel while the relay catches up:
// past net.core.rmem_max when allowed (as root), else as far as it goes.
func bigBuffers(c *net.UDPConn) {
	c.SetReadBuffer(udpBuffer)
	c.SetWriteBuffer(udpBuffer)
	if rc, err := c.SyscallConn(); err == nil {
		rc.Control(func(fd uintptr) {
			syscall.SetsockoptInt(int(fd), syscall.SOL_SOCKET, syscall.SO_RCVBUFFORCE, udpBuffer)
			syscall.SetsockoptInt(int(fd), syscall.SOL_SOCKET, syscall.SO_SNDBUFFORCE, udpBuffer)
		})
	}
}
