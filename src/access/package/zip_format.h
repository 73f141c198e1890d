// Pieces of the PKWARE zip format that the writer and the reader share.
#ifndef TESSEL_SRC_ACCESS_PACKAGE_ZIP_FORMAT_H
#define TESSEL_SRC_ACCESS_PACKAGE_ZIP_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace tessel {
namespace access {
namespace zipfmt {

const size_t kChunk = 64 * 1024;
const uint64_t kMax32 = 0xFFFFFFFFull;
const uint16_t kFlagUtf8Name = 0x0800;  // the language-encoding flag
const uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

// "PK" or "VT" followed by the record's two bytes.
inline bool IsSig(const uint8_t* p, uint8_t c, uint8_t d) {
  return ((p[0] == 'P' && p[1] == 'K') || (p[0] == 'V' && p[1] == 'T')) && p[2] == c && p[3] == d;
}

// CRC-32 (zlib's) continued over size bytes of any length.
uint32_t Crc(uint32_t crc, const void* data, size_t size);

}  // namespace zipfmt
}  // namespace access
}  // namespace tessel

#endif
