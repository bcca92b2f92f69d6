// Command gopeer is the proxy network's server side on go-libp2p, for tests
// and benchmarks: it listens on loopback over TCP (TLS + yamux) and QUIC,
// asks every agent that connects for its API key over
// "/authorization/0.0.1", and opens streams to agents on command. It speaks
// the same stdin/stdout JSON-line protocol as tools/testnet (see
// commands.go) and takes the same flags:
//
//	gopeer [--port N] [--host 127.0.0.1] [--key KEY] [--auth MODE] [--deny]
//	       [--transport tcp|quic|both] [--identity PATH]
//
// plus knobs for go-specific behaviour (see flags below). The first stdout
// line is {"event":"listening","addr":...,"addrs":[...],"peerId":...}.
package main

import (
	"flag"
	"fmt"
	"os"
	"os/signal"
	"syscall"
	"time"
)

func main() {
	var o options
	flag.IntVar(&o.port, "port", 0, "listen port (TCP and UDP)")
	flag.StringVar(&o.host, "host", "127.0.0.1", "listen address")
	flag.StringVar(&o.apiKey, "key", "demo-key", "API key answered with \"1\" in check mode")
	flag.StringVar(&o.authMode, "auth", "check", "how authorization frames are answered")
	flag.BoolVar(&o.deny, "deny", false, "refuse inbound connections until told otherwise")
	flag.StringVar(&o.transport, "transport", "tcp", "tcp | quic | both")
	flag.StringVar(&o.identity, "identity", "", "private key file (libp2p protobuf); made when missing")
	flag.StringVar(&o.keyType, "keytype", "ed25519", "ed25519 | rsa: the kind of key made when there is no identity file")
	flag.DurationVar(&o.yamuxKeepAlive, "yamux-keepalive", 0, "go-yamux keep-alive interval (0: go-libp2p's default)")
	flag.DurationVar(&o.quicIdle, "quic-idle", 0, "QUIC idle timeout with our own keep-alive off (0: go-libp2p's defaults)")
	flag.BoolVar(&o.retry, "retry", false, "QUIC: validate every client address with a Retry first")
	flag.BoolVar(&o.reuseport, "reuseport", false, "QUIC: bind the UDP port with SO_REUSEPORT (restarts without a gap)")
	flag.IntVar(&o.echoInbound, "echo-inbound", 0, "resource manager limit of inbound echo streams (0: default)")
	flag.IntVar(&o.proxyStreams, "proxy-streams", 0, "resource manager limit of proxy streams per agent (0: default)")
	flag.Parse()

	out := newEmitter(os.Stdout)
	srv, err := newServer(o, out)
	if err != nil {
		fmt.Fprintf(os.Stderr, "gopeer: %v\n", err)
		os.Exit(1)
	}
	out.emit(map[string]any{"event": "listening", "addr": srv.addrs[0], "addrs": srv.addrs, "peerId": srv.host.ID().String()})

	done := make(chan struct{})
	go func() {
		serveCommands(srv, out, os.Stdin)
		close(done)
	}()
	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGINT, syscall.SIGTERM)
	select {
	case <-done:
	case <-sig:
	}
	stopped := make(chan struct{})
	go func() {
		srv.close()
		close(stopped)
	}()
	select {
	case <-stopped:
	case <-time.After(5 * time.Second):
	}
	out.emit(map[string]any{"event": "stopped"})
	os.Exit(0)
}
