package main

// The command protocol on stdin, the same as tools/testnet's (see
// tools/testnet/commands.mjs): one JSON object per line, each answered by
// one line {"reply":<cmd>,"id":<id>,...} ("error" on failure); commands run
// concurrently. Besides the server commands (proxy, open, write,
// closeWrite, read, reset, auth, deny, hangup, connections, stop, tunnel)
// the go peer answers the interop commands:
//
//	{"cmd":"echo","protocol":P,"streams":N,"bytes":N}
//	    opens N streams to the newest connection's peer, sends the bytes on
//	    each, ends its side and checks the echo (sha-256); reply {ms,bytes}
//	{"cmd":"identify"}  what identify reported about the newest connection's
//	    peer: peerId, protocolVersion, agentVersion, publicKey (hex),
//	    protocols, listenAddrs, observedAddr, signedPeerRecord (whether a
//	    record came and go-libp2p accepted it: envelope signature, key and
//	    record peer IDs)
//	{"cmd":"ping"}      one ping; reply {rtt} in ms
//	{"cmd":"handle","protocol":P}  starts answering P with an echo (go-libp2p
//	    then pushes its new protocol list to connected peers)
//	{"cmd":"stats"}     QUIC packets counted with --retry or --reuseport:
//	    {retries, shortSent, received} (Retry and short-header packets sent,
//	    packets received)

import (
	"bufio"
	"context"
	"crypto/rand"
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"math"
	"sync"
	"time"

	"github.com/libp2p/go-libp2p/core/crypto"
	"github.com/libp2p/go-libp2p/core/network"
	"github.com/libp2p/go-libp2p/core/protocol"
	"github.com/libp2p/go-libp2p/p2p/protocol/ping"
)

type command struct {
	Cmd         string          `json:"cmd"`
	ID          json.RawMessage `json:"id"`
	Request     []byte          `json:"request"`
	ReadAll     *bool           `json:"readAll"`
	CloseWrite  bool            `json:"closeWrite"`
	Limit       int             `json:"limit"`
	TimeoutMs   int             `json:"timeoutMs"`
	Peer        string          `json:"peer"`
	Protocol    string          `json:"protocol"`
	Stream      int             `json:"stream"`
	Data        []byte          `json:"data"`
	All         bool            `json:"all"`
	Mode        *string         `json:"mode"`
	APIKey      *string         `json:"apiKey"`
	Deny        *bool           `json:"deny"`
	ReplyLength *int            `json:"replyLength"`
	Bytes       int64           `json:"bytes"`
	Streams     int             `json:"streams"`
}

func (c *command) protocol() string {
	if c.Protocol == "" {
		return string(proxyProtocol)
	}
	return c.Protocol
}

func (c *command) timeout(def time.Duration) time.Duration {
	if c.TimeoutMs > 0 {
		return time.Duration(c.TimeoutMs) * time.Millisecond
	}
	return def
}

func (c *command) limit() int {
	if c.Limit > 0 {
		return c.Limit
	}
	return 16 << 20
}

type reply = map[string]any

var handlers = map[string]func(*server, *command) (reply, error){
	"proxy":       cmdProxy,
	"open":        cmdOpen,
	"write":       cmdWrite,
	"closeWrite":  cmdCloseWrite,
	"read":        cmdRead,
	"reset":       cmdReset,
	"auth":        cmdAuth,
	"deny":        cmdDeny,
	"hangup":      func(s *server, c *command) (reply, error) { return reply{"closed": s.hangup(c.Peer)}, nil },
	"connections": cmdConnections,
	"stop":        func(*server, *command) (reply, error) { return reply{}, nil },
	"tunnel":      cmdTunnel,
	"echo":        cmdEcho,
	"identify":    cmdIdentify,
	"ping":        cmdPing,
	"handle":      cmdHandle,
	"stats": func(s *server, _ *command) (reply, error) {
		return reply{"retries": s.retries.Load(), "shortSent": s.shortSent.Load(), "received": s.received.Load()}, nil
	},
}

