// The proxy network's server side, for tests and the demo: a js-libp2p peer
// that listens on loopback, asks every agent that connects for its API key
// over "/authorization/0.0.1", and opens streams to agents on command.
// Everything it sees is reported through `emit` as one JSON object.
import { createLibp2p, tcp, quic, tls, yamux, identify, ping } from './deps.mjs'
import { ByteReader, send, frame } from './bytes.mjs'

export const AUTH_PROTOCOL = '/authorization/0.0.1'
export const PROXY_PROTOCOL = '/proxy/0.0.1'

// How the server answers an authorization frame.
//   check   "1" for the accepted key, else "0"
//   refuse  always "0"
//   unknown a one-byte body that is neither "1" nor "0" ("2")
//   empty   a frame with an empty body
//   long    a two-byte body ("10")
//   close   closes the stream before answering
//   partial two bytes of the length, then closes
//   reset   resets the stream before answering
//   silent  never answers, keeps the stream open
//   none    never opens the authorization stream
export const AUTH_MODES = ['check', 'refuse', 'unknown', 'empty', 'long', 'close', 'partial', 'reset', 'silent', 'none']

// A frame longer than this is not an authorization message.
const MAX_AUTH_BODY = 64 * 1024

export class TestServer {
  constructor ({ privateKey, host = '127.0.0.1', port = 0, apiKey = 'demo-key', authMode = 'check', deny = false, transport = 'tcp', emit }) {
    if (!['tcp', 'quic', 'both'].includes(transport)) throw new Error(`unknown transport ${transport}`)
    this.transport = transport // tcp, quic (UDP quic-v1) or both
    if (!AUTH_MODES.includes(authMode)) throw new Error(`unknown auth mode ${authMode}`)
    this.privateKey = privateKey // undefined: a fresh identity
    this.host = host
    this.port = port
    this.apiKey = apiKey
    this.authMode = authMode
    this.deny = deny // refuse inbound connections while set
    this.emit = emit
    this.node = null
    this.streams = new Map() // stream handle -> { stream, reader }
    this.nextStream = 1
  }

  async start () {
    this.node = await createLibp2p({
      ...(this.privateKey != null ? { privateKey: this.privateKey } : {}),
      addresses: {
        listen: [
          ...(this.transport !== 'quic' ? [`/ip4/${this.host}/tcp/${this.port}`] : []),
          ...(this.transport !== 'tcp' ? [`/ip4/${this.host}/udp/${this.port}/quic-v1`] : [])
        ]
      },
      transports: [...(this.transport !== 'quic' ? [tcp()] : []), ...(this.transport !== 'tcp' ? [quic()] : [])],
      connectionEncrypters: [tls()],
      streamMuxers: [yamux()],
      services: { identify: identify(), ping: ping() },
      connectionGater: {
        denyInboundConnection: () => this.deny,
        // Loopback addresses are gated by default in js; tests live there.
        denyDialMultiaddr: () => false
      },
      connectionManager: {
        // Tests reconnect quickly from loopback: no per-host rate limit.
        allow: ['/ip4/127.0.0.0/ipcidr/8', '/ip6/::1/ipcidr/128'],
        inboundConnectionThreshold: 1000
      }
    })
    this.node.addEventListener('connection:open', evt => { this.onConnection(evt.detail) })
    this.node.addEventListener('connection:close', evt => {
      const c = evt.detail
      // How the agent left: goAway is the yamux GoAway code it sent (0:
      // normal; null: none came), closeError what ended the transport
      // (null: an orderly close).
      this.emit({
        event: 'disconnected',
        peer: c.remotePeer.toString(),
        remoteAddr: c.remoteAddr.toString(),
        goAway: c.muxer?.remoteGoAway ?? null,
        closeError: c.transportCloseError ?? null
      })
    })
    this.node.addEventListener('peer:identify', evt => {
      const r = evt.detail
      this.emit({ event: 'identify', peer: r.peerId.toString(), agentVersion: r.agentVersion ?? '', protocolVersion: r.protocolVersion ?? '', protocols: r.protocols ?? [] })
    })
    await this.node.start()
    const addrs = this.node.getMultiaddrs().map(a => a.toString())
    return { peerId: this.node.peerId.toString(), addrs }
  }

  async stop () {
    if (this.node != null) await this.node.stop()
  }

  connections (peer) {
    const all = this.node.getConnections().filter(c => c.status === 'open')
    return peer == null ? all : all.filter(c => c.remotePeer.toString() === peer)
  }

