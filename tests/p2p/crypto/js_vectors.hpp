#pragma once
// Fixed keys with their signature and peer IDs as js-libp2p computed them.
#include "p2p/crypto/keys.hpp"

namespace peerexit::crypto::testing {

struct JsVector {
  KeyType type;
  const char* private_pb;
  const char* public_pb;
  const char* signature;
  const char* id;
  const char* cid;
};

inline const JsVector kJsVectors[] = {
#include "js_vectors.inc"
};

}  // namespace peerexit::crypto::testing