// serveCommands runs commands until "stop" or the end of input.
func serveCommands(s *server, out *emitter, in io.Reader) {
	sc := bufio.NewScanner(in)
	sc.Buffer(make([]byte, 1<<20), 256<<20)
	stop := make(chan struct{})
	var once sync.Once
	go func() {
		for sc.Scan() {
			line := sc.Bytes()
			if len(line) == 0 {
				continue
			}
			c := &command{}
			if err := json.Unmarshal(line, c); err != nil {
				out.emit(reply{"reply": nil, "error": "not JSON"})
				continue
			}
			go run(s, out, c, func() { once.Do(func() { close(stop) }) })
		}
		once.Do(func() { close(stop) })
	}()
	<-stop
}

func run(s *server, out *emitter, c *command, stop func()) {
	r := reply{}
	h, ok := handlers[c.Cmd]
	if !ok {
		r["error"] = "unknown command " + c.Cmd
	} else if got, err := h(s, c); err != nil {
		r["error"] = err.Error()
	} else {
		r = got
	}
	// As in tools/testnet, a command's own "reply" member (tunnel's head)
	// takes the place of the command name.
	if _, ok := r["reply"]; !ok {
		r["reply"] = c.Cmd
	}
	if c.ID != nil {
		r["id"] = c.ID
	}
	out.emit(r)
	if c.Cmd == "stop" && ok {
		stop()
	}
}

func readReply(id int, data []byte, closed string, err error) reply {
	r := reply{"data": data, "closed": closed}
	if data == nil {
		r["data"] = []byte{}
	}
	if err != nil {
		r["streamError"] = err.Error()
	}
	if id >= 0 {
		r["stream"] = id
	}
	return r
}

func cmdProxy(s *server, c *command) (reply, error) {
	id, h, err := s.open(c.protocol(), c.Peer)
	if err != nil {
		return nil, err
	}
	if _, err := h.s.Write(c.Request); err != nil {
		return nil, err
	}
	if c.CloseWrite {
		h.s.CloseWrite()
	}
	data, closed, rerr := h.read(c.ReadAll == nil || *c.ReadAll, c.limit(), c.timeout(10*time.Second))
	if closed == "eof" || closed == "reset" {
		s.forget(id)
	}
	r := readReply(id, data, closed, rerr)
	r["response"] = r["data"]
	delete(r, "data")
	return r, nil
}

func cmdOpen(s *server, c *command) (reply, error) {
	id, _, err := s.open(c.protocol(), c.Peer)
	if err != nil {
		return nil, err
	}
	return reply{"stream": id}, nil
}

func cmdWrite(s *server, c *command) (reply, error) {
	h, err := s.get(c.Stream)
	if err != nil {
		return nil, err
	}
	_, err = h.s.Write(c.Data)
	return reply{}, err
}

func cmdCloseWrite(s *server, c *command) (reply, error) {
	h, err := s.get(c.Stream)
	if err != nil {
		return nil, err
	}
	return reply{}, h.s.CloseWrite()
}

func cmdRead(s *server, c *command) (reply, error) {
	h, err := s.get(c.Stream)
	if err != nil {
		return nil, err
	}
	data, closed, rerr := h.read(c.All, c.limit(), c.timeout(10*time.Second))
	if closed == "eof" || closed == "reset" {
		s.forget(c.Stream)
	}
	return readReply(-1, data, closed, rerr), nil
}

func cmdReset(s *server, c *command) (reply, error) {
	h, err := s.get(c.Stream)
	if err != nil {
		return nil, err
	}
	h.s.Reset()
	s.forget(c.Stream)
	return reply{}, nil
}

