#pragma once
// The agent's identity: a fresh RSA key at every start, never stored.
#include "p2p/crypto/keys.hpp"
#include "util/result.hpp"

namespace peerexit::cmd {

// RSA-2048 with two primes from the system's secure random source, passed
// through its PKCS #1 DER form into a libp2p private key. Blocking for tens
// to hundreds of milliseconds: call it before the network starts or off
// the network thread.
Result<crypto::PrivateKey> generatePrivKey();

}  // namespace peerexit::cmd
