package emu

import (
	"os"
	"path/filepath"
	"testing"
	"time"
)

// Line descriptions: shared keys set both directions, prefixed ones one; bad
// values are refused with the key named.
func TestParseLine(t *testing.T) {
	for _, c := range []struct {
		desc     string
		up, down Direction
		bad      bool
	}{
		{desc: "name=h,up=20mbit,down=1gbit,rtt=50ms,queue=100ms,loss=0.01",
			up:   Direction{Rate: 20e6, Delay: 25 * time.Millisecond, Queue: Queue{Time: 100 * time.Millisecond}, Loss: 0.01},
			down: Direction{Rate: 1e9, Delay: 25 * time.Millisecond, Queue: Queue{Time: 100 * time.Millisecond}, Loss: 0.01}},
		{desc: "name=h,rate=500kbit,up-delay=5ms,down-delay=7ms,down-queue=64KiB,up-loss=0.5",
			up:   Direction{Rate: 500e3, Delay: 5 * time.Millisecond, Loss: 0.5},
			down: Direction{Rate: 500e3, Delay: 7 * time.Millisecond, Queue: Queue{Bytes: 64 << 10}}},
		{desc: "name=h,queue=30000", up: Direction{Queue: Queue{Bytes: 30000}}, down: Direction{Queue: Queue{Bytes: 30000}}},
		{desc: "name=h,loss=1.5", bad: true},
		{desc: "name=h,rate=fast", bad: true},
		{desc: "name=h,delay=-1ms", bad: true},
		{desc: "name=h,colour=blue", bad: true},
		{desc: "name=h,up", bad: true},
	} {
		l, err := ParseLine(c.desc)
		if (err != nil) != c.bad {
			t.Errorf("%s: error %v", c.desc, err)
			continue
		}
		if !c.bad && (l.Up != c.up || l.Down != c.down) {
			t.Errorf("%s: up %+v down %+v", c.desc, l.Up, l.Down)
		}
	}
}

// Routes only go to loopback, and a config file says the same as flags.
func TestRoutesAndConfigFile(t *testing.T) {
	for _, desc := range []string{
		"proto=tcp,target=10.0.0.1:80",
		"proto=udp,target=[2001:db8::1]:443",
		"proto=sctp,target=4001",
		"proto=tcp,target=0",
		"proto=tcp,target=4001,listen=70000",
		"proto=tcp,target=4001,listen=0.0.0.0:443",
	} {
		if _, err := ParseRoute(desc); err == nil {
			t.Errorf("%s: accepted", desc)
		}
	}
	path := filepath.Join(t.TempDir(), "lines.json")
	os.WriteFile(path, []byte(`{"lines":[{"name":"home","up":"20mbit","down":100000000,"rtt":"50ms"}],
		"routes":[{"proto":"udp","target":4001},{"proto":"tcp","target":"[::1]:4001","line":"home","window":"1MiB","listen":"127.0.0.9:443"}]}`), 0o600)
	c, err := LoadConfig(path)
	if err == nil {
		err = c.Check()
	}
	if err != nil {
		t.Fatal(err)
	}
	if c.Lines[0].Down.Rate != 100e6 || c.Lines[0].Up.Delay != 25*time.Millisecond {
		t.Errorf("line %+v", c.Lines[0])
	}
	if r := c.Routes[0]; r.Line != "home" || r.Target.String() != "127.0.0.1:4001" || r.Name != "udp0" {
		t.Errorf("route %+v", r)
	}
	if r := c.Routes[1]; r.Window != 1<<20 || r.Target.String() != "[::1]:4001" || r.Listen.String() != "127.0.0.9:443" {
		t.Errorf("route %+v", r)
	}
}
