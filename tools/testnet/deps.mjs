// The js-libp2p packages live in tools/node/node_modules (pinned by its
// lock file), which is not on this folder's resolution path: load them by
// their package entry points.
import '../node/lib/polyfill.mjs'
import { readFile } from 'node:fs/promises'

const root = new URL('../node/node_modules/', import.meta.url)

async function load (name, subpath = '.') {
  const pkg = JSON.parse(await readFile(new URL(`${name}/package.json`, root), 'utf8'))
  const exp = pkg.exports?.[subpath] ?? pkg.main
  const entry = typeof exp === 'string' ? exp : (exp.import ?? exp.default)
  return import(new URL(`${name}/${entry}`, root).href)
}

export const { createLibp2p } = await load('libp2p')
export const { tcp } = await load('@libp2p/tcp')
export const { quic } = await load('@chainsafe/libp2p-quic')
export const { tls } = await load('@libp2p/tls')
export const { yamux } = await load('@libp2p/yamux')
export const { identify } = await load('@libp2p/identify')
export const { ping } = await load('@libp2p/ping')
export const { multiaddr } = await load('@multiformats/multiaddr')
export const { generateKeyPair, privateKeyFromProtobuf, privateKeyToProtobuf } = await load('@libp2p/crypto', './keys')
