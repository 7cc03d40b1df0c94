/*
 * Builds a block from the caller's bytes, with copy and stored length clamped to kBlockSize.
 */
#include "runtime/core/msg_node.h"

#include <cstring>

CMsgNode::CMsgNode(uint16_t len, const void* bytes) {
  const size_t n = len < kBlockSize ? len : kBlockSize;
  if (bytes != nullptr && n > 0) std::memcpy(block, bytes, n);
  length = len < kBlockSize ? len : static_cast<uint16_t>(kBlockSize);
}
