package emu

import (
	"bytes"
	"io"
	"math/rand/v2"
	"net"
	"sort"
	"sync"
	"testing"
	"time"
)

// Each way takes its own one-way delay: the target and the client stamp
// what they see with the same clock, so up and down are measured apart.
func TestOneWayDelay(t *testing.T) {
	const up, down = 15 * time.Millisecond, 25 * time.Millisecond
	line := "name=l,up-delay=15ms,down-delay=25ms"
	for _, proto := range []string{"udp", "tcp"} {
		t.Run(proto, func(t *testing.T) {
			var ups, downs []time.Duration
			if proto == "udp" {
				ups, downs = udpDelays(t, line)
			} else {
				ups, downs = tcpDelays(t, line)
			}
			for _, c := range []struct {
				name string
				got  []time.Duration
				want time.Duration
			}{{"up", ups, up}, {"down", downs, down}} {
				sort.Slice(c.got, func(i, j int) bool { return c.got[i] < c.got[j] })
				lo, med := c.got[0], c.got[len(c.got)/2]
				// Never early; late by scheduling noise only.
				if lo < c.want-200*time.Microsecond || med > c.want+5*time.Millisecond {
					t.Errorf("%s: min %v median %v, want %v", c.name, lo, med, c.want)
				}
			}
		})
	}
}

const probes = 20

func udpDelays(t *testing.T, line string) (ups, downs []time.Duration) {
	var mu sync.Mutex
	seen := map[int]time.Time{}
	srv := udpServer(t, func(c *net.UDPConn, from *net.UDPAddr, b []byte, at time.Time) {
		mu.Lock()
		seen[index(b)] = at
		mu.Unlock()
		c.WriteToUDP(b, from)
	})
	e := start(t, []string{line}, "name=r,proto=udp,target="+target(srv.LocalAddr()))
	c, err := net.Dial("udp4", e.Addr("r").String())
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	buf := make([]byte, 64)
	for i := 0; i < probes; i++ {
		sent := time.Now()
		c.Write(stamp(nil, i))
		c.SetReadDeadline(time.Now().Add(2 * time.Second))
		if _, err := c.Read(buf); err != nil {
			t.Fatalf("probe %d: %v", i, err)
		}
		back := time.Now()
		mu.Lock()
		at := seen[i]
		mu.Unlock()
		ups, downs = append(ups, at.Sub(sent)), append(downs, back.Sub(at))
	}
	return ups, downs
}

func tcpDelays(t *testing.T, line string) (ups, downs []time.Duration) {
	arrived := make(chan time.Time, 1)
	ln := tcpServer(t, func(c net.Conn) {
		b := make([]byte, 1)
		for {
			if _, err := c.Read(b); err != nil {
				return
			}
			arrived <- time.Now()
			c.Write(b)
		}
	})
	e := start(t, []string{line}, "name=r,proto=tcp,target="+target(ln.Addr()))
	c, err := net.Dial("tcp4", e.Addr("r").String())
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(10 * time.Second))
	b := []byte{1}
	for i := 0; i < probes; i++ {
		sent := time.Now()
		if _, err := c.Write(b); err != nil {
			t.Fatal(err)
		}
		if _, err := c.Read(b); err != nil {
			t.Fatal(err)
		}
		back := time.Now()
		at := <-arrived
		// The first byte also waits for the handshake's round trip: it
		// leaves when the client's connect would have returned.
		if i > 0 {
			ups, downs = append(ups, at.Sub(sent)), append(downs, back.Sub(at))
		} else if first, want := at.Sub(sent), 40*time.Millisecond+15*time.Millisecond; first < want-time.Millisecond {
			t.Errorf("the first byte arrived after %v, before the handshake and a one-way delay (%v)", first, want)
		}
	}
	return ups, downs
}

