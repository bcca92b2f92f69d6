package emu

import (
	"encoding/binary"
	"io"
	"net"
	"testing"
	"time"
)

// start runs an emulator of the given line and route descriptions for one test.
func start(t *testing.T, lines []string, routes ...string) *Emulator {
	t.Helper()
	var c Config
	for _, s := range lines {
		l, err := ParseLine(s)
		if err != nil {
			t.Fatal(err)
		}
		c.Lines = append(c.Lines, l)
	}
	for _, s := range routes {
		r, err := ParseRoute(s)
		if err != nil {
			t.Fatal(err)
		}
		c.Routes = append(c.Routes, r)
	}
	c.Seed = 7
	e, err := Start(c)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(e.Close)
	return e
}

func target(a net.Addr) string {
	switch a := a.(type) {
	case *net.TCPAddr:
		return a.String()
	case *net.UDPAddr:
		return a.String()
	}
	return ""
}

// udpServer answers every datagram with handle(from, datagram, received at).
func udpServer(t *testing.T, handle func(c *net.UDPConn, from *net.UDPAddr, b []byte, at time.Time)) *net.UDPConn {
	t.Helper()
	c, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		t.Fatal(err)
	}
	bigBuffers(c)
	t.Cleanup(func() { c.Close() })
	go func() {
		buf := make([]byte, maxDatagram)
		for {
			n, from, err := c.ReadFromUDP(buf)
			if err != nil {
				return
			}
			handle(c, from, buf[:n], time.Now())
		}
	}()
	return c
}

// tcpServer runs serve on every accepted connection.
func tcpServer(t *testing.T, serve func(c net.Conn)) net.Listener {
	t.Helper()
	ln, err := net.Listen("tcp4", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { ln.Close() })
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			go func() {
				defer c.Close()
				serve(c)
			}()
		}
	}()
	return ln
}

// blast writes n bytes to c, or until c fails; it reports when the last
// write returned.
func blast(c net.Conn, n int64, done chan<- time.Time) {
	buf := make([]byte, 64<<10)
	for sent := int64(0); sent < n; {
		k, err := c.Write(buf[:min(int64(len(buf)), n-sent)])
		sent += int64(k)
		if err != nil {
			break
		}
	}
	if done != nil {
		done <- time.Now()
	}
}

// drain reads c to its end, or for at most d; it returns the bytes and the
// time from the first byte to the last.
func drain(t *testing.T, c net.Conn, d time.Duration) (int64, time.Duration) {
	t.Helper()
	c.SetReadDeadline(time.Now().Add(d))
	buf := make([]byte, 64<<10)
	var total int64
	var first, last time.Time
	for {
		n, err := c.Read(buf)
		if n > 0 {
			if total == 0 {
				first = time.Now()
			}
			total += int64(n)
			last = time.Now()
		}
		if err == io.EOF {
			break
		}
		if err != nil {
			if ne, ok := err.(net.Error); ok && ne.Timeout() {
				break
			}
			t.Fatalf("read: %v", err)
		}
	}
	return total, last.Sub(first)
}

func stamp(b []byte, i int) []byte {
	return binary.BigEndian.AppendUint32(b, uint32(i))
}

func index(b []byte) int {
	return int(binary.BigEndian.Uint32(b))
}
