// The command protocol on stdin: one JSON object per line, each answered
// by one JSON line {"reply": <cmd>, "id": <id>, ...} ("error" on failure).
// Events of the server are separate lines with an "event" key.
//
//   {"cmd":"proxy","id":1,"request":"<base64>","readAll":true,
//    "closeWrite":false,"limit":N,"timeoutMs":N,"peer":"<id>"}
//       opens "/proxy/0.0.1" to the agent, writes the bytes, reads until
//       the agent closes or resets the stream (or limit / timeout);
//       reply: {"response":"<base64>","closed":"eof|reset|limit|timeout|open"}
//   {"cmd":"open","protocol":"/proxy/0.0.1"}      reply: {"stream":<handle>}
//   {"cmd":"write","stream":H,"data":"<base64>"}
//   {"cmd":"closeWrite","stream":H}
//   {"cmd":"read","stream":H,"all":false,"limit":N,"timeoutMs":N}
//       reply: {"data":"<base64>","closed":...}
//   {"cmd":"reset","stream":H}
//   {"cmd":"drain","stream":H,"timeoutMs":N}
//       reads until the stream ends (or timeout) without keeping the bytes;
//       the handle stays usable after the end (for writes);
//       reply: {"received":N,"sha256":"<hex>","closed":...}
//   {"cmd":"auth","mode":"<mode>","apiKey":"<key>"}  changes later answers
//   {"cmd":"deny","deny":true|false}   refuse / accept inbound connections
//   {"cmd":"hangup","peer":"<id>"}     closes connections (all without peer)
//   {"cmd":"connections"}              reply: {"peers":[...]}
//   {"cmd":"stop"}                     stops the peer and exits
//   {"cmd":"tunnel","request":"<base64>","replyLength":57,"bytes":N,
//    "timeoutMs":N}
//       opens "/proxy/0.0.1", writes the request, reads replyLength bytes,
//       then sends N random bytes while reading N bytes back (an echoing
//       target), and closes; reply: {"reply":"<base64>","received":N,
//       "same":true|false,"closed":...} (same: the bytes came back intact)
import { createHash, randomBytes } from 'node:crypto'
import { createInterface } from 'node:readline'
import { AUTH_MODES, PROXY_PROTOCOL } from './server.mjs'
import { send } from './bytes.mjs'

const b64 = s => Buffer.from(s ?? '', 'base64')

const handlers = {
  async proxy (server, c) {
    const handle = await server.open(c.protocol ?? PROXY_PROTOCOL, c.peer)
    await server.write(handle, b64(c.request))
    if (c.closeWrite) await server.closeWrite(handle)
    const r = await server.read(handle, { all: c.readAll !== false, limit: c.limit, timeoutMs: c.timeoutMs })
    return { stream: handle, response: r.data.toString('base64'), closed: r.closed, ...(r.error != null ? { streamError: r.error } : {}) }
  },
  async open (server, c) {
    return { stream: await server.open(c.protocol ?? PROXY_PROTOCOL, c.peer) }
  },
  async write (server, c) {
    await server.write(c.stream, b64(c.data))
    return {}
  },
  async closeWrite (server, c) {
    await server.closeWrite(c.stream)
    return {}
  },
  async read (server, c) {
    const r = await server.read(c.stream, { all: c.all === true, limit: c.limit, timeoutMs: c.timeoutMs })
    return { data: r.data.toString('base64'), closed: r.closed, ...(r.error != null ? { streamError: r.error } : {}) }
  },
  async reset (server, c) {
    server.reset(c.stream)
    return {}
  },
  async drain (server, c) {
    const { reader } = server.get(c.stream)
    const deadline = Date.now() + (c.timeoutMs ?? 60000)
    const hash = createHash('sha256')
    let received = 0
    for (;;) {
      const data = await reader.readSome(deadline)
      if (data.length === 0) break
      hash.update(data)
      received += data.length
    }
    const closed = reader.timedOut ? 'timeout' : reader.state()
    // After the agent's end the server may still write: the handle stays.
    if (closed === 'reset') server.streams.delete(c.stream)
    return { received, sha256: hash.digest('hex'), closed, ...(reader.error != null ? { streamError: String(reader.error.message ?? reader.error) } : {}) }
  },
  async auth (server, c) {
    if (c.mode != null) {
      if (!AUTH_MODES.includes(c.mode)) throw new Error(`unknown auth mode ${c.mode}`)
      server.authMode = c.mode
    }
    if (c.apiKey != null) server.apiKey = c.apiKey
    return { mode: server.authMode }
  },
  async deny (server, c) {
    server.deny = c.deny !== false
    return { deny: server.deny }
  },
  async hangup (server, c) {
    return { closed: await server.hangup(c.peer) }
  },
  async connections (server) {
    return { peers: server.connections().map(x => x.remotePeer.toString()) }
  },
  async stop (server) {
    return {}
  },
  async tunnel (server, c) {
    const handle = await server.open(c.protocol ?? PROXY_PROTOCOL, c.peer)
    const { stream, reader } = server.get(handle)
    await server.write(handle, b64(c.request))
    const deadline = Date.now() + (c.timeoutMs ?? 30000)
    const head = await reader.readExactly(c.replyLength ?? 57, deadline)
    if (head == null) {
      return { reply: reader.buf.toString('base64'), received: 0, same: false, closed: reader.timedOut ? 'timeout' : reader.state() }
    }
    const total = c.bytes ?? 0
    const sent = createHash('sha256')
    const got = createHash('sha256')
    const writing = (async () => {
      for (let left = total; left > 0;) {
        const chunk = randomBytes(Math.min(left, 64 << 10))
        sent.update(chunk)
        await send(stream, chunk)
        left -= chunk.length
      }
    })()
    let received = 0
    while (received < total) {
      const data = await reader.readSome(deadline)
      if (data.length === 0) break
      got.update(data)
      received += data.length
    }
    await writing.catch(() => {})
    const closed = reader.timedOut ? 'timeout' : reader.state()
    const same = received === total && sent.digest('hex') === got.digest('hex')
    await stream.close().catch(() => {})
    server.streams.delete(handle)
    return { reply: Buffer.from(head).toString('base64'), received, same, closed }
  }
}

// Runs commands until "stop" or the end of stdin; resolves then. Commands
// run concurrently (a proxy read may wait while others go on).
export function serveCommands (server, emit) {
  return new Promise(resolve => {
    const rl = createInterface({ input: process.stdin, terminal: false })
    let stopping = false
    const finish = () => { if (!stopping) { stopping = true; rl.close(); resolve() } }
    rl.on('line', line => {
      if (line.trim() === '') return
      let c
      try { c = JSON.parse(line) } catch { emit({ reply: null, error: 'not JSON' }); return }
      const h = handlers[c.cmd]
      if (h == null) { emit({ reply: c.cmd ?? null, id: c.id, error: `unknown command ${c.cmd}` }); return }
      h(server, c).then(
        r => {
          emit({ reply: c.cmd, id: c.id, ...r })
          if (c.cmd === 'stop') finish()
        },
        err => emit({ reply: c.cmd, id: c.id, error: String(err?.message ?? err) })
      )
    })
    rl.on('close', finish)
  })
}