// A bulk TCP transfer runs near the line's rate, and the relay holds the
// sender back: its writes end about when the line has carried the bytes,
// not when loopback could have. (The sender fixes its socket buffer, which
// on loopback the kernel would grow to megabytes at once.)
func TestTCPBulkAtLineRate(t *testing.T) {
	const rate, total = 40e6, 6 << 20
	wrote := make(chan time.Time, 1)
	ln := tcpServer(t, func(c net.Conn) {
		c.(*net.TCPConn).SetWriteBuffer(64 << 10)
		blast(c, total, wrote)
	})
	e := start(t, []string{"name=l,rate=40mbit,rtt=20ms,queue=20ms"}, "name=r,proto=tcp,target="+target(ln.Addr()))
	began := time.Now()
	c, err := net.Dial("tcp4", e.Addr("r").String())
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	n, took := drain(t, c, 10*time.Second)
	if n != total {
		t.Fatalf("got %d bytes of %d", n, total)
	}
	got := float64(n) * 8 / took.Seconds()
	if got < 0.6*rate || got > 1.02*rate {
		t.Errorf("throughput %.1f Mbit/s on a 40 Mbit/s line", got/1e6)
	}
	if held := (<-wrote).Sub(began); held < took/2 {
		t.Errorf("the sender finished writing after %v of a %v transfer: the relay did not hold it back", held, took)
	}
	if st := e.Stats().Lines["l"].Down; st.QueueMaxMs > 20.5 {
		t.Errorf("queue reached %.1f ms, deeper than the line's 20 ms", st.QueueMaxMs)
	}
}

// Two routes on one line share its rate about evenly. (A short round trip:
// CUBIC flows even out over many round trips, on a real line as here.)
func TestRoutesShareALine(t *testing.T) {
	const rate = 30e6
	var routes []string
	for _, name := range []string{"a", "b"} {
		ln := tcpServer(t, func(c net.Conn) { blast(c, 1<<40, nil) })
		routes = append(routes, "name="+name+",proto=tcp,line=home,target="+target(ln.Addr()))
	}
	e := start(t, []string{"name=home,rate=30mbit,rtt=4ms,queue=10ms"}, routes...)
	got := make([]int64, 2)
	var wg sync.WaitGroup
	for i, name := range []string{"a", "b"} {
		c, err := net.Dial("tcp4", e.Addr(name).String())
		if err != nil {
			t.Fatal(err)
		}
		defer c.Close()
		wg.Add(1)
		go func() {
			defer wg.Done()
			got[i], _ = drain(t, c, 2500*time.Millisecond)
		}()
	}
	wg.Wait()
	sum := float64(got[0] + got[1])
	if mbit := sum * 8 / 2.5; mbit < 0.6*rate || mbit > 1.02*rate {
		t.Errorf("together %.1f Mbit/s on a 30 Mbit/s line", mbit/1e6)
	}
	if share := float64(got[0]) / sum; share < 0.3 || share > 0.7 {
		t.Errorf("shares %d and %d bytes: not about half each", got[0], got[1])
	}
}

// Losses and retransmissions on a relayed TCP connection never show in the
// byte stream: what the far side echoes comes back whole and in order, and
// both ends close cleanly.
func TestTCPStreamIntactUnderLoss(t *testing.T) {
	ln := tcpServer(t, func(c net.Conn) {
		io.Copy(c, c)
		c.(*net.TCPConn).CloseWrite()
	})
	e := start(t, []string{"name=l,rate=50mbit,rtt=10ms,queue=5ms,loss=0.03"}, "name=r,proto=tcp,target="+target(ln.Addr()))
	c, err := net.Dial("tcp4", e.Addr("r").String())
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(20 * time.Second))
	want := make([]byte, 512<<10)
	rng := rand.New(rand.NewPCG(1, 2))
	for i := range want {
		want[i] = byte(rng.Uint32())
	}
	go func() {
		c.Write(want)
		c.(*net.TCPConn).CloseWrite()
	}()
	got, err := io.ReadAll(c)
	if err != nil {
		t.Fatal(err)
	}
	if !bytes.Equal(got, want) {
		t.Fatalf("echoed %d bytes, not the %d sent", len(got), len(want))
	}
	if st := e.Stats().Lines["l"]; st.Up.RandomLosses == 0 || st.Down.RandomLosses == 0 {
		t.Errorf("no losses to recover from: %+v", st)
	}
}
