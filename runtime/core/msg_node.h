// One request block with its length: the unit every queue of the driver carries.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr size_t kBlockSize = 600;      // room of a request block
inline constexpr size_t kUserDataOffset = 80;  // user data follows the fixed fields
inline constexpr size_t kUserDataSize = kBlockSize - kUserDataOffset;

class CMsgNode {
 public:
  CMsgNode() = default;
  // Copies `length` bytes (never more than the block holds); the rest of the block stays zero.
  CMsgNode(uint16_t length, const void* bytes);
  CMsgNode(const CMsgNode&) = default;
  CMsgNode& operator=(const CMsgNode&) = default;
  virtual ~CMsgNode() = default;

  // The request kind of the block (see scp/core/request_block.h); reads block and length only.
  uint8_t Classify() const;

  uint8_t block[kBlockSize] = {};
  uint16_t length = 0;
  CMsgNode* next = nullptr;
};
