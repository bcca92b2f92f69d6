package emu

import (
	"io"
	"net"
	"sort"
	"sync"
	"testing"
	"time"
)

// collector counts the datagrams a UDP target receives, by index.
type collector struct {
	mu   sync.Mutex
	got  map[int]time.Time
	conn *net.UDPConn
}

func collect(t *testing.T) *collector {
	k := &collector{got: map[int]time.Time{}}
	k.conn = udpServer(t, func(_ *net.UDPConn, _ *net.UDPAddr, b []byte, at time.Time) {
		k.mu.Lock()
		k.got[index(b)] = at
		k.mu.Unlock()
	})
	return k
}

func (k *collector) count() int {
	k.mu.Lock()
	defer k.mu.Unlock()
	return len(k.got)
}

// A burst beyond the queue's depth loses its tail: the queue holds depth
// bytes, the bottleneck one more packet, and the rest are dropped.
func TestDropTail(t *testing.T) {
	const size, burst = 1000, 60 // bytes on the wire, datagrams
	for _, c := range []struct {
		name, queue string
		fits        int
	}{{"time", "100ms", 10}, {"bytes", "5000B", 5}, {"kib", "20KiB", 20}} {
		t.Run(c.name, func(t *testing.T) {
			k := collect(t)
			e := start(t, []string{"name=l,rate=800kbit,queue=" + c.queue}, "name=r,proto=udp,target="+target(k.conn.LocalAddr()))
			conn, err := net.Dial("udp4", e.Addr("r").String())
			if err != nil {
				t.Fatal(err)
			}
			defer conn.Close()
			payload := make([]byte, size-udpHeader)
			for i := 0; i < burst; i++ {
				conn.Write(stamp(payload[:0], i)[:len(payload)])
			}
			// The first goes straight to the bottleneck, the ones behind it
			// fill the queue, less the part of one the first has drained.
			// Each takes 10 ms at the rate: the burst drains no other.
			want := c.fits
			deadline := time.Now().Add(3 * time.Second)
			for k.count() < want && time.Now().Before(deadline) {
				time.Sleep(5 * time.Millisecond)
			}
			time.Sleep(50 * time.Millisecond)
			n := k.count()
			if n < want || n > want+1 {
				t.Errorf("%d of %d delivered, want %d", n, burst, want)
			}
			for i := 0; i < want; i++ {
				if _, ok := k.got[i]; !ok {
					t.Errorf("datagram %d lost: drop-tail drops the latest", i)
				}
			}
			if d := e.Stats().Lines["l"].Up.TailDrops; d != int64(burst-n) {
				t.Errorf("%d tail drops counted, %d datagrams missing", d, burst-n)
			}
		})
	}
}

// Random loss takes about the set share of many datagrams.
func TestRandomLoss(t *testing.T) {
	const sent, p = 4000, 0.1
	k := collect(t)
	e := start(t, []string{"name=l,up-loss=0.1"}, "name=r,proto=udp,target="+target(k.conn.LocalAddr()))
	conn, err := net.Dial("udp4", e.Addr("r").String())
	if err != nil {
		t.Fatal(err)
	}
	defer conn.Close()
	for i := 0; i < sent; i++ {
		conn.Write(stamp(nil, i))
		if i%200 == 199 {
			time.Sleep(2 * time.Millisecond) // no burst beyond the sockets' buffers
		}
	}
	// Every datagram is either lost at random or delivered.
	deadline := time.Now().Add(5 * time.Second)
	var up LinkStats
	for up.DeliveredPackets+up.RandomLosses < sent && time.Now().Before(deadline) {
		time.Sleep(5 * time.Millisecond)
		up = e.Stats().Lines["l"].Up
	}
	time.Sleep(20 * time.Millisecond)
	lost := int64(sent) - up.RandomLosses
	got := 1 - float64(k.count())/sent
	if got < p-0.02 || got > p+0.02 {
		t.Errorf("lost %.3f of %d datagrams, want about %.2f", got, sent, p)
	}
	if int64(k.count()) != lost {
		t.Errorf("%d delivered, %d expected from the loss counter", k.count(), lost)
	}
}

