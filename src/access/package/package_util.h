// Helpers shared by the packages: little-endian fields, exact stream reads
// and writes, the tar header layout and the package-key scrambling.
#ifndef TESSEL_ACCESS_PACKAGE_PACKAGE_UTIL_H
#define TESSEL_ACCESS_PACKAGE_PACKAGE_UTIL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessel/access/package/tar_package.h"
#include "tessel/access/stream/streams.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace access {

inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutLE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  PutLE16(p, v);
  PutLE16(p + 2, v >> 16);
}
inline void AppendLE16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void AppendLE32(std::vector<uint8_t>& out, uint32_t v) {
  AppendLE16(out, v);
  AppendLE16(out, v >> 16);
}

// Reads exactly size bytes at offset; false when the stream has fewer.
bool ReadExact(IRandomReadStream* s, uint64_t offset, void* buf, size_t size);
// Writes all bytes or throws tessel::Exception with the system's text.
void WriteAll(IRandomWriteStream* out, const void* data, size_t size);
// Copies length bytes of an entry stream to out, scrambled with key when
// given; throws when the stream holds fewer bytes. chunk is scratch space.
void CopyEntryData(IRandomReadStream* s, uint64_t length, IRandomWriteStream* out,
                   const std::vector<uint8_t>* key, const wchar_t* name, std::vector<uint8_t>* chunk);

// The 136-byte header, field by field.
void EncodeTarHeader(const TARFILEHEADER& h, uint8_t* out);
void DecodeTarHeader(const uint8_t* in, TARFILEHEADER* h);
CString TarHeaderTag(const TARFILEHEADER& h);

// The scrambling key stream of a password: the low byte of each UTF-16 unit
// and a final 0 (empty for an empty password, which disables scrambling).
std::vector<uint8_t> PackageKeyBytes(const CString& password);
// XOR with the key stream as if buf began at position start of the run.
void ScrambleBytes(uint8_t* buf, size_t len, const std::vector<uint8_t>& key, uint64_t start);

// A line to the code log ("CodeLog\Log").
void LogPackage(const CString& text);

}  // namespace access
}  // namespace tessel

#endif
