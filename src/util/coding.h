// Fixed-width little-endian fields. Every byte format of the library (zip,
// tar, project packages, XMDX, XMD, typed streams) stores its integers this
// way, whatever the host's byte order, so they are read and written here only.
#ifndef TESSEL_SRC_UTIL_CODING_H
#define TESSEL_SRC_UTIL_CODING_H

#include <cstdint>
#include <cstring>
#include <vector>

namespace tessel {
namespace coding {

inline uint16_t DecodeFixed16(const void* ptr) {
  const uint8_t* p = static_cast<const uint8_t*>(ptr);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t DecodeFixed32(const void* ptr) {
  const uint8_t* p = static_cast<const uint8_t*>(ptr);
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t DecodeFixed64(const void* ptr) {
  const uint8_t* p = static_cast<const uint8_t*>(ptr);
  return static_cast<uint64_t>(DecodeFixed32(p)) | (static_cast<uint64_t>(DecodeFixed32(p + 4)) << 32);
}
inline double DecodeDouble(const void* ptr) {
  uint64_t bits = DecodeFixed64(ptr);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The encoders take the value as an unsigned of at least the field's width and
// store its low bits, so callers pass signed or wider values without a cast.
inline void EncodeFixed16(void* ptr, uint32_t v) {
  uint8_t* p = static_cast<uint8_t*>(ptr);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void EncodeFixed32(void* ptr, uint32_t v) {
  uint8_t* p = static_cast<uint8_t*>(ptr);
  EncodeFixed16(p, v);
  EncodeFixed16(p + 2, v >> 16);
}
inline void EncodeFixed64(void* ptr, uint64_t v) {
  uint8_t* p = static_cast<uint8_t*>(ptr);
  EncodeFixed32(p, static_cast<uint32_t>(v));
  EncodeFixed32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void EncodeDouble(void* ptr, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  EncodeFixed64(ptr, bits);
}

inline void PutFixed16(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[2];
  EncodeFixed16(b, v);
  out->insert(out->end(), b, b + 2);
}
inline void PutFixed32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  EncodeFixed32(b, v);
  out->insert(out->end(), b, b + 4);
}
inline void PutFixed64(std::vector<uint8_t>* out, uint64_t v) {
  uint8_t b[8];
  EncodeFixed64(b, v);
  out->insert(out->end(), b, b + 8);
}

}  // namespace coding
}  // namespace tessel

#endif
