// The js-libp2p yamux muxer on a plain TCP socket (no TLS, no multistream),
// as the far end of our yamux interop test. It listens on 127.0.0.1, prints
// {"port":n}, and for the one connection it gets:
//   - echoes every stream we open, then closes its write side;
//   - opens one stream itself, sends "hello from js", closes its write side
//     and prints {"reply":"..."} with what we answered.
// It exits when the connection ends, or after 60 s whatever happens.
const root = new URL('../../../tools/node/', import.meta.url)
await import(new URL('lib/polyfill.mjs', root))
const { createServer } = await import('node:net')
const { yamux } = await import(new URL('node_modules/@libp2p/yamux/dist/src/index.js', root))
const { toMultiaddrConnection } = await import(new URL('node_modules/@libp2p/tcp/dist/src/socket-to-conn.js', root))
const { logger } = await import(new URL('node_modules/@libp2p/logger/dist/src/index.js', root))

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
setTimeout(() => process.exit(2), 60_000).unref()

const drained = (stream) => new Promise((resolve, reject) => {
  const onDrain = () => { stream.removeEventListener('close', onClose); resolve() }
  const onClose = () => { stream.removeEventListener('drain', onDrain); reject(new Error('closed')) }
  stream.addEventListener('drain', onDrain, { once: true })
  stream.addEventListener('close', onClose, { once: true })
})

async function echo (stream) {
  try {
    for await (const chunk of stream) {
      if (!stream.send(chunk)) await drained(stream)
    }
    await stream.close()
  } catch (err) {
    out({ error: String(err) })
  }
}

async function greet (muxer) {
  try {
    const stream = await muxer.createStream()
    const reading = (async () => {
      let reply = ''
      for await (const chunk of stream) reply += new TextDecoder().decode(chunk.subarray())
      return reply
    })()
    stream.send(new TextEncoder().encode('hello from js'))
    await stream.close()
    out({ reply: await reading })
  } catch (err) {
    out({ error: String(err) })
  }
}

const server = createServer((socket) => {
  const maConn = toMultiaddrConnection({ socket, direction: 'inbound', log: logger('yamux-interop') })
  const muxer = yamux()().createStreamMuxer(maConn)
  muxer.addEventListener('stream', (evt) => { echo(evt.detail) })
  socket.once('close', () => process.exit(0))
  greet(muxer)
})
server.listen(0, '127.0.0.1', () => out({ port: server.address().port }))
