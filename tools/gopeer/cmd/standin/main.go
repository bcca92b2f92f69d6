// Command standin is a stand-in for the agent written on go-libp2p, for the
// tunnel benchmark only: the figure a user would weigh the agent against.
// It takes the agent's command-line options that matter here (-key,
// -server, -protocol, -ua; the rest are accepted and ignored), dials the
// first matching server, answers "/authorization/0.0.1" with the same frame
// as the agent, and serves "/proxy/0.0.1": CONNECT becomes a raw tunnel to
// the target, anything else one forwarded HTTP/1.1 exchange. It logs
// {"level":"info","msg":"running","connected":true} once authorized and
// ends on SIGINT or SIGTERM.
package main

import (
	"bufio"
	"context"
	"encoding/binary"
	"encoding/json"
	"flag"
	"io"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strings"
	"syscall"
	"time"

	"github.com/libp2p/go-libp2p"
	"github.com/libp2p/go-libp2p/core/network"
	"github.com/libp2p/go-libp2p/core/peer"
	rcmgr "github.com/libp2p/go-libp2p/p2p/host/resource-manager"
	yamux "github.com/libp2p/go-libp2p/p2p/muxer/yamux"
	libp2ptls "github.com/libp2p/go-libp2p/p2p/security/tls"
	quictpt "github.com/libp2p/go-libp2p/p2p/transport/quic"
	"github.com/libp2p/go-libp2p/p2p/transport/tcp"
	ma "github.com/multiformats/go-multiaddr"
)

const connectReply = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"

func logLine(level, msg string, fields map[string]any) {
	m := map[string]any{"level": level, "ts": time.Now().Format(time.RFC3339), "msg": msg}
	for k, v := range fields {
		m[k] = v
	}
	b, _ := json.Marshal(m)
	os.Stderr.Write(append(b, '\n'))
}

func main() {
	key := flag.String("key", "", "API key")
	servers := flag.String("server", "", "server multiaddrs")
	proto := flag.String("protocol", "tcp", "keep server addresses containing this")
	ua := flag.String("ua", "", "user agent")
	for _, name := range []string{"dns", "ipv4-key", "ipv6-key", "ticker-connect", "ticker-heartbeat",
		"timeout-connect", "timeout-copy", "timeout-dial", "timeout-dns", "buffer-copy"} {
		flag.String(name, "", "ignored")
	}
	flag.Bool("prod", false, "ignored")
	flag.Parse()

	var target *peer.AddrInfo
	for _, s := range strings.Split(*servers, ",") {
		if s == "" || (*proto != "" && !strings.Contains(s, *proto)) {
			continue
		}
		a, err := ma.NewMultiaddr(s)
		if err == nil {
			if target, err = peer.AddrInfoFromP2pAddr(a); err == nil {
				break
			}
		}
	}
	if target == nil {
		logLine("fatal", "no server address", nil)
		os.Exit(1)
	}
	// go-libp2p's default limits admit about 64 streams of a protocol per
	// peer; the agent admits 128 proxy streams per server.
	limits := rcmgr.DefaultLimits
	libp2p.SetDefaultServiceLimits(&limits)
	proxyLimit := rcmgr.BaseLimit{Streams: 256, StreamsInbound: 256, StreamsOutbound: 256, Memory: 256 << 22}
	limits.AddProtocolLimit("/proxy/0.0.1", proxyLimit, rcmgr.BaseLimitIncrease{})
	limits.AddProtocolPeerLimit("/proxy/0.0.1", proxyLimit, rcmgr.BaseLimitIncrease{})
	mgr, err := rcmgr.NewResourceManager(rcmgr.NewFixedLimiter(limits.AutoScale()))
	if err != nil {
		logLine("fatal", err.Error(), nil)
		os.Exit(1)
	}
	h, err := libp2p.New(
		libp2p.NoListenAddrs,
		libp2p.ResourceManager(mgr),
		libp2p.Transport(tcp.NewTCPTransport),
		libp2p.Transport(quictpt.NewTransport),
		libp2p.Security(libp2ptls.ID, libp2ptls.New),
		libp2p.Muxer(yamux.ID, yamux.DefaultTransport),
		libp2p.UserAgent(*ua),
	)
	if err != nil {
		logLine("fatal", err.Error(), nil)
		os.Exit(1)
	}
	authorized := make(chan bool, 1)
	h.SetStreamHandler("/authorization/0.0.1", func(s network.Stream) { authorize(s, *key, *ua, authorized) })
	h.SetStreamHandler("/proxy/0.0.1", serveProxy)
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	err = h.Connect(ctx, *target)
	cancel()
	if err != nil {
		logLine("error", "failed to connect", map[string]any{"error": err.Error()})
		os.Exit(1)
	}
	select {
	case ok := <-authorized:
		if !ok {
			logLine("error", "failed to authorize", nil)
			os.Exit(1)
		}
		logLine("info", "running", map[string]any{"connected": true})
	case <-time.After(30 * time.Second):
		logLine("error", "no authorization", nil)
		os.Exit(1)
	}
	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGINT, syscall.SIGTERM)
	<-sig
	logLine("info", "disconnecting", nil)
	h.Close()
}

func authorize(s network.Stream, key, ua string, done chan<- bool) {
	body, _ := json.Marshal(map[string]string{"api_key": key, "user_agent": ua})
	frame := make([]byte, 4+len(body))
	binary.BigEndian.PutUint32(frame, uint32(len(body)))
	copy(frame[4:], body)
	s.Write(frame)
	head := make([]byte, 4)
	if _, err := io.ReadFull(s, head); err != nil {
		done <- false
		return
	}
	n := binary.BigEndian.Uint32(head)
	if n > 1024 {
		done <- false
		return
	}
	answer := make([]byte, n)
	if _, err := io.ReadFull(s, answer); err != nil {
		done <- false
		return
	}
	done <- string(answer) == "1"
}

var transport = &http.Transport{Proxy: nil, DisableKeepAlives: true}

func serveProxy(s network.Stream) {
	defer s.Close()
	r := bufio.NewReader(s)
	req, err := http.ReadRequest(r)
	if err != nil {
		s.Reset()
		return
	}
	if req.Method == http.MethodConnect {
		tunnel(s, r, req.Host)
		return
	}
	req.RequestURI = ""
	resp, err := transport.RoundTrip(req)
	if err != nil {
		s.Reset()
		return
	}
	defer resp.Body.Close()
	resp.Write(s)
}

func tunnel(s network.Stream, r *bufio.Reader, hostPort string) {
	c, err := net.DialTimeout("tcp", hostPort, 5*time.Second)
	if err != nil {
		return
	}
	defer c.Close()
	if _, err := io.WriteString(s, connectReply); err != nil {
		return
	}
	done := make(chan struct{})
	go func() {
		io.Copy(c, r) // what the server sends, past the request head
		if tc, ok := c.(*net.TCPConn); ok {
			tc.CloseWrite()
		}
		close(done)
	}()
	io.Copy(s, c)
	s.CloseWrite()
	<-done
}
