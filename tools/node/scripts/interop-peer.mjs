// A js-libp2p peer (TCP + TLS + yamux, identify, ping) that our C++ tests
// and benchmarks drive over stdin/stdout, one JSON object per line.
//
//   node interop-peer.mjs [--key ed25519|rsa] [--listen <multiaddr>]
//
// On start it prints {"event":"ready","peerId":...,"addrs":[...]}. Each
// command line {"id":n,"cmd":...} is answered by a line {"id":n,...}; an
// answer with "error" set means the command failed. Commands:
//   echo {protocol, streams, bytes}  open `streams` streams on the first
//        connection, send `bytes` bytes on each, close the write side and
//        check that the echo matches (sha-256); answers {ms, bytes}
//   identify                        what identify told us about the first
//                                   connection's peer (the exchange js runs
//                                   on every new connection)
//   ping                            ping the first connection's peer
//   dial {addr}                     dial another peer (js-to-js benchmarks)
//   hangup                          close every connection
//   stop                            stop the node, answer, then exit
// Unsolicited events: {"event":"disconnect","peerId":...}.
import '../lib/polyfill.mjs'

import { serveCommands } from '../lib/commands.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { tls } from '@libp2p/tls'
import { yamux } from '@libp2p/yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'
import { STREAM_CAP, echoHandler, echoOne } from '../lib/echo.mjs'

const ECHO = '/peerexit/test/echo/1.0.0'

function arg (name, fallback) {
  const i = process.argv.indexOf(name)
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback
}

function out (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

const hex = (u8) => Buffer.from(u8).toString('hex')

const keyType = arg('--key', 'ed25519')
const privateKey = keyType === 'rsa' ? await generateKeyPair('RSA', 2048) : await generateKeyPair('Ed25519')

const node = await createLibp2p({
  privateKey,
  addresses: { listen: [arg('--listen', '/ip4/127.0.0.1/tcp/0')] },
  transports: [tcp()],
  connectionEncrypters: [tls()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping() },
  // Tests connect many times a second from loopback.
  connectionManager: { allow: ['/ip4/127.0.0.0/ipcidr/8', '/ip6/::1/ipcidr/128'] }
})

await node.handle(ECHO, echoHandler, { maxInboundStreams: STREAM_CAP, maxOutboundStreams: STREAM_CAP })

function firstConnection () {
  const conns = node.getConnections()
  if (conns.length === 0) throw new Error('no connection')
  return conns[0]
}

const commands = {
  async echo ({ protocol = ECHO, streams = 1, bytes = 1 << 20 }) {
    const conn = firstConnection()
    const start = performance.now()
    const jobs = []
    for (let i = 0; i < streams; i++) jobs.push(echoOne(conn, protocol, i, bytes))
    await Promise.all(jobs)
    return { ms: performance.now() - start, bytes: bytes * streams }
  },
  async identify () {
    const peer = firstConnection().remotePeer.toString()
    const r = identified.get(peer) ?? await new Promise((resolve) => waiting.set(peer, resolve))
    return {
      peerId: r.peerId.toString(),
      protocolVersion: r.protocolVersion,
      agentVersion: r.agentVersion,
      publicKey: r.publicKey ? hex(r.publicKey) : '',
      protocols: r.protocols,
      listenAddrs: r.listenAddrs.map(a => a.toString()),
      observedAddr: r.observedAddr ? r.observedAddr.toString() : '',
      signedPeerRecord: r.signedPeerRecord != null
    }
  },
  async ping () {
    return { rtt: await node.services.ping.ping(firstConnection().remotePeer) }
  },
  async dial ({ addr }) {
    const conn = await node.dial(multiaddr(addr))
    return { peerId: conn.remotePeer.toString() }
  },
  async hangup () {
    await Promise.all(node.getConnections().map(c => c.close()))
    return {}
  },
  async stop () {
    await node.stop()
    return {}
  }
}

// Results of the identify exchanges js starts on each new connection.
const identified = new Map()
const waiting = new Map()
node.addEventListener('peer:identify', (evt) => {
  const peer = evt.detail.peerId.toString()
  identified.set(peer, evt.detail)
  waiting.get(peer)?.(evt.detail)
  waiting.delete(peer)
})
node.addEventListener('peer:disconnect', (evt) => out({ event: 'disconnect', peerId: evt.detail.toString() }))

out({ event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })

await serveCommands(commands, out, { exitOnStop: true })
// stdin closed: the driver is gone.
await node.stop()
process.exit(0)
