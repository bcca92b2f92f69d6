#!/usr/bin/env node
// A stand-in agent in js, to check the test network by itself:
//   node tools/testnet/fake-agent.mjs <server multiaddr> <api key>
// Dials the server, answers "/authorization/0.0.1" the way the agent does
// (one frame, JSON body) and prints the status it got; answers every
// "/proxy/0.0.1" stream with a fixed HTTP response and closes it.
import '../node/lib/polyfill.mjs'
import { createLibp2p, tcp, tls, yamux, identify, ping, multiaddr } from './deps.mjs'
import { ByteReader, send, frame } from './bytes.mjs'

const [target, apiKey = 'demo-key'] = process.argv.slice(2)
const node = await createLibp2p({
  transports: [tcp()],
  connectionEncrypters: [tls()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping() },
  connectionGater: { denyDialMultiaddr: () => false }
})
await node.handle('/authorization/0.0.1', async stream => {
  await send(stream, frame(JSON.stringify({ api_key: apiKey, user_agent: '' })))
  const r = new ByteReader(stream)
  const head = await r.readExactly(4)
  const body = head == null ? null : await r.readExactly(head.readUInt32BE(0))
  console.log(JSON.stringify({ status: body == null ? null : body.toString(), state: r.state() }))
})
await node.handle('/proxy/0.0.1', async stream => {
  const r = new ByteReader(stream)
  const req = await r.readSome()
  const body = `got ${req.length} bytes`
  await send(stream, Buffer.from(`HTTP/1.1 200 OK\r\nContent-Length: ${body.length}\r\n\r\n${body}`))
  await stream.close()
})
await node.start()
await node.dial(multiaddr(target))
process.on('SIGINT', async () => { await node.stop(); process.exit(0) })
process.on('SIGTERM', async () => { await node.stop(); process.exit(0) })
