// Echo traffic for the js test peers: a handler that sends every byte back,
// and a sender that pushes random data through a stream and checks that the
// echo matches (sha-256). Shared by the TCP and QUIC peers.
import { createHash, randomBytes } from 'node:crypto'

export const STREAM_CAP = 4096

// Waits until the stream may be written again (or fails if it closes).
export function drained (stream) {
  return new Promise((resolve, reject) => {
    const onDrain = () => { stream.removeEventListener('close', onClose); resolve() }
    const onClose = () => { stream.removeEventListener('drain', onDrain); reject(new Error('stream closed while waiting to write')) }
    stream.addEventListener('drain', onDrain, { once: true })
    stream.addEventListener('close', onClose, { once: true })
  })
}

export async function echoHandler (stream) {
  try {
    for await (const chunk of stream) {
      if (!stream.send(chunk)) await drained(stream)
    }
    await stream.close()
  } catch (err) {
    stream.abort(err)
  }
}

// Random data, sent in 64 KiB slices starting at per-stream offsets so that
// misordered or duplicated chunks change the digest.
const POOL = randomBytes(1 << 20)
const SLICE = 64 << 10

export async function echoOne (conn, protocol, index, bytes) {
  const stream = await conn.newStream(protocol, { maxOutboundStreams: STREAM_CAP })
  const sent = createHash('sha256')
  const got = createHash('sha256')
  let received = 0
  const reader = (async () => {
    for await (const chunk of stream) {
      const u8 = chunk.subarray()
      received += u8.length
      got.update(u8)
    }
  })()
  let off = (index * 4099) % (POOL.length - SLICE)
  for (let left = bytes; left > 0;) {
    const n = Math.min(left, SLICE)
    const piece = POOL.subarray(off, off + n)
    sent.update(piece)
    if (!stream.send(piece)) await drained(stream)
    left -= n
    off = (off + 65537) % (POOL.length - SLICE)
  }
  await stream.close()
  await reader
  if (received !== bytes) throw new Error(`stream ${index}: echoed ${received} of ${bytes} bytes`)
  if (sent.digest('hex') !== got.digest('hex')) throw new Error(`stream ${index}: echoed data differs`)
}
