// Byte helpers shared by the server and the command protocol.

// Pulls bytes from a libp2p stream on demand. One reader per stream: the
// stream has a single async iterator.
export class ByteReader {
  constructor (stream) {
    this.it = stream[Symbol.asyncIterator]()
    // Unread bytes are store[start, end); appends grow the store by
    // doubling, so reading n bytes costs O(n), not O(n^2) copying.
    this.store = Buffer.alloc(0)
    this.start = 0
    this.end = 0
    this.ended = false // the remote end closed cleanly
    this.error = null // the stream failed (reset, aborted)
    this.pending = null // a pull still under way
    this.timedOut = false
  }

  // Waits for more data until `deadline` (ms since the epoch); false once
  // nothing more will come or the deadline passed (this.timedOut). A pull
  // cut short by the deadline is kept and taken up by the next call, so no
  // bytes are lost.
  async fill (deadline = Infinity) {
    if (this.ended || this.error != null) return false
    this.timedOut = false
    if (this.pending == null) this.pending = this.it.next()
    let timer
    const expired = Symbol('expired')
    const race = [this.pending]
    if (deadline !== Infinity) {
      race.push(new Promise(resolve => { timer = setTimeout(() => resolve(expired), Math.max(0, deadline - Date.now())) }))
    }
    let res
    try {
      res = await Promise.race(race)
    } catch (err) {
      this.pending = null
      this.error = err
      return false
    } finally {
      clearTimeout(timer)
    }
    if (res === expired) { this.timedOut = true; return false }
    this.pending = null
    if (res.done) { this.ended = true; return false }
    const value = res.value
    const chunk = value instanceof Uint8Array ? value : value.subarray()
    this.append(chunk)
    return true
  }

  get buf () { return this.store.subarray(this.start, this.end) }
  set buf (b) {
    this.store = b
    this.start = 0
    this.end = b.length
  }

  append (chunk) {
    const n = chunk.byteLength
    if (this.end + n > this.store.length) {
      const live = this.end - this.start
      const grown = Buffer.allocUnsafe(Math.max(2 * (live + n), 64 << 10))
      this.store.copy(grown, 0, this.start, this.end)
      this.store = grown
      this.start = 0
      this.end = live
    }
    this.store.set(chunk, this.end)
    this.end += n
  }

  // Exactly n bytes, or null when the stream ended first (what did arrive
  // stays in this.buf).
  async readExactly (n, deadline = Infinity) {
    while (this.buf.length < n) {
      if (!await this.fill(deadline)) return null
    }
    const out = this.buf.subarray(0, n)
    this.buf = this.buf.subarray(n)
    return out
  }

  // What one pull brings (or what is buffered already).
  async readSome (deadline = Infinity) {
    if (this.buf.length === 0) await this.fill(deadline)
    return this.take(this.buf.length)
  }

  // Everything until the stream ends or the deadline passes, at most
  // `limit` bytes.
  async readAll (limit, deadline = Infinity) {
    while (this.buf.length < limit) {
      if (!await this.fill(deadline)) break
    }
    return this.take(limit)
  }

  take (n) {
    const out = this.buf.subarray(0, Math.min(n, this.buf.length))
    this.buf = this.buf.subarray(out.length)
    return out
  }

  // "eof" | "reset" (with the error text) | "open".
  state () {
    if (this.error != null) return 'reset'
    if (this.ended) return 'eof'
    return 'open'
  }
}

// Writes and waits for the transport to take the bytes.
export async function send (stream, bytes) {
  if (!stream.send(bytes)) await stream.onDrain()
}

// One authorization frame: 4-byte big-endian length, then the body.
export function frame (body) {
  const b = Buffer.from(body)
  const head = Buffer.alloc(4)
  head.writeUInt32BE(b.length, 0)
  return Buffer.concat([head, b])
}