  onConnection (conn) {
    conn.maConn?.addEventListener('close', evt => {
      conn.transportCloseError = evt.error != null ? String(evt.error.message ?? evt.error) : null
    })
    this.emit({ event: 'connected', peer: conn.remotePeer.toString(), remoteAddr: conn.remoteAddr.toString(), direction: conn.direction })
    if (this.authMode === 'none') return
    this.authorize(conn).catch(err => {
      this.emit({ event: 'auth-error', peer: conn.remotePeer.toString(), error: String(err?.message ?? err) })
    })
  }

  // Opens the authorization stream, reads the agent's frame and answers it
  // as the current mode says.
  async authorize (conn) {
    const peer = conn.remotePeer.toString()
    const stream = await conn.newStream(AUTH_PROTOCOL)
    const reader = new ByteReader(stream)
    const head = await reader.readExactly(4)
    if (head == null) {
      this.emit({ event: 'auth-frame', peer, error: 'stream ended before the length', received: reader.buf.toString('hex') })
      return
    }
    const n = head.readUInt32BE(0)
    if (n > MAX_AUTH_BODY) {
      this.emit({ event: 'auth-frame', peer, error: `frame too long: ${n}`, frame: head.toString('hex') })
      stream.abort(new Error('frame too long'))
      return
    }
    const body = await reader.readExactly(n)
    if (body == null) {
      this.emit({ event: 'auth-frame', peer, error: 'stream ended inside the body', frame: Buffer.concat([head, reader.buf]).toString('hex') })
      return
    }
    const msg = { event: 'auth-frame', peer, frame: Buffer.concat([head, body]).toString('hex'), body: body.toString('latin1') }
    let parsed = null
    try { parsed = JSON.parse(body.toString('utf8')) } catch { msg.error = 'body is not JSON' }
    if (parsed != null) {
      msg.apiKey = parsed.api_key
      msg.userAgent = parsed.user_agent
    }
    // Anything the agent writes after its frame is a fault: report it.
    msg.extra = reader.buf.toString('hex')
    this.emit(msg)
    await this.answer(peer, stream, parsed)
  }

  async answer (peer, stream, parsed) {
    const mode = this.authMode
    let status = null
    switch (mode) {
      case 'check':
        status = parsed != null && parsed.api_key === this.apiKey ? '1' : '0'
        await send(stream, frame(status))
        break
      case 'refuse': status = '0'; await send(stream, frame(status)); break
      case 'unknown': status = '2'; await send(stream, frame(status)); break
      case 'empty': status = ''; await send(stream, frame(status)); break
      case 'long': status = '10'; await send(stream, frame(status)); break
      case 'partial': await send(stream, Buffer.from([0, 0])); break
      case 'reset': stream.abort(new Error('reset by test server')); break
      case 'silent': break
      case 'close': break
    }
    this.emit({ event: 'answered', peer, mode, status })
    if (mode === 'silent' || mode === 'reset') return
    // Our side is done; the agent leaves its side open by design.
    await stream.close().catch(() => {})
  }

  // Opens a stream to an agent; returns its handle.
  async open (protocol, peer) {
    const conns = this.connections(peer)
    if (conns.length === 0) throw new Error('no agent connected')
    const conn = conns[conns.length - 1]
    // Load tests keep hundreds open at once (js allows 64 by default).
    const stream = await conn.newStream(protocol, { maxOutboundStreams: 4096 })
    const handle = this.nextStream++
    this.streams.set(handle, { stream, reader: new ByteReader(stream) })
    return handle
  }

  get (handle) {
    const s = this.streams.get(handle)
    if (s == null) throw new Error(`unknown stream ${handle}`)
    return s
  }

  async write (handle, bytes) { await send(this.get(handle).stream, bytes) }

  async closeWrite (handle) { await this.get(handle).stream.close() }

  reset (handle) {
    this.get(handle).stream.abort(new Error('reset by test server'))
    this.streams.delete(handle)
  }

  // Reads until the stream ends, `limit` bytes arrived or `timeoutMs`
  // passed (all = true), or returns what one read brings (all = false).
  // closed: "eof", "reset", "limit", "timeout" or "open".
  async read (handle, { all = true, limit = 16 << 20, timeoutMs = 10000 } = {}) {
    const { reader } = this.get(handle)
    const deadline = Date.now() + timeoutMs
    const data = all ? await reader.readAll(limit, deadline) : await reader.readSome(deadline)
    let closed = reader.state()
    if (closed === 'open' && reader.timedOut) closed = 'timeout'
    else if (closed === 'open' && all && data.length >= limit) closed = 'limit'
    const out = { data, closed }
    if (reader.error != null) out.error = String(reader.error.message ?? reader.error)
    if (closed === 'eof' || closed === 'reset') this.streams.delete(handle)
    return out
  }

  async hangup (peer) {
    const conns = this.connections(peer)
    await Promise.all(conns.map(c => c.close().catch(() => c.abort(new Error('hangup')))))
    return conns.length
  }
}
