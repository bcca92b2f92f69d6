package emu

import (
	"encoding/json"
	"fmt"
	"net/netip"
	"os"
	"sort"
	"strconv"
	"strings"
	"time"
)

// Direction is one way across a line: the bottleneck's rate, the drop-tail
// queue in front of it, the one-way propagation delay after it, and a
// random loss probability (per datagram; per segment of emulated TCP).
type Direction struct {
	Rate  float64 // bits per second at the IP layer; 0: no bottleneck
	Delay time.Duration
	Queue Queue
	Loss  float64
}

// defaultQueue is a home router's buffer: deep, as most are.
const defaultQueue = 100 * time.Millisecond

// queueBytes is the queue's depth in bytes at the direction's rate.
func (d Direction) queueBytes() int64 {
	if d.Rate == 0 {
		return 0
	}
	if d.Queue.Bytes > 0 {
		return d.Queue.Bytes
	}
	t := d.Queue.Time
	if t == 0 {
		t = defaultQueue
	}
	return int64(d.Rate / 8 * t.Seconds())
}

// LineConfig is a household's line: "up" is what the dialling side of a
// route sends (the household's upload), "down" what it receives.
type LineConfig struct {
	Name     string
	Up, Down Direction
}

// RouteConfig is one listening port on 127.0.0.1 relayed to a loopback
// target across a line.
type RouteConfig struct {
	Name   string
	Proto  string         // "tcp" or "udp"
	Listen netip.AddrPort // a loopback address; port 0: any free port
	Target netip.AddrPort
	Line   string
	// Window is the emulated TCP receive window: at most this many bytes
	// of a relayed connection's direction in flight or waiting for the
	// receiving application (TCP only).
	Window int64
}

// Config is a whole emulator.
type Config struct {
	Lines  []LineConfig
	Routes []RouteConfig
	Seed   uint64
}

const defaultWindow = 4 << 20

// ParseLine reads "name=home,up=20mbit,down=100mbit,rtt=50ms,queue=100ms,
// loss=0.001". Keys without a direction prefix set both directions; "up-"
// and "down-" ones set one: rate|up|down, delay (one way), rtt (half each
// way), queue, loss, up-delay, down-queue, ...
func ParseLine(desc string) (LineConfig, error) {
	kv, err := splitItems(desc)
	if err != nil {
		return LineConfig{}, err
	}
	return lineFromMap(kv)
}

func lineFromMap(kv map[string]string) (LineConfig, error) {
	l := LineConfig{Name: kv["name"]}
	delete(kv, "name")
	for _, k := range sortedKeys(kv) {
		v := kv[k]
		dirs := []*Direction{&l.Up, &l.Down}
		key := k
		switch {
		case k == "up" || k == "down":
			key = "rate"
			dirs = dirs[:1]
			if k == "down" {
				dirs = []*Direction{&l.Down}
			}
		case strings.HasPrefix(k, "up-"):
			key, dirs = strings.TrimPrefix(k, "up-"), dirs[:1]
		case strings.HasPrefix(k, "down-"):
			key, dirs = strings.TrimPrefix(k, "down-"), []*Direction{&l.Down}
		}
		for _, d := range dirs {
			if err := setDirection(d, key, v); err != nil {
				return l, fmt.Errorf("line %q: %s: %w", l.Name, k, err)
			}
		}
	}
	return l, nil
}

func setDirection(d *Direction, key, v string) (err error) {
	switch key {
	case "rate":
		d.Rate, err = ParseRate(v)
	case "delay":
		d.Delay, err = ParseDuration(v)
	case "rtt":
		var rtt time.Duration
		rtt, err = ParseDuration(v)
		d.Delay = rtt / 2
	case "queue":
		d.Queue, err = ParseQueue(v)
	case "loss":
		d.Loss, err = strconv.ParseFloat(v, 64)
		if err == nil && (d.Loss < 0 || d.Loss > 1) {
			err = fmt.Errorf("loss %v is not a probability", d.Loss)
		}
	default:
		err = fmt.Errorf("unknown key")
	}
	return err
}

// ParseRoute reads "proto=tcp,listen=0,target=4001,line=home,name=peer".
// target is a port on 127.0.0.1 or a loopback address:port.
func ParseRoute(desc string) (RouteConfig, error) {
	kv, err := splitItems(desc)
	if err != nil {
		return RouteConfig{}, err
	}
	return routeFromMap(kv)
}

