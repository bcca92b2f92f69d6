#!/usr/bin/env node
// Local test network: one server peer on loopback.
//
//   node tools/testnet/main.mjs [--port N] [--host 127.0.0.1] [--key KEY]
//                               [--auth MODE] [--deny] [--transport tcp|quic|both]
//                               [--identity PATH]
//
// --identity names a file holding the server's libp2p private key in the
// libp2p protobuf encoding: loaded when it exists, else a fresh Ed25519 key
// is made and written there. A server restarted with the same file and port
// comes back with the same peer ID and address.
//
// First stdout line: {"event":"listening","addr":"<multiaddr>/p2p/<id>",...}.
// Then events and command replies as JSON lines (see commands.mjs). Ends on
// {"cmd":"stop"}, at the end of stdin, or on SIGINT/SIGTERM.
import '../node/lib/polyfill.mjs'
import { parseArgs } from 'node:util'
import { TestServer } from './server.mjs'
import { serveCommands } from './commands.mjs'
import { generateKeyPair, privateKeyFromProtobuf, privateKeyToProtobuf } from './deps.mjs'
import { readFile, writeFile } from 'node:fs/promises'

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    host: { type: 'string', default: '127.0.0.1' },
    key: { type: 'string', default: 'demo-key' },
    auth: { type: 'string', default: 'check' },
    deny: { type: 'boolean', default: false },
    transport: { type: 'string', default: 'tcp' },
    identity: { type: 'string' }
  }
})

async function loadIdentity (path) {
  if (path == null) return undefined
  try {
    return privateKeyFromProtobuf(await readFile(path))
  } catch (err) {
    if (err?.code !== 'ENOENT') throw err
  }
  const key = await generateKeyPair('Ed25519')
  await writeFile(path, privateKeyToProtobuf(key), { mode: 0o600 })
  return key
}

const emit = obj => { process.stdout.write(JSON.stringify(obj) + '\n') }

let privateKey
try {
  privateKey = await loadIdentity(values.identity)
} catch (err) {
  process.stderr.write(`testnet: identity ${values.identity}: ${err?.message ?? err}\n`)
  process.exit(1)
}

const server = new TestServer({
  privateKey,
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