func cmdAuth(s *server, c *command) (reply, error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	if c.Mode != nil {
		if !authModes[*c.Mode] {
			return nil, fmt.Errorf("unknown auth mode %s", *c.Mode)
		}
		s.authMode = *c.Mode
	}
	if c.APIKey != nil {
		s.apiKey = *c.APIKey
	}
	return reply{"mode": s.authMode}, nil
}

func cmdDeny(s *server, c *command) (reply, error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.deny = c.Deny == nil || *c.Deny
	return reply{"deny": s.deny}, nil
}

func cmdConnections(s *server, _ *command) (reply, error) {
	peers := []string{}
	for _, c := range s.host.Network().Conns() {
		peers = append(peers, c.RemotePeer().String())
	}
	return reply{"peers": peers}, nil
}

// cmdTunnel opens "/proxy/0.0.1", writes the request, reads replyLength
// bytes, then sends `bytes` random bytes while reading as many back (an
// echoing target) and closes.
func cmdTunnel(s *server, c *command) (reply, error) {
	id, h, err := s.open(c.protocol(), c.Peer)
	if err != nil {
		return nil, err
	}
	defer s.forget(id)
	st := h.s
	if _, err := st.Write(c.Request); err != nil {
		return nil, err
	}
	st.SetReadDeadline(time.Now().Add(c.timeout(30 * time.Second)))
	n := 57
	if c.ReplyLength != nil {
		n = *c.ReplyLength
	}
	head := make([]byte, n)
	if got, err := io.ReadFull(st, head); err != nil {
		st.Reset()
		return reply{"reply": head[:got], "received": 0, "same": false, "closed": closedState(err)}, nil
	}
	received, same, rerr := exchange(st, c.Bytes)
	closed := "open"
	if rerr != nil {
		closed = closedState(rerr)
	}
	st.Close()
	return reply{"reply": head, "received": received, "same": same, "closed": closed}, nil
}

// exchange writes total random bytes while reading total bytes back and
// compares the digests.
func exchange(st network.Stream, total int64) (int64, bool, error) {
	sent, got := sha256.New(), sha256.New()
	var wg sync.WaitGroup
	wg.Add(1)
	go func() {
		defer wg.Done()
		buf := make([]byte, 64<<10)
		for left := total; left > 0; {
			chunk := buf[:min(int64(len(buf)), left)]
			rand.Read(chunk)
			sent.Write(chunk)
			if _, err := st.Write(chunk); err != nil {
				return
			}
			left -= int64(len(chunk))
		}
	}()
	var received int64
	var rerr error
	buf := make([]byte, 64<<10)
	for received < total {
		k, err := st.Read(buf[:min(int64(len(buf)), total-received)])
		got.Write(buf[:k])
		received += int64(k)
		if err != nil {
			rerr = err
			break
		}
	}
	if rerr != nil {
		// A writer blocked on a dead stream must not hold us.
		st.Reset()
	}
	wg.Wait()
	return received, received == total && string(sent.Sum(nil)) == string(got.Sum(nil)), rerr
}

func closedState(err error) string {
	switch {
	case err == nil:
		return "open"
	case errors.Is(err, io.EOF), errors.Is(err, io.ErrUnexpectedEOF):
		return "eof"
	case isTimeout(err):
		return "timeout"
	}
	return "reset"
}

func isTimeout(err error) bool {
	var t interface{ Timeout() bool }
	return errors.As(err, &t) && t.Timeout()
}