func routeFromMap(kv map[string]string) (r RouteConfig, err error) {
	r = RouteConfig{Name: kv["name"], Proto: kv["proto"], Line: kv["line"], Window: defaultWindow}
	if r.Proto != "tcp" && r.Proto != "udp" {
		return r, fmt.Errorf("route %q: proto must be tcp or udp", r.Name)
	}
	r.Listen = netip.AddrPortFrom(netip.MustParseAddr("127.0.0.1"), 0)
	if v, ok := kv["listen"]; ok {
		if r.Listen, err = parseLoopback(v, true); err != nil {
			return r, fmt.Errorf("route %q: listen: %w", r.Name, err)
		}
	}
	if r.Target, err = parseLoopback(kv["target"], false); err != nil {
		return r, fmt.Errorf("route %q: target: %w", r.Name, err)
	}
	if v, ok := kv["window"]; ok {
		q, qerr := ParseQueue(v)
		if qerr != nil || q.Bytes <= 0 {
			return r, fmt.Errorf("route %q: bad window %q", r.Name, v)
		}
		r.Window = q.Bytes
	}
	for k := range kv {
		switch k {
		case "name", "proto", "listen", "target", "line", "window":
		default:
			return r, fmt.Errorf("route %q: unknown key %q", r.Name, k)
		}
	}
	return r, nil
}

// parseLoopback reads a port on 127.0.0.1 or a loopback address:port; it
// admits nothing else: the emulator relays between programs on this
// machine only. Port 0 is for listening only.
func parseLoopback(s string, zeroPort bool) (netip.AddrPort, error) {
	if p, err := strconv.Atoi(s); err == nil && p >= 0 && p < 65536 && (p > 0 || zeroPort) {
		return netip.AddrPortFrom(netip.MustParseAddr("127.0.0.1"), uint16(p)), nil
	}
	ap, err := netip.ParseAddrPort(s)
	if err != nil || (ap.Port() == 0 && !zeroPort) {
		return ap, fmt.Errorf("bad address %q (want a port or 127.0.0.1:port)", s)
	}
	if !ap.Addr().IsLoopback() {
		return ap, fmt.Errorf("%s is not a loopback address", s)
	}
	return ap, nil
}

func splitItems(desc string) (map[string]string, error) {
	kv := map[string]string{}
	for _, part := range strings.Split(desc, ",") {
		k, v, ok := strings.Cut(strings.TrimSpace(part), "=")
		if !ok || k == "" {
			return nil, fmt.Errorf("bad item %q in %q (want key=value)", part, desc)
		}
		kv[strings.ToLower(k)] = v
	}
	return kv, nil
}

func sortedKeys(m map[string]string) []string {
	keys := make([]string, 0, len(m))
	for k := range m {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	return keys
}

// LoadConfig reads a JSON file of the same keys as the flags:
//
//	{"lines": [{"name": "home", "up": "20mbit", "down": "100mbit", "rtt": "50ms"}],
//	 "routes": [{"proto": "tcp", "target": 4001, "line": "home"}]}
//
// Values may be strings or numbers.
func LoadConfig(path string) (Config, error) {
	var raw struct {
		Lines  []map[string]any `json:"lines"`
		Routes []map[string]any `json:"routes"`
		Seed   uint64           `json:"seed"`
	}
	b, err := os.ReadFile(path)
	if err != nil {
		return Config{}, err
	}
	if err := json.Unmarshal(b, &raw); err != nil {
		return Config{}, fmt.Errorf("%s: %w", path, err)
	}
	c := Config{Seed: raw.Seed}
	for _, m := range raw.Lines {
		l, err := lineFromMap(stringMap(m))
		if err != nil {
			return c, err
		}
		c.Lines = append(c.Lines, l)
	}
	for _, m := range raw.Routes {
		r, err := routeFromMap(stringMap(m))
		if err != nil {
			return c, err
		}
		c.Routes = append(c.Routes, r)
	}
	return c, nil
}

func stringMap(m map[string]any) map[string]string {
	out := make(map[string]string, len(m))
	for k, v := range m {
		out[strings.ToLower(k)] = fmt.Sprint(v)
	}
	return out
}

// Check fills in defaults (route names, the line of a route when there is
// only one) and reports what does not hold together.
func (c *Config) Check() error {
	lines := map[string]bool{}
	for i := range c.Lines {
		l := &c.Lines[i]
		if l.Name == "" {
			l.Name = fmt.Sprintf("line%d", i)
		}
		if lines[l.Name] {
			return fmt.Errorf("line %q given twice", l.Name)
		}
		lines[l.Name] = true
	}
	names := map[string]bool{}
	for i := range c.Routes {
		r := &c.Routes[i]
		if r.Name == "" {
			r.Name = fmt.Sprintf("%s%d", r.Proto, i)
		}
		if names[r.Name] {
			return fmt.Errorf("route %q given twice", r.Name)
		}
		names[r.Name] = true
		if r.Line == "" && len(c.Lines) == 1 {
			r.Line = c.Lines[0].Name
		}
		if !lines[r.Line] {
			return fmt.Errorf("route %q: no line %q", r.Name, r.Line)
		}
		if r.Window == 0 {
			r.Window = defaultWindow
		}
	}
	if len(c.Routes) == 0 {
		return fmt.Errorf("no routes")
	}
	return nil
}
