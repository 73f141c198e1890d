// CRC-32 and DOS times of the zip format.
#include "access/package/zip_format.h"

#include <zlib.h>
#ifdef TESSEL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>

#include "access/package/zip_engine.h"
#include "platform/platform.h"

namespace tessel {
namespace access {

namespace zipfmt {

// zlib's crc32 takes a uInt length, so the data is fed in pieces of at most 1 GiB (1 << 30 bytes).
// Each piece continues the running crc, which gives the same result as one call over all bytes.
uint32_t Crc(uint32_t crc, const void* data, size_t size) {
#ifdef TESSEL_HAVE_LIBDEFLATE
  return libdeflate_crc32(crc, data, size);
#else
  const Bytef* p = static_cast<const Bytef*>(data);
  // zlib's crc32 takes uInt lengths.
  while (size > 0) {
    uInt n = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, p, n));
    p += n;
    size -= n;
  }
  return crc;
#endif
}

}  // namespace zipfmt

namespace {

// days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts the year from March so that February's leap day falls at the end of the year. As a
  // check, 1980-01-01 becomes y = 1979, era 4, yoe 379, doy 306 and doe 138732, which gives 3652
  // days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

void ZipDosNow(uint16_t* time, uint16_t* date) {
  platform::LocalTime t = platform::GetLocalTime();
  // The DOS date holds the year as 7 bits counted from 1980, so the year is clamped to 1980..2107.
  // Seconds are stored halved in 5 bits.
  int year = std::max(1980, std::min(2107, t.year));
  *time = static_cast<uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
  *date = static_cast<uint16_t>(((year - 1980) << 9) | (t.month << 5) | t.day);
}

uint64_t ZipDosToFileTime(uint16_t time, uint16_t date) {
  unsigned day = date & 31, month = (date >> 5) & 15;
  int year = 1980 + (date >> 9);
  // A day of 0 or a month outside 1..12 would not be a real date, so each is set to 1. For
  // example, date 0x0021 is 1980-01-01, which gives 3652 days and 315532800 seconds before the
  // epoch offset is added.
  if (day == 0) day = 1;
  if (month == 0 || month > 12) month = 1;
  int64_t days = DaysFromCivil(year, month, day);
  int64_t secs = days * 86400 + ((time >> 11) & 31) * 3600 + ((time >> 5) & 63) * 60 + (time & 31) * 2;
  return zipfmt::kUnixEpochAsFileTime + static_cast<uint64_t>(secs) * 10000000ull;
}

}  // namespace access
}  // namespace tessel