// A bulk TCP flow on the line backs off like a real sender: it loses a few
// segments per cycle of its window, and datagrams sent alongside mostly get
// through, delayed by no more than a full queue.
func TestDatagramsBesideBulkTCP(t *testing.T) {
	const probesSent = 100
	ln := tcpServer(t, func(c net.Conn) { io.Copy(io.Discard, c) })
	k := collect(t)
	e := start(t, []string{"name=l,rate=20mbit,rtt=20ms,queue=40ms"},
		"name=bulk,proto=tcp,target="+target(ln.Addr()), "name=probe,proto=udp,target="+target(k.conn.LocalAddr()))
	bulk, err := net.Dial("tcp4", e.Addr("bulk").String())
	if err != nil {
		t.Fatal(err)
	}
	defer bulk.Close()
	go blast(bulk, 1<<40, nil)
	time.Sleep(500 * time.Millisecond) // past slow start
	probe, err := net.Dial("udp4", e.Addr("probe").String())
	if err != nil {
		t.Fatal(err)
	}
	defer probe.Close()
	sentAt := make([]time.Time, probesSent)
	for i := range sentAt {
		sentAt[i] = time.Now()
		probe.Write(stamp(make([]byte, 0, 1200), i)[:1200])
		time.Sleep(10 * time.Millisecond)
	}
	time.Sleep(100 * time.Millisecond)
	k.mu.Lock()
	defer k.mu.Unlock()
	if len(k.got) < probesSent*9/10 {
		t.Errorf("%d of %d probes delivered beside the TCP flow", len(k.got), probesSent)
	}
	var delays []time.Duration
	for i, at := range k.got {
		delays = append(delays, at.Sub(sentAt[i]))
	}
	sort.Slice(delays, func(i, j int) bool { return delays[i] < delays[j] })
	// A few may be late when the machine is busy.
	if p90 := delays[len(delays)*9/10]; p90 > 10*time.Millisecond+40*time.Millisecond+10*time.Millisecond {
		t.Errorf("probes took up to %v (90th percentile): more than the delay and a full queue", p90)
	}
	up := e.Stats().Lines["l"].Up
	if up.DeliveredBytes < 1<<20 || up.TailDrops > up.DeliveredPackets/50 {
		t.Errorf("the TCP flow moved %d bytes in %d segments and lost %d", up.DeliveredBytes, up.DeliveredPackets, up.TailDrops)
	}
}

// On an asymmetric line the ACKs of a download take their share of the
// upload: datagrams sent up at nearly the upload's rate no longer all fit.
func TestACKsTakeTheUpload(t *testing.T) {
	const sent = 60
	ln := tcpServer(t, func(c net.Conn) { blast(c, 1<<40, nil) })
	k := collect(t)
	// 16 Mbit/s of download ACKs every other 1448-byte segment with 52
	// bytes: about 290 kbit/s of the 400 kbit/s upload.
	e := start(t, []string{"name=l,down=16mbit,up=400kbit,rtt=20ms,queue=50ms"},
		"name=bulk,proto=tcp,target="+target(ln.Addr()), "name=probe,proto=udp,target="+target(k.conn.LocalAddr()))
	bulk, err := net.Dial("tcp4", e.Addr("bulk").String())
	if err != nil {
		t.Fatal(err)
	}
	defer bulk.Close()
	go io.Copy(io.Discard, bulk)
	time.Sleep(500 * time.Millisecond)
	probe, err := net.Dial("udp4", e.Addr("probe").String())
	if err != nil {
		t.Fatal(err)
	}
	defer probe.Close()
	// 300 kbit/s: 1000 bytes on the wire every 26.7 ms.
	for i := 0; i < sent; i++ {
		probe.Write(stamp(make([]byte, 0, 972), i)[:972])
		time.Sleep(26700 * time.Microsecond)
	}
	time.Sleep(300 * time.Millisecond)
	if n := k.count(); n > sent*4/5 {
		t.Errorf("%d of %d datagrams at 300 kbit/s got up a 400 kbit/s line beside a download's ACKs", n, sent)
	}
}