// echoOne pushes bytes through one stream to an echo handler and checks
// what comes back.
func echoOne(ctx context.Context, s *server, c network.Conn, proto protocol.ID, bytes int64) error {
	st, err := s.host.NewStream(network.WithNoDial(ctx, "interop"), c.RemotePeer(), proto)
	if err != nil {
		return err
	}
	sent, got := sha256.New(), sha256.New()
	werr := make(chan error, 1)
	go func() {
		buf := make([]byte, 64<<10)
		for left := bytes; left > 0; {
			chunk := buf[:min(int64(len(buf)), left)]
			rand.Read(chunk)
			sent.Write(chunk)
			if _, err := st.Write(chunk); err != nil {
				werr <- err
				return
			}
			left -= int64(len(chunk))
		}
		werr <- st.CloseWrite()
	}()
	n, rerr := io.Copy(got, st)
	if err := <-werr; err != nil {
		st.Reset()
		return fmt.Errorf("write: %w", err)
	}
	st.Close()
	if rerr != nil {
		return fmt.Errorf("read: %w", rerr)
	}
	if n != bytes {
		return fmt.Errorf("echoed %d of %d bytes", n, bytes)
	}
	if hex.EncodeToString(sent.Sum(nil)) != hex.EncodeToString(got.Sum(nil)) {
		return errors.New("echoed data differs")
	}
	return nil
}

func cmdEcho(s *server, c *command) (reply, error) {
	conn, err := s.waitConn(c.Peer, 10*time.Second)
	if err != nil {
		return nil, err
	}
	proto := protocol.ID(c.Protocol)
	if proto == "" {
		proto = echoProtocol
	}
	streams := max(c.Streams, 1)
	ctx, cancel := context.WithTimeout(context.Background(), c.timeout(5*time.Minute))
	defer cancel()
	start := time.Now()
	errs := make(chan error, streams)
	for i := 0; i < streams; i++ {
		go func() { errs <- echoOne(ctx, s, conn, proto, c.Bytes) }()
	}
	var first error
	for i := 0; i < streams; i++ {
		if err := <-errs; err != nil && first == nil {
			first = fmt.Errorf("stream %d: %w", i, err)
		}
	}
	if first != nil {
		return nil, first
	}
	return reply{"ms": float64(time.Since(start).Microseconds()) / 1000, "bytes": c.Bytes * int64(streams)}, nil
}

func cmdIdentify(s *server, c *command) (reply, error) {
	conn, err := s.waitConn(c.Peer, 10*time.Second)
	if err != nil {
		return nil, err
	}
	ctx, cancel := context.WithTimeout(context.Background(), c.timeout(30*time.Second))
	defer cancel()
	ev, err := s.identified(ctx, conn.RemotePeer())
	if err != nil {
		return nil, err
	}
	p := conn.RemotePeer()
	var pub string
	if k := s.host.Peerstore().PubKey(p); k != nil {
		if b, err := crypto.MarshalPublicKey(k); err == nil {
			pub = hex.EncodeToString(b)
		}
	}
	protos := []string{}
	for _, x := range ev.Protocols {
		protos = append(protos, string(x))
	}
	listen := []string{}
	for _, a := range ev.ListenAddrs {
		listen = append(listen, a.String())
	}
	observed := ""
	if ev.ObservedAddr != nil {
		observed = ev.ObservedAddr.String()
	}
	return reply{"peerId": p.String(), "protocolVersion": ev.ProtocolVersion, "agentVersion": ev.AgentVersion,
		"publicKey": pub, "protocols": protos, "listenAddrs": listen, "observedAddr": observed,
		"signedPeerRecord": ev.SignedPeerRecord != nil}, nil
}

func cmdPing(s *server, c *command) (reply, error) {
	conn, err := s.waitConn(c.Peer, 10*time.Second)
	if err != nil {
		return nil, err
	}
	ctx, cancel := context.WithTimeout(context.Background(), c.timeout(10*time.Second))
	defer cancel()
	res := <-ping.Ping(ctx, s.host, conn.RemotePeer())
	if res.Error != nil {
		return nil, res.Error
	}
	return reply{"rtt": math.Max(float64(res.RTT.Microseconds())/1000, 0.001)}, nil
}

func cmdHandle(s *server, c *command) (reply, error) {
	if c.Protocol == "" {
		return nil, errors.New("no protocol")
	}
	s.host.SetStreamHandler(protocol.ID(c.Protocol), echoHandler)
	return reply{}, nil
}
