// A js-libp2p peer listening on QUIC (@chainsafe/libp2p-quic) with identify
// and ping, for our QUIC transport's tests and benchmarks. Driven over
// stdin/stdout, one JSON object per line.
//
//   node quic-peer.mjs [--key ed25519|rsa] [--listen <multiaddr>]
//
// On start it prints {"event":"ready","peerId":...,"addrs":[...]}. Each
// command {"id":n,"cmd":...} is answered by {"id":n,...}, with "error" set
// when it failed. Commands:
//   push {protocol, streams, bytes}  open `streams` streams to the first
//        connection's peer, write `bytes` random bytes on each and check that
//        the same bytes come back before the peer ends its side; answers
//        {ms, received} (bytes echoed on all streams)
//   open {protocol}                  open a stream and leave it open;
//                                    answers {} once negotiated
//   identify                         what identify reported about the peer
//   ping                             ping the first connection's peer
//   dial {addr}                      dial another peer (js-to-js baseline)
//   hangup                           close every connection
//   stop                             stop the node, answer, then exit
// The peer answers "/peerexit/test/push/1.0.0" itself: it writes back every
// byte it reads (an echo), then ends its side.
// Events: {"event":"connect"|"disconnect","peerId":...}.
import '../lib/polyfill.mjs'

import { serveCommands } from '../lib/commands.mjs'
import { STREAM_CAP, echoHandler, echoOne } from '../lib/echo.mjs'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'

const PUSH = '/peerexit/test/push/1.0.0'

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name)
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback
}
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')

const privateKey = arg('--key', 'ed25519') === 'rsa' ? await generateKeyPair('RSA', 2048) : await generateKeyPair('Ed25519')
const node = await createLibp2p({
  privateKey,
  addresses: { listen: [arg('--listen', '/ip4/127.0.0.1/udp/0/quic-v1')] },
  transports: [quic()],
  services: { identify: identify(), ping: ping() },
  connectionManager: { allow: ['/ip4/127.0.0.0/ipcidr/8', '/ip6/::1/ipcidr/128'] }
})

await node.handle(PUSH, echoHandler, { maxInboundStreams: STREAM_CAP, maxOutboundStreams: STREAM_CAP })

function firstConnection () {
  const conns = node.getConnections()
  if (conns.length === 0) throw new Error('no connection')
  return conns[0]
}

const identified = new Map()
const waiting = new Map()
const held = []

const commands = {
  async push ({ protocol = PUSH, streams = 1, bytes = 1 << 20 }) {
    const conn = firstConnection()
    const start = performance.now()
    await Promise.all(Array.from({ length: streams }, (_, i) => echoOne(conn, protocol, i, bytes)))
    return { ms: performance.now() - start, received: bytes * streams }
  },
  async open ({ protocol }) {
    held.push(await firstConnection().newStream(protocol, { maxOutboundStreams: STREAM_CAP }))
    return {}
  },
  async identify () {
    const peer = firstConnection().remotePeer.toString()
    const r = identified.get(peer) ?? await new Promise((resolve) => waiting.set(peer, resolve))
    return {
      peerId: r.peerId.toString(),
      protocolVersion: r.protocolVersion,
      agentVersion: r.agentVersion,
      publicKey: r.publicKey ? Buffer.from(r.publicKey).toString('hex') : '',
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

node.addEventListener('peer:identify', (evt) => {
  const peer = evt.detail.peerId.toString()
  identified.set(peer, evt.detail)
  waiting.get(peer)?.(evt.detail)
  waiting.delete(peer)
})
node.addEventListener('peer:connect', (evt) => out({ event: 'connect', peerId: evt.detail.toString() }))
node.addEventListener('peer:disconnect', (evt) => out({ event: 'disconnect', peerId: evt.detail.toString() }))

out({ event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })

await serveCommands(commands, out, { exitOnStop: true })
await node.stop()
process.exit(0)
