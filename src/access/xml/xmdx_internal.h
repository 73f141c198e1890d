// Shared pieces of the XMDX writer, reader and cursors: byte access, the
// logged texts and the number conversions of the typed getters.
#ifndef TESSEL_SRC_ACCESS_XML_XMDX_INTERNAL_H
#define TESSEL_SRC_ACCESS_XML_XMDX_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "tessel/access/xml/xmdx.h"
#include "util/coding.h"

// Node records and the header are used in place, as stored.
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "XMDX records are used in place: a little-endian target is required"
#endif

namespace tessel {
namespace access {
namespace xmdx {

// Record fields are little-endian: util/coding.h reads and writes them.
using coding::DecodeDouble;
using coding::DecodeFixed16;
using coding::DecodeFixed32;
using coding::EncodeDouble;
using coding::EncodeFixed16;
using coding::EncodeFixed32;

extern const wchar_t kDamaged[];  // the layout check message of writer and reader
void CodeLog(const wchar_t* text);

// Lenient number reading as the C runtime's atol/atof: leading white space and
// a sign, then as many digits as there are; 0 when there is none. Integers
// saturate at the 32-bit signed range.
uint32_t ParseLong(const char* text);
uint32_t ParseLong(const wchar_t* text);
double ParseDouble(const char* text);
double ParseDouble(const wchar_t* text);
// A double truncated toward zero and cut to 32 bits; 0 for NaN and values
// beyond the 64-bit range.
uint32_t TruncateDouble(double d);

// The typed-getter conversions of one attribute value (already checked
// against its type). found is false when the type gives the default.
uint32_t AttrNumber(const XMDXATTR& a, bool* found);
double AttrDouble(const XMDXATTR& a, bool* found);

}  // namespace xmdx
}  // namespace access
}  // namespace tessel

#endif
