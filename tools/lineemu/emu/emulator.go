// Package emu emulates household lines on loopback: TCP and UDP routes from
// a port on 127.0.0.1 to a loopback target, across lines with a rate, a
// drop-tail queue, a delay and random loss per direction, shared by every
// route attached to the same line.
package emu

import (
	"fmt"
	"net/netip"
)

// Emulator is a running set of lines and routes.
type Emulator struct {
	sch    *scheduler
	lines  []*line
	routes []route
}

type line struct {
	name     string
	up, down *link
}

type route interface {
	config() RouteConfig
	addr() netip.AddrPort
	stats() *routeStats
	close()
}

func (r *tcpRoute) config() RouteConfig { return r.cfg }
func (r *tcpRoute) addr() netip.AddrPort {
	return r.ln.Addr().(interface{ AddrPort() netip.AddrPort }).AddrPort()
}
func (r *tcpRoute) stats() *routeStats  { return &r.st }
func (r *udpRoute) config() RouteConfig { return r.cfg }
func (r *udpRoute) addr() netip.AddrPort {
	return r.ln.LocalAddr().(interface{ AddrPort() netip.AddrPort }).AddrPort()
}
func (r *udpRoute) stats() *routeStats { return &r.st }

// Start binds every route and starts relaying.
func Start(cfg Config) (*Emulator, error) {
	if err := cfg.Check(); err != nil {
		return nil, err
	}
	e := &Emulator{sch: newScheduler()}
	byName := map[string]*line{}
	for i, lc := range cfg.Lines {
		seed := cfg.Seed + uint64(2*i)
		l := &line{name: lc.Name, up: newLink(lc.Name+"/up", lc.Up, seed), down: newLink(lc.Name+"/down", lc.Down, seed+1)}
		e.lines = append(e.lines, l)
		byName[l.name] = l
	}
	for _, rc := range cfg.Routes {
		l := byName[rc.Line]
		var err error
		if rc.Proto == "tcp" {
			r := &tcpRoute{sch: e.sch, cfg: rc, up: l.up, down: l.down}
			if err = listenTCP(r); err == nil {
				e.routes = append(e.routes, r)
			}
		} else {
			r := &udpRoute{sch: e.sch, cfg: rc, up: l.up, down: l.down}
			if err = listenUDP(r); err == nil {
				e.routes = append(e.routes, r)
			}
		}
		if err != nil {
			e.Close()
			return nil, fmt.Errorf("route %q: %w", rc.Name, err)
		}
	}
	return e, nil
}

// Close stops every route and the scheduler.
func (e *Emulator) Close() {
	for _, r := range e.routes {
		r.close()
	}
	e.sch.close()
}

// RouteInfo is a bound route, as printed when the emulator is ready.
type RouteInfo struct {
	Route  string `json:"route"`
	Proto  string `json:"proto"`
	Listen string `json:"listen"`
	Port   int    `json:"port"`
	Target string `json:"target"`
	Line   string `json:"line"`
}

// Routes lists the routes in the order configured.
func (e *Emulator) Routes() []RouteInfo {
	var out []RouteInfo
	for _, r := range e.routes {
		c, a := r.config(), r.addr()
		out = append(out, RouteInfo{Route: c.Name, Proto: c.Proto, Listen: a.String(), Port: int(a.Port()),
			Target: c.Target.String(), Line: c.Line})
	}
	return out
}

// Addr is the listening address of the named route.
func (e *Emulator) Addr(name string) netip.AddrPort {
	for _, r := range e.routes {
		if r.config().Name == name {
			return r.addr()
		}
	}
	return netip.AddrPort{}
}

// Stats is the counters so far.
type Stats struct {
	Seconds float64                   `json:"t"`
	Sched   SchedStats                `json:"sched"`
	Lines   map[string]LineStats      `json:"lines"`
	Routes  map[string]RouteStatsView `json:"routes"`
}

// SchedStats is how late the emulator released packets: events run, the
// batches that ran more than a millisecond late, the worst lateness.
type SchedStats struct {
	Events      int64   `json:"events"`
	LateOver1ms int64   `json:"late_over_1ms"`
	LateMaxMs   float64 `json:"late_max_ms"`
}

// LineStats is a line's two directions.
type LineStats struct {
	Up   LinkStats `json:"up"`
	Down LinkStats `json:"down"`
}

// RouteStatsView is a route's payload bytes delivered each way and its
// connections (TCP) or sessions (UDP).
type RouteStatsView struct {
	UpBytes   int64 `json:"up_bytes"`
	DownBytes int64 `json:"down_bytes"`
	Conns     int64 `json:"connections"`
	Active    int64 `json:"active"`
}

// Stats reads every counter.
func (e *Emulator) Stats() Stats {
	s := Stats{Seconds: float64(e.sch.now()) / 1e9, Lines: map[string]LineStats{}, Routes: map[string]RouteStatsView{}}
	s.Sched = SchedStats{Events: e.sch.events.Load(), LateOver1ms: e.sch.lateOver1ms.Load(),
		LateMaxMs: float64(e.sch.lateMax.Load()) / 1e6}
	for _, l := range e.lines {
		s.Lines[l.name] = LineStats{Up: l.up.stats(), Down: l.down.stats()}
	}
	for _, r := range e.routes {
		st := r.stats()
		s.Routes[r.config().Name] = RouteStatsView{UpBytes: st.upBytes.Load(), DownBytes: st.downBytes.Load(),
			Conns: st.conns.Load(), Active: st.active.Load()}
	}
	return s
}
