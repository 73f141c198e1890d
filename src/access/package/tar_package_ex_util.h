// Pieces the project package's format, save and check code share.
#ifndef TESSEL_ACCESS_PACKAGE_TAR_PACKAGE_EX_UTIL_H
#define TESSEL_ACCESS_PACKAGE_TAR_PACKAGE_EX_UTIL_H

#include <cstddef>
#include <cstdint>

#include "tessel/access/package/tar_package.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace access {

extern const wchar_t kProjectTagResource[];  // "Varnex Resource Database File"
extern const wchar_t kProjectTagVelto[];     // "Velto Kq Prj File"
extern const wchar_t kProjectTagBillItem[];  // "Varnex BillItem\tDatabase File"
extern const wchar_t kProjectDamaged[];      // "该工程文件损坏，请查找备份工程文件。"

// The unsigned byte sum the check code is made of.
uint64_t ByteSum(const uint8_t* p, size_t n);

// Decodes a 136-byte header: taken as it is when its tag is the first one,
// else unscrambled with the key and accepted with any of the three tags.
// False when neither holds (raw is left unscrambled then).
bool DecodeProjectHeader(uint8_t* raw, const CString& password, TARFILEHEADER* h);

// The check-code field as 8 little-endian bytes of the sum.
void PutCheckCode(TARFILEHEADER* h, uint64_t sum);

// True when name ends in ".xmdx" (ASCII case ignored) and the unpacked length
// is above 10240: such entries are stored as one-item zip archives.
bool IsZippedEntry(const wchar_t* name, uint64_t unpackedLength);

}  // namespace access
}  // namespace tessel

#endif
