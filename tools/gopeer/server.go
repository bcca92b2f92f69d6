package main

import (
	"bufio"
	"context"
	"crypto/rand"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"sort"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
	_ "unsafe" // go:linkname

	"github.com/libp2p/go-libp2p"
	"github.com/libp2p/go-libp2p/core/control"
	"github.com/libp2p/go-libp2p/core/crypto"
	"github.com/libp2p/go-libp2p/core/event"
	"github.com/libp2p/go-libp2p/core/host"
	"github.com/libp2p/go-libp2p/core/network"
	"github.com/libp2p/go-libp2p/core/peer"
	"github.com/libp2p/go-libp2p/core/protocol"
	rcmgr "github.com/libp2p/go-libp2p/p2p/host/resource-manager"
	yamux "github.com/libp2p/go-libp2p/p2p/muxer/yamux"
	libp2ptls "github.com/libp2p/go-libp2p/p2p/security/tls"
	quictpt "github.com/libp2p/go-libp2p/p2p/transport/quic"
	"github.com/libp2p/go-libp2p/p2p/transport/quicreuse"
	"github.com/libp2p/go-libp2p/p2p/transport/tcp"
	goyamux "github.com/libp2p/go-yamux/v5"
	ma "github.com/multiformats/go-multiaddr"
	"github.com/quic-go/quic-go"
	"golang.org/x/sys/unix"
)

const (
	authProtocol  = protocol.ID("/authorization/0.0.1")
	proxyProtocol = protocol.ID("/proxy/0.0.1")
	echoProtocol  = protocol.ID("/peerexit/test/echo/1.0.0")
	// A frame longer than this is not an authorization message.
	maxAuthBody = 64 * 1024
)

// How the server answers an authorization frame (as tools/testnet does):
// check, refuse, unknown ("2"), empty, long ("10"), close, partial, reset,
// silent, none.
var authModes = map[string]bool{"check": true, "refuse": true, "unknown": true, "empty": true, "long": true,
	"close": true, "partial": true, "reset": true, "silent": true, "none": true}

// go-libp2p keeps its QUIC settings in a package variable; the idle-timeout
// tests need a short one (and go's own keep-alive off) to see whether the
// agent's keep-alive holds the connection.
//
//go:linkname quicreuseConfig github.com/libp2p/go-libp2p/p2p/transport/quicreuse.quicConfig
var quicreuseConfig *quic.Config

type options struct {
	port           int
	host           string
	apiKey         string
	authMode       string
	deny           bool
	transport      string
	identity       string
	keyType        string
	yamuxKeepAlive time.Duration
	quicIdle       time.Duration
	retry          bool
	reuseport      bool
	echoInbound    int
	proxyStreams   int
}

// emitter writes one JSON object per line, whole lines only.
type emitter struct {
	mu sync.Mutex
	w  io.Writer
}

func newEmitter(w io.Writer) *emitter { return &emitter{w: w} }

func (e *emitter) emit(v map[string]any) {
	b, err := json.Marshal(v)
	if err != nil {
		b, _ = json.Marshal(map[string]any{"error": err.Error()})
	}
	e.mu.Lock()
	defer e.mu.Unlock()
	e.w.Write(append(b, '\n'))
}

type server struct {
	host  host.Host
	addrs []string
	out   *emitter

	mu       sync.Mutex
	apiKey   string
	authMode string
	deny     bool
	streams  map[int]*handle
	next     int
	// QUIC packets (with --retry or --reuseport): Retry and short-header
	// packets sent, packets received.
	retries, shortSent, received atomic.Int64
	identity                     map[peer.ID]event.EvtPeerIdentificationCompleted
	waiting                      map[peer.ID][]chan struct{}
}

// packetCounter counts the QUIC Retry packets written (long header, type 3
// in QUIC v1), the short-header packets written (in a process that has no
// connection yet, those are stateless resets) and the packets read.
type packetCounter struct {
	net.PacketConn
	retries, short, received *atomic.Int64
}

