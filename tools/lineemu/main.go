// Command lineemu puts household lines between programs on loopback: each
// route listens on 127.0.0.1 and relays TCP or UDP to a loopback target
// across a line with a rate, a drop-tail queue, a one-way delay and random
// loss per direction; routes on the same line share it. See README.md.
//
//	lineemu -line name=home,up=20mbit,down=100mbit,rtt=50ms,queue=100ms \
//	        -route name=peer,proto=tcp,target=4001,line=home \
//	        -route name=peer-quic,proto=udp,target=4001,line=home
//	lineemu -config lines.json [-stats 1s]
//
// When every route is bound it prints one JSON line per route on stdout,
// {"route":"peer","proto":"tcp","listen":"127.0.0.1:PORT","port":PORT,...},
// then {"event":"ready"}. Counters go to stderr as one JSON line at every
// -stats interval and on SIGINT/SIGTERM, before it exits.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"os/signal"
	"strings"
	"syscall"
	"time"

	"peerexit/tools/lineemu/emu"
)

type descList []string

func (s *descList) String() string     { return strings.Join(*s, " ") }
func (s *descList) Set(v string) error { *s = append(*s, v); return nil }

func main() {
	var lines, routes descList
	flag.Var(&lines, "line", "a line: name=N,up=RATE,down=RATE,rtt=D|delay=D,queue=D|BYTES,loss=P (up-/down- prefixes set one direction); repeatable")
	flag.Var(&routes, "route", "a route: name=N,proto=tcp|udp,listen=PORT|ADDR:PORT,target=PORT|ADDR:PORT (loopback only),line=N[,window=BYTES]; repeatable")
	config := flag.String("config", "", "JSON file with \"lines\" and \"routes\" of the same keys")
	interval := flag.Duration("stats", 0, "print counters to stderr at this interval (0: only at exit)")
	seed := flag.Uint64("seed", 1, "seed of the random loss")
	flag.Parse()

	cfg, err := build(*config, lines, routes, *seed)
	if err == nil {
		err = run(cfg, *interval)
	}
	if err != nil {
		fmt.Fprintf(os.Stderr, "lineemu: %v\n", err)
		os.Exit(2)
	}
}

func build(path string, lines, routes []string, seed uint64) (emu.Config, error) {
	var cfg emu.Config
	if path != "" {
		var err error
		if cfg, err = emu.LoadConfig(path); err != nil {
			return cfg, err
		}
	}
	if cfg.Seed == 0 {
		cfg.Seed = seed
	}
	for _, s := range lines {
		l, err := emu.ParseLine(s)
		if err != nil {
			return cfg, err
		}
		cfg.Lines = append(cfg.Lines, l)
	}
	for _, s := range routes {
		r, err := emu.ParseRoute(s)
		if err != nil {
			return cfg, err
		}
		cfg.Routes = append(cfg.Routes, r)
	}
	return cfg, nil
}

func run(cfg emu.Config, interval time.Duration) error {
	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGINT, syscall.SIGTERM)
	e, err := emu.Start(cfg)
	if err != nil {
		return err
	}
	out := json.NewEncoder(os.Stdout)
	for _, r := range e.Routes() {
		out.Encode(r)
	}
	out.Encode(map[string]string{"event": "ready"})

	errs := json.NewEncoder(os.Stderr)
	var tick <-chan time.Time
	if interval > 0 {
		t := time.NewTicker(interval)
		defer t.Stop()
		tick = t.C
	}
	for {
		select {
		case <-tick:
			errs.Encode(statsLine("stats", e.Stats()))
		case <-sig:
			st := e.Stats()
			e.Close()
			errs.Encode(statsLine("stopped", st))
			return nil
		}
	}
}

func statsLine(event string, s emu.Stats) map[string]any {
	return map[string]any{"event": event, "t": s.Seconds, "sched": s.Sched, "lines": s.Lines, "routes": s.Routes}
}
