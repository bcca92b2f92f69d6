#!/usr/bin/env node
// Local test network: one server peer on loopback.
//
//   node tools/testnet/main.mjs [--port N] [--host 127.0.0.1] [--key KEY]
//                               [--auth MODE] [--deny] [--transport tcp|quic|both]
//
// First stdout line: {"event":"listening","addr":"<multiaddr>/p2p/<id>",...}.
// Then events and command replies as JSON lines (see commands.mjs). Ends on
// {"cmd":"stop"}, at the end of stdin, or on SIGINT/SIGTERM.
import '../node/lib/polyfill.mjs'
import { parseArgs } from 'node:util'
import { TestServer } from './server.mjs'
import { serveCommands } from './commands.mjs'

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    host: { type: 'string', default: '127.0.0.1' },
    key: { type: 'string', default: 'demo-key' },
    auth: { type: 'string', default: 'check' },
    deny: { type: 'boolean', default: false },
    transport: { type: 'string', default: 'tcp' }
  }
})

const emit = obj => { process.stdout.write(JSON.stringify(obj) + '\n') }

const server = new TestServer({
  host: values.host,
  port: Number(values.port),
  apiKey: values.key,
  authMode: values.auth,
  deny: values.deny,
  transport: values.transport,
  emit
})

let stopped = false
async function stop (code) {
  if (stopped) return
  stopped = true
  await server.stop().catch(() => {})
  emit({ event: 'stopped' })
  process.exit(code)
}
process.on('SIGINT', () => { stop(0) })
process.on('SIGTERM', () => { stop(0) })

try {
  const { peerId, addrs } = await server.start()
  emit({ event: 'listening', addr: addrs[0], addrs, peerId })
} catch (err) {
  process.stderr.write(`testnet: ${err?.stack ?? err}\n`)
  process.exit(1)
}
await serveCommands(server, emit)
await stop(0)