func (c *packetCounter) WriteTo(b []byte, addr net.Addr) (int, error) {
	if len(b) > 0 && b[0]&0xf0 == 0xf0 {
		c.retries.Add(1)
	}
	if len(b) > 0 && b[0]&0x80 == 0 {
		c.short.Add(1)
	}
	return c.PacketConn.WriteTo(b, addr)
}

func (c *packetCounter) ReadFrom(b []byte) (int, net.Addr, error) {
	n, a, err := c.PacketConn.ReadFrom(b)
	if err == nil {
		c.received.Add(1)
	}
	return n, a, err
}

// gater refuses inbound connections while the server denies them.
type gater struct{ s *server }

func (g gater) InterceptPeerDial(peer.ID) bool               { return true }
func (g gater) InterceptAddrDial(peer.ID, ma.Multiaddr) bool { return true }
func (g gater) InterceptAccept(network.ConnMultiaddrs) bool {
	g.s.mu.Lock()
	defer g.s.mu.Unlock()
	return !g.s.deny
}
func (g gater) InterceptSecured(network.Direction, peer.ID, network.ConnMultiaddrs) bool { return true }
func (g gater) InterceptUpgraded(network.Conn) (bool, control.DisconnectReason)          { return true, 0 }

// loadIdentity reads the key at path, or makes an Ed25519 key and writes it
// there; no path: a fresh key every start.
func loadIdentity(path, keyType string) (crypto.PrivKey, error) {
	if path != "" {
		if b, err := os.ReadFile(path); err == nil {
			return crypto.UnmarshalPrivateKey(b)
		} else if !errors.Is(err, os.ErrNotExist) {
			return nil, err
		}
	}
	var key crypto.PrivKey
	var err error
	if keyType == "rsa" {
		key, _, err = crypto.GenerateRSAKeyPair(2048, rand.Reader)
	} else {
		key, _, err = crypto.GenerateEd25519Key(rand.Reader)
	}
	if err != nil {
		return nil, err
	}
	if path != "" {
		b, err := crypto.MarshalPrivateKey(key)
		if err != nil {
			return nil, err
		}
		if err := os.WriteFile(path, b, 0o600); err != nil {
			return nil, err
		}
	}
	return key, nil
}

