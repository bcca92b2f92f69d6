// Cross-checks for the C++ key and peer ID code, using js-libp2p's own
// implementation. Prints one JSON object per call on stdout.
//
//   node peerid.mjs <hex PublicKey protobuf>
//       -> {"id": "<base58>", "cid": "<base32 CIDv1>"}
//   node peerid.mjs verify <hex PublicKey protobuf> <hex message> <hex signature>
//       -> {"ok": true|false}
//   node peerid.mjs sign <hex PrivateKey protobuf> <hex message>
//       -> {"public": "<hex>", "signature": "<hex>", "id": "<base58>"}
//   node peerid.mjs generate <RSA|Ed25519|secp256k1|ECDSA> <hex message>
//       -> {"private": "<hex>", "public": "<hex>", "signature": "<hex>", "id": ..., "cid": ...}
//   node peerid.mjs batch < lines
//       -> one JSON line per input line, each line holding the arguments of
//          one of the calls above separated by spaces (saves Node start-ups)
//
// Anything that fails prints {"error": "..."} and exits with status 1.

// libp2p 3.x expects Promise.withResolvers, which Node 20 lacks.
await import('../lib/polyfill.mjs')

const { generateKeyPair, privateKeyFromProtobuf, privateKeyToProtobuf, publicKeyFromProtobuf, publicKeyToProtobuf } =
  await import('@libp2p/crypto/keys')
const { peerIdFromPublicKey } = await import('@libp2p/peer-id')

const fromHex = (s) => Uint8Array.from(Buffer.from(s, 'hex'))
const toHex = (b) => Buffer.from(b).toString('hex')

// js-libp2p derives no peer IDs from ECDSA keys; those get null.
function ids (publicKey) {
  let peer
  try {
    peer = peerIdFromPublicKey(publicKey)
  } catch {
    return { id: null, cid: null }
  }
  return { id: peer.toString(), cid: peer.toCID().toString() }
}

async function main (args) {
  switch (args[0]) {
    case 'verify': {
      const key = publicKeyFromProtobuf(fromHex(args[1]))
      return { ok: await key.verify(fromHex(args[2]), fromHex(args[3])) }
    }
    case 'sign': {
      const key = privateKeyFromProtobuf(fromHex(args[1]))
      const signature = await key.sign(fromHex(args[2]))
      return { public: toHex(publicKeyToProtobuf(key.publicKey)), signature: toHex(signature), ...ids(key.publicKey) }
    }
    case 'generate': {
      const key = await generateKeyPair(args[1])
      const signature = await key.sign(fromHex(args[2]))
      return {
        private: toHex(privateKeyToProtobuf(key)),
        public: toHex(publicKeyToProtobuf(key.publicKey)),
        signature: toHex(signature),
        ...ids(key.publicKey)
      }
    }
    default:
      return ids(publicKeyFromProtobuf(fromHex(args[0])))
  }
}

async function answer (args) {
  try {
    process.stdout.write(JSON.stringify(await main(args)) + '\n')
  } catch (err) {
    process.stdout.write(JSON.stringify({ error: String(err?.message ?? err) }) + '\n')
    process.exitCode = 1
  }
}

if (process.argv[2] === 'batch') {
  const { readFileSync } = await import('node:fs')
  for (const line of readFileSync(0, 'utf8').split('\n')) {
    if (line.trim() !== '') await answer(line.trim().split(/\s+/))
  }
} else {
  await answer(process.argv.slice(2))
}
