package emu

import (
	"net"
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
	}{{"time", "10ms", 10}, {"bytes", "5000B", 5}, {"kib", "20KiB", 20}} {
		t.Run(c.name, func(t *testing.T) {
			k := collect(t)
			e := start(t, []string{"name=l,rate=8mbit,queue=" + c.queue}, "name=r,proto=udp,target="+target(k.conn.LocalAddr()))
			conn, err := net.Dial("udp4", e.Addr("r").String())
			if err != nil {
				t.Fatal(err)
			}
			defer conn.Close()
			payload := make([]byte, size-udpHeader)
			for i := 0; i < burst; i++ {
				conn.Write(stamp(payload[:0], i)[:len(payload)])
			}
			want := c.fits // the one sent at once, and depth/size queued behind it, less one partly drained
			deadline := time.Now().Add(2 * time.Second)
			for k.count() < want && time.Now().Before(deadline) {
				time.Sleep(5 * time.Millisecond)
			}
			time.Sleep(30 * time.Millisecond)
			n := k.count()
			if n < want || n > want+2 {
				t.Errorf("%d of %d delivered, want %d to %d", n, burst, want, want+2)
			}
			for i := 0; i < n; i++ {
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
	lost := int64(sent) - e.Stats().Lines["l"].Up.RandomLosses
	deadline := time.Now().Add(2 * time.Second)
	for int64(k.count()) < lost && time.Now().Before(deadline) {
		time.Sleep(5 * time.Millisecond)
	}
	got := 1 - float64(k.count())/sent
	if got < p-0.02 || got > p+0.02 {
		t.Errorf("lost %.3f of %d datagrams, want about %.2f", got, sent, p)
	}
	if int64(k.count()) != lost {
		t.Errorf("%d delivered, %d expected from the loss counter", k.count(), lost)
	}
}

// A bulk TCP flow on the line does not sit on the queue: datagrams sent
// alongside mostly get through, each delayed by no more than the queue.
func TestDatagramsBesideBulkTCP(t *testing.T) {
	const probesSent = 100
	ln := tcpServer(t, func(c net.Conn) {
		c.Read(make([]byte, 1))
		blast(c, 1<<40, nil)
	})
	k := collect(t)
	e := start(t, []string{"name=l,rate=20mbit,rtt=20ms,queue=40ms"},
		"name=bulk,proto=tcp,target="+target(ln.Addr()), "name=probe,proto=udp,target="+target(k.conn.LocalAddr()))
	bulk, err := net.Dial("tcp4", e.Addr("bulk").String())
	if err != nil {
		t.Fatal(err)
	}
	defer bulk.Close()
	// The bulk flow uploads: the server reads the first byte, the client
	// keeps writing.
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
		probe.Write(stamp(make([]byte, 0, 200), i)[:4])
		time.Sleep(10 * time.Millisecond)
	}
	time.Sleep(100 * time.Millisecond)
	k.mu.Lock()
	defer k.mu.Unlock()
	if len(k.got) < probesSent*8/10 {
		t.Errorf("%d of %d probes delivered beside the TCP flow", len(k.got), probesSent)
	}
	for i, at := range k.got {
		if d := at.Sub(sentAt[i]); d > 10*time.Millisecond+40*time.Millisecond+5*time.Millisecond {
			t.Errorf("probe %d took %v: more than the delay and a full queue", i, d)
		}
	}
	if up := e.Stats().Lines["l"].Up; up.DeliveredBytes < 1<<20 {
		t.Errorf("the TCP flow moved only %d bytes", up.DeliveredBytes)
	}
}