func newServer(o options, out *emitter) (*server, error) {
	if !authModes[o.authMode] {
		return nil, fmt.Errorf("unknown auth mode %s", o.authMode)
	}
	useTCP, useQUIC := o.transport != "quic", o.transport != "tcp"
	if o.transport != "tcp" && o.transport != "quic" && o.transport != "both" {
		return nil, fmt.Errorf("unknown transport %s", o.transport)
	}
	key, err := loadIdentity(o.identity, o.keyType)
	if err != nil {
		return nil, fmt.Errorf("identity: %w", err)
	}
	s := &server{out: out, apiKey: o.apiKey, authMode: o.authMode, deny: o.deny, streams: map[int]*handle{},
		next: 1, identity: map[peer.ID]event.EvtPeerIdentificationCompleted{}, waiting: map[peer.ID][]chan struct{}{}}

	if o.yamuxKeepAlive > 0 {
		yamux.DefaultTransport.KeepAliveInterval = o.yamuxKeepAlive
	}
	if o.quicIdle > 0 {
		quicreuseConfig.MaxIdleTimeout = o.quicIdle
		quicreuseConfig.KeepAlivePeriod = 0
	}

	limits := rcmgr.DefaultLimits
	libp2p.SetDefaultServiceLimits(&limits)
	if o.echoInbound > 0 {
		n := o.echoInbound
		limits.AddProtocolLimit(echoProtocol, rcmgr.BaseLimit{Streams: n + 16, StreamsInbound: n, StreamsOutbound: 16,
			Memory: 256 << 20}, rcmgr.BaseLimitIncrease{})
		limits.AddProtocolPeerLimit(echoProtocol, rcmgr.BaseLimit{Streams: n + 16, StreamsInbound: n, StreamsOutbound: 16,
			Memory: 256 << 20}, rcmgr.BaseLimitIncrease{})
	}
	if o.proxyStreams > 0 {
		// go-libp2p's defaults hold a protocol to 16 MiB per peer, about 64
		// yamux streams; the benchmark opens 128 tunnels to one agent.
		n := o.proxyStreams
		l := rcmgr.BaseLimit{Streams: n, StreamsInbound: n, StreamsOutbound: n, Memory: int64(n) << 22}
		limits.AddProtocolLimit(proxyProtocol, l, rcmgr.BaseLimitIncrease{})
		limits.AddProtocolPeerLimit(proxyProtocol, l, rcmgr.BaseLimitIncrease{})
	}
	mgr, err := rcmgr.NewResourceManager(rcmgr.NewFixedLimiter(limits.AutoScale()))
	if err != nil {
		return nil, err
	}

	var listen []string
	opts := []libp2p.Option{
		libp2p.Identity(key),
		libp2p.Security(libp2ptls.ID, libp2ptls.New),
		libp2p.Muxer(yamux.ID, yamux.DefaultTransport),
		libp2p.ResourceManager(mgr),
		libp2p.ConnectionGater(gater{s}),
		libp2p.Ping(true),
	}
	if useTCP {
		listen = append(listen, fmt.Sprintf("/ip4/%s/tcp/%d", o.host, o.port))
		opts = append(opts, libp2p.Transport(tcp.NewTCPTransport))
	}
	if useQUIC {
		listen = append(listen, fmt.Sprintf("/ip4/%s/udp/%d/quic-v1", o.host, o.port))
		opts = append(opts, libp2p.Transport(quictpt.NewTransport))
		if o.retry || o.reuseport {
			opts = append(opts, libp2p.QUICReuse(quicreuse.NewConnManager, s.quicOptions(o)...))
		}
	}
	opts = append(opts, libp2p.ListenAddrStrings(listen...))
	h, err := libp2p.New(opts...)
	if err != nil {
		return nil, err
	}
	s.host = h

	sub, err := h.EventBus().Subscribe(new(event.EvtPeerIdentificationCompleted))
	if err != nil {
		return nil, err
	}
	go s.watchIdentify(sub)
	h.Network().Notify(&network.NotifyBundle{
		ConnectedF:    func(_ network.Network, c network.Conn) { s.onConnection(c) },
		DisconnectedF: func(_ network.Network, c network.Conn) { s.onDisconnect(c) },
	})
	h.SetStreamHandler(echoProtocol, echoHandler)

	// TCP first, as tools/testnet lists them.
	las := h.Network().ListenAddresses()
	sort.SliceStable(las, func(i, j int) bool { return isTCP(las[i]) && !isTCP(las[j]) })
	for _, a := range las {
		if _, err := a.ValueForProtocol(ma.P_IP4); err != nil {
			continue // the relay transport's /p2p-circuit
		}
		s.addrs = append(s.addrs, a.String()+"/p2p/"+h.ID().String())
	}
	if len(s.addrs) == 0 {
		return nil, errors.New("no listen address")
	}
	return s, nil
}

// quicOptions replace go-libp2p's own QUIC socket setup (and with it the
// resource manager's say over new QUIC connections) for two test needs:
//   - retry: every handshake starts with a Retry (address validation), as
//     quic-go servers do under load; the socket counts the Retry packets
//     it sends so that a test can see them;
//   - reuseport: the UDP port is bound with SO_REUSEPORT, so a restarted
//     server can take the port over before the old process is gone.
func (s *server) quicOptions(o options) []quicreuse.Option {
	var opts []quicreuse.Option
	if o.retry {
		opts = append(opts, quicreuse.VerifySourceAddress(func(net.Addr) bool { return true }))
	}
	opts = append(opts, quicreuse.OverrideListenUDP(func(network string, laddr *net.UDPAddr) (net.PacketConn, error) {
		lc := net.ListenConfig{}
		if o.reuseport {
			lc.Control = func(_, _ string, c syscall.RawConn) error {
				var serr error
				err := c.Control(func(fd uintptr) {
					serr = syscall.SetsockoptInt(int(fd), syscall.SOL_SOCKET, unix.SO_REUSEPORT, 1)
				})
				if err != nil {
					return err
				}
				return serr
			}
		}
		c, err := lc.ListenPacket(context.Background(), network, laddr.String())
		if err != nil {
			return c, err
		}
		return &packetCounter{PacketConn: c, retries: &s.retries, short: &s.shortSent, received: &s.received}, nil
	}))
	return opts
}

