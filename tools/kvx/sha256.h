// sha256.h - SHA-256 of byte strings, for kvx packets (the digest ffprobe
// prints as data_hash). Plain code, no state shared between objects.
#ifndef KVX_TOOL_SHA256_H
#define KVX_TOOL_SHA256_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvxtool {

class Sha256 {
 public:
  Sha256();
  void update(const void* data, size_t length);
  // The digest as 64 lower-case hex digits; the object is spent afterwards.
  std::string hex();

 private:
  void block(const uint8_t* p);
  uint32_t h_[8];
  uint8_t buffer_[64];
  size_t used_ = 0;      // bytes in buffer_
  uint64_t length_ = 0;  // bytes hashed so far
};

std::string Sha256Hex(const void* data, size_t length);

}  // namespace kvxtool

#endif  // KVX_TOOL_SHA256_H