func isTCP(a ma.Multiaddr) bool {
	_, err := a.ValueForProtocol(ma.P_TCP)
	return err == nil
}

func (s *server) close() { s.host.Close() }

func (s *server) watchIdentify(sub event.Subscription) {
	for e := range sub.Out() {
		ev := e.(event.EvtPeerIdentificationCompleted)
		s.mu.Lock()
		s.identity[ev.Peer] = ev
		for _, ch := range s.waiting[ev.Peer] {
			close(ch)
		}
		delete(s.waiting, ev.Peer)
		s.mu.Unlock()
		protos := make([]string, 0, len(ev.Protocols))
		for _, p := range ev.Protocols {
			protos = append(protos, string(p))
		}
		s.out.emit(map[string]any{"event": "identify", "peer": ev.Peer.String(), "agentVersion": ev.AgentVersion,
			"protocolVersion": ev.ProtocolVersion, "protocols": protos, "signedPeerRecord": ev.SignedPeerRecord != nil})
	}
}

// identified waits for the identify result of p (from this connection or
// an earlier one).
func (s *server) identified(ctx context.Context, p peer.ID) (event.EvtPeerIdentificationCompleted, error) {
	s.mu.Lock()
	if ev, ok := s.identity[p]; ok {
		s.mu.Unlock()
		return ev, nil
	}
	ch := make(chan struct{})
	s.waiting[p] = append(s.waiting[p], ch)
	s.mu.Unlock()
	select {
	case <-ch:
	case <-ctx.Done():
		return event.EvtPeerIdentificationCompleted{}, ctx.Err()
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.identity[p], nil
}

func direction(d network.Direction) string {
	if d == network.DirInbound {
		return "inbound"
	}
	return "outbound"
}

func (s *server) onConnection(c network.Conn) {
	p := c.RemotePeer().String()
	s.out.emit(map[string]any{"event": "connected", "peer": p, "remoteAddr": c.RemoteMultiaddr().String(),
		"direction": direction(c.Stat().Direction)})
	s.mu.Lock()
	mode := s.authMode
	s.mu.Unlock()
	if mode == "none" {
		return
	}
	go func() {
		if err := s.authorize(c); err != nil {
			s.out.emit(map[string]any{"event": "auth-error", "peer": p, "error": err.Error()})
		}
	}()
}

func (s *server) onDisconnect(c network.Conn) {
	p := c.RemotePeer()
	s.mu.Lock()
	if len(s.host.Network().ConnsToPeer(p)) == 0 {
		delete(s.identity, p)
	}
	s.mu.Unlock()
	goAway, closeError := howItEnded(c)
	s.out.emit(map[string]any{"event": "disconnected", "peer": p.String(), "remoteAddr": c.RemoteMultiaddr().String(),
		"goAway": goAway, "closeError": closeError})
}

// howItEnded says how the agent left, as tools/testnet reports it: goAway is
// the yamux GoAway code that ended the session (nil: none came), closeError
// what ended the connection otherwise (nil: an orderly close: a GoAway over
// TCP, a CONNECTION_CLOSE without error from the agent over QUIC).
func howItEnded(c network.Conn) (goAway any, closeError any) {
	var sess *goyamux.Session
	if c.As(&sess) {
		if !sess.IsClosed() {
			return nil, "session still open"
		}
		// The session is shut down: AcceptStream returns what ended it, once
		// the streams the agent opened last and nobody accepted are drained
		// (it picks at random between a queued stream and the shutdown).
		err := error(nil)
		for err == nil {
			var st *goyamux.Stream
			if st, err = sess.AcceptStream(); err == nil {
				st.Reset()
			}
		}
		var ga *goyamux.GoAwayError
		switch {
		case errors.Is(err, goyamux.ErrRemoteGoAway):
			return 0, nil
		case errors.As(err, &ga) && ga.Remote:
			return ga.ErrorCode, nil
		default:
			return nil, err.Error()
		}
	}
	var qc *quic.Conn
	if c.As(&qc) {
		err := context.Cause(qc.Context())
		var app *quic.ApplicationError
		if errors.As(err, &app) && app.Remote && app.ErrorCode == 0 {
			return nil, nil
		}
		if err == nil {
			return nil, "connection still open"
		}
		return nil, err.Error()
	}
	return nil, "unknown connection type"
}

// authorize opens the authorization stream the way a server of the network
// does (the host's NewStream: after identify, with lazy protocol
// negotiation), reads the agent's frame and answers it.
func (s *server) authorize(c network.Conn) error {
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	p := c.RemotePeer()
	st, err := s.host.NewStream(ctx, p, authProtocol)
	if err != nil {
		return err
	}
	st.SetReadDeadline(time.Now().Add(30 * time.Second))
	r := bufio.NewReaderSize(st, 4096)
	head := make([]byte, 4)
	if n, err := io.ReadFull(r, head); err != nil {
		s.out.emit(map[string]any{"event": "auth-frame", "peer": p.String(), "error": "stream ended before the length",
			"received": hex.EncodeToString(head[:n])})
		st.Reset()
		return nil
	}
	n := binary.BigEndian.Uint32(head)
	if n > maxAuthBody {
		s.out.emit(map[string]any{"event": "auth-frame", "peer": p.String(), "error": fmt.Sprintf("frame too long: %d", n),
			"frame": hex.EncodeToString(head)})
		st.Reset()
		return nil
	}
	body := make([]byte, n)
	if got, err := io.ReadFull(r, body); err != nil {
		s.out.emit(map[string]any{"event": "auth-frame", "peer": p.String(), "error": "stream ended inside the body",
			"frame": hex.EncodeToString(append(head, body[:got]...))})
		st.Reset()
		return nil
	}
	msg := map[string]any{"event": "auth-frame", "peer": p.String(), "frame": hex.EncodeToString(append(head, body...)),
		"body": latin1(body)}
	var parsed map[string]any
	if err := json.Unmarshal(body, &parsed); err != nil || parsed == nil {
		parsed = nil
		msg["error"] = "body is not JSON"
	} else {
		if v, ok := parsed["api_key"]; ok {
			msg["apiKey"] = v
		}
		if v, ok := parsed["user_agent"]; ok {
			msg["userAgent"] = v
		}
	}
	// Anything the agent wrote after its frame (and that came with it) is a
	// fault: report it.
	extra, _ := r.Peek(r.Buffered())
	msg["extra"] = hex.EncodeToString(extra)
	s.out.emit(msg)
	st.SetReadDeadline(time.Time{})
	s.answer(p, st, parsed)
	return nil
}

func latin1(b []byte) string {
	var sb strings.Builder
	for _, c := range b {
		sb.WriteRune(rune(c))
	}
	return sb.String()
}

func frame(body string) []byte {
	b := make([]byte, 4+len(body))
	binary.BigEndian.PutUint32(b, uint32(len(body)))
	copy(b[4:], body)
	return b
}

func (s *server) answer(p peer.ID, st network.Stream, parsed map[string]any) {
	s.mu.Lock()
	mode, key := s.authMode, s.apiKey
	s.mu.Unlock()
	var status any
	write := func(b string) {
		status = b
		st.Write(frame(b))
	}
	switch mode {
	case "check":
		if k, ok := parsed["api_key"].(string); ok && k == key {
			write("1")
		} else {
			write("0")
		}
	case "refuse":
		write("0")
	case "unknown":
		write("2")
	case "empty":
		write("")
	case "long":
		write("10")
	case "partial":
		st.Write([]byte{0, 0})
	case "reset":
		st.Reset()
	}
	s.out.emit(map[string]any{"event": "answered", "peer": p.String(), "mode": mode, "status": status})
	if mode == "silent" || mode == "reset" {
		return
	}
	// Our side is done; the agent leaves its side open by design.
	st.Close()
}

// waitConn is lastConn once there is one, waiting up to limit: a client's
// handshake ends before ours, so it may command us before we have its
// connection.
func (s *server) waitConn(p string, limit time.Duration) (network.Conn, error) {
	deadline := time.Now().Add(limit)
	for {
		c, err := s.lastConn(p)
		if err == nil || time.Now().After(deadline) {
			return c, err
		}
		time.Sleep(20 * time.Millisecond)
	}
}

// lastConn is the newest open connection (to peer p when given).
func (s *server) lastConn(p string) (network.Conn, error) {
	var conns []network.Conn
	if p == "" {
		conns = s.host.Network().Conns()
	} else {
		id, err := peer.Decode(p)
		if err != nil {
			return nil, err
		}
		conns = s.host.Network().ConnsToPeer(id)
	}
	if len(conns) == 0 {
		return nil, errors.New("no agent connected")
	}
	sort.Slice(conns, func(i, j int) bool { return conns[i].Stat().Opened.Before(conns[j].Stat().Opened) })
	return conns[len(conns)-1], nil
}

// open starts a stream to the agent (its newest connection) and returns
// its handle.
func (s *server) open(proto string, p string) (int, *handle, error) {
	c, err := s.lastConn(p)
	if err != nil {
		return 0, nil, err
	}
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	st, err := s.host.NewStream(network.WithNoDial(ctx, "agent connected"), c.RemotePeer(), protocol.ID(proto))
	if err != nil {
		return 0, nil, err
	}
	h := &handle{s: st}
	s.mu.Lock()
	id := s.next
	s.next++
	s.streams[id] = h
	s.mu.Unlock()
	return id, h, nil
}

func (s *server) get(id int) (*handle, error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	h, ok := s.streams[id]
	if !ok {
		return nil, fmt.Errorf("unknown stream %d", id)
	}
	return h, nil
}

// forget drops a stream nobody can reach any more. It is closed as well:
// the swarm keeps a stream's resource reservation until Close or Reset, even
// once both ends have sent their FIN, so each forgotten GET would otherwise
// hold one of the protocol's outbound streams for good.
func (s *server) forget(id int) {
	s.mu.Lock()
	h := s.streams[id]
	delete(s.streams, id)
	s.mu.Unlock()
	if h != nil {
		h.s.Close()
	}
}

func (s *server) hangup(p string) int {
	var conns []network.Conn
	if p == "" {
		conns = s.host.Network().Conns()
	} else if id, err := peer.Decode(p); err == nil {
		conns = s.host.Network().ConnsToPeer(id)
	}
	for _, c := range conns {
		c.Close()
	}
	return len(conns)
}

// handle is one stream opened on command.
type handle struct {
	s  network.Stream
	mu sync.Mutex // one read at a time
}

// read reads until the stream ends, limit bytes arrived or timeout passed
// (all), or what one read brings. closed: eof, reset, limit, timeout, open.
func (h *handle) read(all bool, limit int, timeout time.Duration) ([]byte, string, error) {
	h.mu.Lock()
	defer h.mu.Unlock()
	h.s.SetReadDeadline(time.Now().Add(timeout))
	defer h.s.SetReadDeadline(time.Time{})
	var data []byte
	buf := make([]byte, 64<<10)
	for len(data) < limit {
		want := min(len(buf), limit-len(data))
		n, err := h.s.Read(buf[:want])
		data = append(data, buf[:n]...)
		if err != nil {
			if errors.Is(err, io.EOF) {
				return data, "eof", nil
			}
			var ne net.Error
			if errors.Is(err, os.ErrDeadlineExceeded) || (errors.As(err, &ne) && ne.Timeout()) {
				return data, "timeout", nil
			}
			return data, "reset", err
		}
		if !all && n > 0 {
			return data, "open", nil
		}
	}
	return data, "limit", nil
}

// echoHandler sends every byte back until the other side ends, then ends
// ours.
func echoHandler(st network.Stream) {
	if _, err := io.Copy(st, st); err != nil {
		st.Reset()
		return
	}
	st.CloseWrite()
	st.Close()
}
