// The zip engine. Every length and offset taken from an archive is checked
// with 64-bit arithmetic against the bytes that are really there, and
// decompression never produces more than the item's declared size.
#include "access/package/zip_engine.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "platform/file_attributes.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

namespace {

// Size of the file write buffer and of each read or inflate chunk. Emit sends any piece of at
// least this size straight to the file.
const size_t kChunk = 64 * 1024;
// Bit 11 of the general-purpose flags. EncodeName sets it for UTF-8 names, and Parse decodes the
// name as UTF-8 when it is set.
const uint16_t kFlagUtf8Name = 0x0800;  // the language-encoding flag
// Largest value a 32-bit size or offset field holds. No Zip64 records are written, so any size or
// offset past this is refused.
const uint64_t kMax32 = 0xFFFFFFFFull;

// ------------------------------------------------------------------ bytes

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Reads and writes are little-endian, as zip fields are. The bytes 01 02 03 04 read back as
// 0x04030201.
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Writes the low half and then the high half, so Put32(p, 0x12345678) stores 78 56 34 12.
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

// "PK" or "VT" followed by the record's two bytes.
inline bool IsSig(const uint8_t* p, uint8_t c, uint8_t d) {
  // Both signature families are accepted on read, so archives written with m_private set (see Sig)
  // open here too.
  return ((p[0] == 'P' && p[1] == 'K') || (p[0] == 'V' && p[1] == 'T')) && p[2] == c && p[3] == d;
}

// Builds the reflected CRC-32 table on the first call only. The static lambda initializer runs
// once, and C++ makes that initialization thread-safe. ZipCryptoKeys::Update steps its keys
// through this table.
const uint32_t* CrcTable() {
  static uint32_t table[256];
  static bool ready = [] {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
    return true;
  }();
  (void)ready;
  return table;
}

// A running CRC-32 through zlib. Start with 0 and pass the result back in to continue, as
// AddStreamed and Extract do chunk by chunk. Pieces of at most 2^30 bytes keep each length inside
// uInt.
inline uint32_t Crc(uint32_t crc, const void* data, size_t size) {
  const Bytef* p = static_cast<const Bytef*>(data);
  // zlib's crc32 takes uInt lengths.
  while (size > 0) {
    uInt n = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, p, n));
    p += n;
    size -= n;
  }
  return crc;
}

// days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day comes last and January and February belong to
  // the year before. For the Unix epoch's own date: y = 1969, era 4, yoe 369, doy 306, doe 135080,
  // and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Floor division, so negative years fall into the era below instead of rounding toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1. Month 3 maps to offset 0, and month 1 to offset 10 after
  // the shift.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  // yoe/4 - yoe/100 adds the Gregorian leap days that fall within the era.
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// 100-nanosecond FILETIME ticks between the FILETIME epoch and the Unix epoch. Unix seconds are
// multiplied by 10^7 and added to it.
const uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

// Well-formed UTF-8 (shortest forms, no surrogates) with at least one non-ASCII byte.
bool IsUtf8Text(const std::string& s) {
  // Set on the first byte at 0x80 or above. A pure ASCII string returns false, so Parse keeps its
  // ANSI decoding for such names.
  bool wide = false;
  for (size_t i = 0; i < s.size();) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    wide = true;
    // n is the count of continuation bytes: F0-F4 leads take 3, E0-EF take 2, and C2-DF take 1.
    // C0, C1, F5-FF and stray continuation bytes give 0 and fail.
    size_t n = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? (c <= 0xEF ? 2 : 0) : c >= 0xC2 && c <= 0xDF ? 1 : 0;
    // The last continuation byte must be inside the string. With size 5, a three-byte lead at i =
    // 3 needs n = 2, and 3 + 2 >= 5 rejects it.
    if (n == 0 || i + n >= s.size()) return false;  // bad lead byte or cut short
    // Keeps only the lead's payload bits: mask 0x1F for two-byte forms, 0x0F for three-byte forms
    // and 0x07 for four-byte forms.
    uint32_t cp = c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
      uint8_t d = static_cast<uint8_t>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, UTF-16 surrogates and values above U+10FFFF.
    // Two-byte overlongs are already excluded by the C2 lower bound on the lead byte.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n + 1;
  }
  return wide;
}

// Any code unit at or above 0x80 sends EncodeName through a code page instead of a plain byte
// copy.
bool IsAscii(const std::wstring& s) {
  for (wchar_t c : s)
    if (static_cast<uint32_t>(c) >= 0x80) return false;
  return true;
}

}  // namespace

// Packs the current local time in MS-DOS form. Seconds are halved, so 14:30:59 packs as
// (14<<11)|(30<<5)|29 = 29661.
void ZipDosNow(uint16_t* time, uint16_t* date) {
  platform::LocalTime t = platform::GetLocalTime();
  // The 7-bit year field counts from 1980, so only 1980 through 2107 fit; other years are clamped
  // to those ends.
  int year = std::max(1980, std::min(2107, t.year));
  *time = static_cast<uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
  *date = static_cast<uint16_t>(((year - 1980) << 9) | (t.month << 5) | t.day);
}

// Reverses the DOS packing into FILETIME ticks. No time-zone shift is applied, so a local DOS
// stamp stays local.
uint64_t ZipDosToFileTime(uint16_t time, uint16_t date) {
  unsigned day = date & 31, month = (date >> 5) & 15;
  int year = 1980 + (date >> 9);
  // A zero day, a zero month or a month above 12 becomes 1, so DaysFromCivil always gets a usable
  // calendar date.
  if (day == 0) day = 1;
  if (month == 0 || month > 12) month = 1;
  int64_t days = DaysFromCivil(year, month, day);
  // The seconds field holds halves, so a stored 29 comes back as 58 seconds.
  int64_t secs = days * 86400 + ((time >> 11) & 31) * 3600 + ((time >> 5) & 63) * 60 + (time & 31) * 2;
  return kUnixEpochAsFileTime + static_cast<uint64_t>(secs) * 10000000ull;
}

// ------------------------------------------------------------------ encryption

ZipCryptoKeys::ZipCryptoKeys(const std::string& password)
    : m_k0(0x12345678u), m_k1(0x23456789u), m_k2(0x34567890u) {
  // Keys start from the fixed constants and absorb each password byte in order. An empty password
  // leaves them unchanged.
  for (unsigned char c : password) Update(c);
}

void ZipCryptoKeys::Update(uint8_t c) {
  const uint32_t* t = CrcTable();
  // key0 is a CRC-32 step on the byte, key1 a multiply-and-add step on key0's low byte, and key2 a
  // CRC-32 step on key1's top byte.
  m_k0 = t[(m_k0 ^ c) & 0xFF] ^ (m_k0 >> 8);
  m_k1 = (m_k1 + (m_k0 & 0xFF)) * 134775813u + 1;
  m_k2 = t[(m_k2 ^ (m_k1 >> 24)) & 0xFF] ^ (m_k2 >> 8);
}

// Derived from key2's low 16 bits only. The OR with 2 happens before the product, and bits 8-15 of
// the product form the keystream byte.
uint8_t ZipCryptoKeys::StreamByte() const {
  uint32_t temp = (m_k2 | 2) & 0xFFFF;
  return static_cast<uint8_t>((temp * (temp ^ 1)) >> 8);
}

// Both directions update with the plaintext byte, which keeps the writer's and the reader's keys
// in step.
uint8_t ZipCryptoKeys::DecryptByte(uint8_t c) {
  uint8_t plain = static_cast<uint8_t>(c ^ StreamByte());
  Update(plain);
  return plain;
}

uint8_t ZipCryptoKeys::EncryptByte(uint8_t c) {
  uint8_t out = static_cast<uint8_t>(c ^ StreamByte());
  Update(c);
  return out;
}

// ================================================================== writer

CZipWriter::CZipWriter()
    : m_mode(kNone),
      m_file(nullptr),
      m_capacity(0),
      m_offset(0),
      m_ended(false),
      m_broken(false),
      m_private(false),
      m_level(Z_DEFAULT_COMPRESSION),
      m_streamThreshold(16u * 1024 * 1024),
      m_time(0),
      m_date(0) {}

// Close writes the directory if the archive is still open. A bad_alloc from doing that is
// swallowed, because a destructor must not throw.
CZipWriter::~CZipWriter() {
  try {
    Close();
  } catch (...) {
    // Out of memory while ending: the archive stays unfinished.
  }
}

// Reserving kChunk up front means the later inserts in Emit stay within capacity. A false return
// makes the Create* calls report ZR_NOALLOC.
bool CZipWriter::ReserveBuffer() {
  // File archives buffer up to kChunk bytes; with the room taken up front,
  // writing (the directory at the end too) allocates nothing more.
  try {
    m_out.reserve(kChunk);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Swapping with an empty vector releases the buffer's capacity, which clear alone would keep.
// Afterwards a new Create* call is accepted.
void CZipWriter::Reset() {
  m_mode = kNone;
  m_file = nullptr;
  std::vector<uint8_t>().swap(m_out);
  m_capacity = 0;
  m_offset = 0;
  m_ended = false;
  m_broken = false;
  m_private = false;
  m_password.clear();
  m_records.clear();
}

// Shared tail of the three Create* calls. It stamps one DOS time and date, which AddBuffer and
// AddFolder give to every item. A null password means no encryption.
uint32_t CZipWriter::Begin(const char* password, bool privateSignature) {
  m_password = password ? password : "";
  m_private = privateSignature;
  m_offset = 0;
  m_ended = false;
  m_broken = false;
  m_records.clear();
  ZipDosNow(&m_time, &m_date);
  return ZR_OK;
}

// Returns ZR_NOCHANGE while another archive is open, and kCreateAlways truncates an existing file.
// The handle is closed here if the buffer cannot be reserved, otherwise Close closes it because of
// kOwnFile.
uint32_t CZipWriter::CreateOnPath(const wchar_t* path, const char* password, bool privateSignature) {
  if (m_mode != kNone) return ZR_NOCHANGE;
  if (path == nullptr || *path == 0) return ZR_ARGS;
  platform::FileHandle h = platform::OpenFile(path, platform::kAccessWrite, platform::kShareRead,
                                              platform::kCreateAlways);
  if (h == nullptr) return ZR_NOFILE;
  if (!ReserveBuffer()) {
    platform::CloseFile(h);
    return ZR_NOALLOC;
  }
  m_file = h;
  m_mode = kOwnFile;
  return Begin(password, privateSignature);
}

// Close never closes this handle, because the mode is kHandle. Recorded offsets count from 0 at
// the first byte this writer emits.
uint32_t CZipWriter::CreateOnHandle(void* hFile, const char* password, bool privateSignature) {
  if (m_mode != kNone) return ZR_NOCHANGE;
  if (hFile == nullptr) return ZR_ARGS;
  if (!ReserveBuffer()) return ZR_NOALLOC;
  m_file = hFile;
  m_mode = kHandle;
  return Begin(password, privateSignature);
}

// The whole archive, directory included, must fit in capacity bytes. Emit returns ZR_MEMSIZE as
// soon as a write would go past it.
uint32_t CZipWriter::CreateInMemory(uint32_t capacity, const char* password, bool privateSignature) {
  if (m_mode != kNone) return ZR_NOCHANGE;
  if (capacity == 0) return ZR_ARGS;
  m_mode = kMemory;
  m_capacity = capacity;
  return Begin(password, privateSignature);
}

// Gate for the public Add* calls: nothing more goes in after a write failure (m_broken) or after
// Finish (m_ended). The 0xFFFF cap keeps the item count inside the end record's 16-bit fields.
uint32_t CZipWriter::CanAdd() const {
  if (m_mode == kNone) return ZR_ARGS;
  if (m_broken) return ZR_FAILED;
  if (m_ended) return ZR_ENDED;
  if (m_records.size() >= 0xFFFF) return ZR_ARGS;
  return ZR_OK;
}

// Writes the buffer in pieces of at most 2^30 bytes and loops on short writes. A failed or
// zero-byte write returns ZR_WRITE. The buffer is cleared either way, so unwritten bytes are
// dropped. In memory mode m_out is the archive itself and is left alone.
uint32_t CZipWriter::FlushOut() {
  if (m_mode == kMemory || m_out.empty()) return ZR_OK;
  size_t done = 0;
  while (done < m_out.size()) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(m_out.size() - done, 1u << 30));
    uint32_t written = 0;
    if (!platform::WriteFile(m_file, m_out.data() + done, n, &written) || written == 0) {
      m_out.clear();
      return ZR_WRITE;
    }
    done += written;
  }
  m_out.clear();
  return ZR_OK;
}

// Every output byte goes through here. m_offset grows only on success, and it is the value
// recorded as an item's local header offset.
uint32_t CZipWriter::Emit(const void* data, size_t size) {
  if (size == 0) return ZR_OK;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (m_mode == kMemory) {
    // The sum is done in 64 bits, so a large size cannot wrap around below the capacity.
    if (m_out.size() + static_cast<uint64_t>(size) > m_capacity) return ZR_MEMSIZE;
    try {
      m_out.insert(m_out.end(), p, p + size);
    } catch (const std::bad_alloc&) {
      return ZR_NOALLOC;
    }
  } else {
    // Large pieces bypass the buffer. Flushing first keeps the bytes in file order.
    if (size >= kChunk) {
      uint32_t rc = FlushOut();
      if (rc != ZR_OK) return rc;
      size_t done = 0;
      while (done < size) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(size - done, 1u << 30));
        uint32_t written = 0;
        if (!platform::WriteFile(m_file, p + done, n, &written) || written == 0) return ZR_WRITE;
        done += written;
      }
    } else {
      // Flushing before the insert keeps m_out within the kChunk reserved by ReserveBuffer, so the
      // insert does not reallocate.
      if (m_out.size() + size > kChunk) {
        uint32_t rc = FlushOut();
        if (rc != ZR_OK) return rc;
      }
      m_out.insert(m_out.end(), p, p + size);
    }
  }
  m_offset += size;
  return ZR_OK;
}

// Without keys this is plain Emit. With keys, bytes are encrypted into an 8 KiB stack buffer, so
// the caller's data stays unchanged. The keys carry state across calls, so the 12-byte header and
// then the body must go through the same object in order.
uint32_t CZipWriter::EmitEncrypted(const uint8_t* data, size_t size, ZipCryptoKeys* keys) {
  if (keys == nullptr) return Emit(data, size);
  uint8_t buf[8192];
  while (size > 0) {
    size_t n = std::min(size, sizeof buf);
    for (size_t i = 0; i < n; ++i) buf[i] = keys->EncryptByte(data[i]);
    uint32_t rc = Emit(buf, n);
    if (rc != ZR_OK) return rc;
    data += n;
    size -= n;
  }
  return ZR_OK;
}

// Private archives write "VT" where others write "PK"; IsSig accepts both on read.
void CZipWriter::Sig(uint8_t* p, uint8_t a, uint8_t b) const {
  p[0] = m_private ? 'V' : 'P';
  p[1] = m_private ? 'T' : 'K';
  p[2] = a;
  p[3] = b;
}

// Turns backslashes into slashes and strips leading slashes; folders also get a trailing slash.
// L"\\dir\\a.txt" becomes "dir/a.txt". An empty result is ZR_ARGS.
uint32_t CZipWriter::EncodeName(const wchar_t* name, bool folder, std::string* out,
                                uint16_t* flags) const {
  if (name == nullptr) return ZR_ARGS;
  std::wstring n(name);
  for (wchar_t& c : n)
    if (c == L'\\') c = L'/';
  // Item names are relative.
  size_t start = n.find_first_not_of(L'/');
  n = start == std::wstring::npos ? std::wstring() : n.substr(start);
  if (folder) {
    if (n.empty()) return ZR_ARGS;
    if (n.back() != L'/') n += L'/';
  }
  if (n.empty()) return ZR_ARGS;
  // Pure ASCII names are copied unchanged, and no flag is set.
  if (IsAscii(n)) {
    out->assign(n.begin(), n.end());
    return ZR_OK;
  }
  // The ANSI code page when it holds every character (readers that decode
  // in the system code page see the name right), else UTF-8 with the flag.
  uint32_t cp = platform::AnsiCodePage();
  // A round trip decides: the ANSI bytes are kept only if converting them back gives the same
  // name. Characters the code page cannot hold fall through to UTF-8.
  if (cp != platform::kCodePageUtf8) {
    *out = platform::WideToMultiByte(n.data(), n.size(), cp);
    if (!out->empty() && platform::MultiByteToWide(out->data(), out->size(), cp) == n) {
      if (out->size() > 0xFFFF) return ZR_ARGS;
      return ZR_OK;
    }
  }
  *out = ToUtf8(n);
  *flags |= kFlagUtf8Name;
  if (out->size() > 0xFFFF) return ZR_ARGS;
  return ZR_OK;
}

// Writes the fixed 30-byte local header with version needed 2.0 and no extra field, followed by
// the name.
uint32_t CZipWriter::WriteLocalHeader(const Record& r) {
  uint8_t h[30];
  Sig(h, 3, 4);
  Put16(h + 4, 20);
  Put16(h + 6, r.flags);
  Put16(h + 8, r.method);
  Put16(h + 10, r.time);
  Put16(h + 12, r.date);
  // With flag bit 3 the CRC and sizes are written as zero here; a data descriptor after the data
  // carries them.
  bool descriptor = (r.flags & 8) != 0;
  Put32(h + 14, descriptor ? 0 : r.crc);
  Put32(h + 18, descriptor ? 0 : r.csize);
  Put32(h + 22, descriptor ? 0 : r.usize);
  Put16(h + 26, static_cast<uint32_t>(r.name.size()));
  Put16(h + 28, 0);
  uint32_t rc = Emit(h, sizeof h);
  if (rc == ZR_OK) rc = Emit(r.name.data(), r.name.size());
  return rc;
}

// Stores one whole in-memory item. The CRC is taken over the raw data, then deflate runs into a
// buffer no larger than the input. Method 8 is kept only when deflate finishes and the result is
// smaller, otherwise the raw bytes are stored. Empty data is stored unencrypted.
uint32_t CZipWriter::AddData(const wchar_t* name, const uint8_t* data, uint32_t length,
                             uint16_t time, uint16_t date) {
  Record r;
  r.flags = 0;
  uint32_t rc = EncodeName(name, false, &r.name, &r.flags);
  if (rc != ZR_OK) return rc;
  if (data == nullptr && length > 0) return ZR_ARGS;
  // The local header offset has to fit the directory's 32-bit field.
  if (m_offset > kMax32) return ZR_WRITE;
  r.time = time;
  r.date = date;
  r.usize = length;
  r.crc = Crc(0, data, length);
  r.extAttr = kZipAttrArchive;
  r.offset = m_offset;

  // Buffers are not zero-filled: every byte used is written first.
  std::unique_ptr<uint8_t[]> packed;
  uint64_t packedSize = 0;
  r.method = 0;
  if (length > 0) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Negative window bits give raw deflate with no zlib wrapper, which is what zip method 8
    // holds.
    if (deflateInit2(&zs, m_level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return ZR_FLATE;
    // Output as long as the input at most: a longer result is stored instead.
    packed.reset(new (std::nothrow) uint8_t[length]);
    if (!packed) {
      deflateEnd(&zs);
      return ZR_NOALLOC;
    }
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = length;
    zs.next_out = packed.get();
    zs.avail_out = length;
    // A single Z_FINISH call. If the output buffer fills first, deflate returns Z_OK instead of
    // Z_STREAM_END, and the item falls back to being stored.
    int z = deflate(&zs, Z_FINISH);
    packedSize = zs.total_out;
    deflateEnd(&zs);
    if (z == Z_STREAM_ERROR) return ZR_FLATE;
    if (z == Z_STREAM_END && packedSize < length) r.method = 8;
    else packed.reset();
  }
  const uint8_t* body = r.method == 8 ? packed.get() : data;
  uint64_t bodySize = r.method == 8 ? packedSize : length;
  // Encryption adds 12 header bytes to the compressed size, so 1000 deflated bytes are recorded as
  // csize 1012.
  bool encrypt = !m_password.empty() && length > 0;
  uint64_t csize = bodySize + (encrypt ? 12 : 0);
  if (csize > kMax32) return ZR_ARGS;
  r.csize = static_cast<uint32_t>(csize);
  if (encrypt) r.flags |= 1;

  rc = WriteLocalHeader(r);
  if (rc == ZR_OK && encrypt) {
    ZipCryptoKeys keys(m_password);
    // Eleven random bytes, then the CRC's top byte as the check byte that Extract tests after
    // decrypting. rand() fills the bytes when the platform source fails.
    uint8_t head[12];
    if (!platform::RandomBytes(head, 11))
      for (int i = 0; i < 11; ++i) head[i] = static_cast<uint8_t>(rand());
    head[11] = static_cast<uint8_t>(r.crc >> 24);
    rc = EmitEncrypted(head, 12, &keys);
    if (rc == ZR_OK) rc = EmitEncrypted(body, static_cast<size_t>(bodySize), &keys);
  } else if (rc == ZR_OK) {
    rc = Emit(body, static_cast<size_t>(bodySize));
  }
  // Bytes may already be out after a failure, so the writer is marked broken and Finish will not
  // write a directory.
  if (rc != ZR_OK) {
    m_broken = true;
    return rc;
  }
  m_records.push_back(r);
  return ZR_OK;
}

// Reads the handle in kChunk pieces and deflates and emits as it goes. The CRC and sizes are known
// only at the end and go into a 16-byte data descriptor. Method 8 is always used, even when the
// data does not shrink.
uint32_t CZipWriter::AddStreamed(const wchar_t* name, platform::FileHandle h, uint16_t time,
                                 uint16_t date) {
  Record r;
  r.flags = 8;  // sizes and CRC follow the data
  uint32_t rc = EncodeName(name, false, &r.name, &r.flags);
  if (rc != ZR_OK) return rc;
  if (m_offset > kMax32) return ZR_WRITE;
  r.time = time;
  r.date = date;
  r.method = 8;
  r.extAttr = kZipAttrArchive;
  r.offset = m_offset;
  bool encrypt = !m_password.empty();
  if (encrypt) r.flags |= 1;

  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit2(&zs, m_level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return ZR_FLATE;
  std::vector<uint8_t> in(kChunk), out(kChunk);
  ZipCryptoKeys keys(m_password);
  uint32_t crc = 0;
  // packed counts every emitted byte of item data, and starts at 12 when the encryption header
  // comes first.
  uint64_t total = 0, packed = encrypt ? 12 : 0;
  rc = WriteLocalHeader(r);
  if (rc == ZR_OK && encrypt) {
    uint8_t head[12];
    if (!platform::RandomBytes(head, 11))
      for (int i = 0; i < 11; ++i) head[i] = static_cast<uint8_t>(rand());
    // The CRC is not known yet here. Extract accepts this check byte for items with flag bit 3.
    head[11] = static_cast<uint8_t>(r.time >> 8);  // with a descriptor the check byte is the time's
    rc = EmitEncrypted(head, 12, &keys);
  }
  bool done = false;
  while (rc == ZR_OK && !done) {
    uint32_t got = 0;
    if (!platform::ReadFile(h, in.data(), static_cast<uint32_t>(in.size()), &got)) {
      rc = ZR_READ;
      break;
    }
    // A zero-byte read ends the input and switches deflate to Z_FINISH. The inner loop then drains
    // output until Z_STREAM_END.
    int flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
    crc = Crc(crc, in.data(), got);
    total += got;
    if (total > kMax32) {
      rc = ZR_ARGS;
      break;
    }
    zs.next_in = in.data();
    zs.avail_in = got;
    // Deflate is called again while it fills the whole output buffer, since more output may still
    // be pending.
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      int z = deflate(&zs, flush);
      if (z == Z_STREAM_ERROR) {
        rc = ZR_FLATE;
        break;
      }
      size_t have = out.size() - zs.avail_out;
      packed += have;
      rc = EmitEncrypted(out.data(), have, encrypt ? &keys : nullptr);
      if (z == Z_STREAM_END) done = true;
    } while (rc == ZR_OK && zs.avail_out == 0);
  }
  deflateEnd(&zs);
  // The compressed size must also fit 32 bits. The uncompressed total is checked inside the read
  // loop.
  if (rc == ZR_OK && packed > kMax32) rc = ZR_ARGS;
  if (rc == ZR_OK) {
    r.crc = crc;
    r.csize = static_cast<uint32_t>(packed);
    r.usize = static_cast<uint32_t>(total);
    // Descriptor layout: signature, CRC, compressed size, uncompressed size, 4 bytes each.
    uint8_t dd[16];
    Sig(dd, 7, 8);
    Put32(dd + 4, r.crc);
    Put32(dd + 8, r.csize);
    Put32(dd + 12, r.usize);
    rc = Emit(dd, sizeof dd);
  }
  if (rc != ZR_OK) {
    m_broken = true;
    return rc;
  }
  m_records.push_back(r);
  return ZR_OK;
}

// The item gets the time and date stamped when the archive was created.
uint32_t CZipWriter::AddBuffer(const wchar_t* name, const void* data, uint32_t length) {
  uint32_t rc = CanAdd();
  if (rc != ZR_OK) return rc;
  return AddData(name, static_cast<const uint8_t*>(data), length, m_time, m_date);
}

// The source is opened with shared read and write. Files no larger than m_streamThreshold (16 MiB
// unless changed) are read whole and go through AddData; larger files are streamed.
uint32_t CZipWriter::AddFile(const wchar_t* name, const wchar_t* path) {
  uint32_t rc = CanAdd();
  if (rc != ZR_OK) return rc;
  if (path == nullptr || *path == 0) return ZR_ARGS;
  platform::FileHandle h = platform::OpenFile(path, platform::kAccessRead,
                                              platform::kShareRead | platform::kShareWrite,
                                              platform::kOpenExisting);
  if (h == nullptr) return ZR_NOFILE;
  int64_t size = 0;
  if (!platform::GetFileSize(h, &size) || size < 0) {
    platform::CloseFile(h);
    return ZR_READ;
  }
  if (static_cast<uint64_t>(size) > kMax32) {
    platform::CloseFile(h);
    return ZR_ARGS;
  }
  // Items carry the file's own time, as other zip tools do.
  uint16_t time = m_time, date = m_date;
  platform::LocalTime lt;
  // The file's own time replaces the archive's only when its year fits the DOS range.
  if (platform::GetFileLocalWriteTime(path, &lt) && lt.year >= 1980 && lt.year <= 2107) {
    time = static_cast<uint16_t>((lt.hour << 11) | (lt.minute << 5) | (lt.second / 2));
    date = static_cast<uint16_t>(((lt.year - 1980) << 9) | (lt.month << 5) | lt.day);
  }
  if (static_cast<uint64_t>(size) > m_streamThreshold) {
    rc = AddStreamed(name, h, time, date);
    platform::CloseFile(h);
    return rc;
  }
  // At least one byte is allocated, so an empty file still hands AddData a non-null pointer.
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size > 0 ? static_cast<size_t>(size) : 1]);
  if (!data) {
    platform::CloseFile(h);
    return ZR_NOALLOC;
  }
  size_t have = 0, want = static_cast<size_t>(size);
  while (have < want) {
    uint32_t got = 0;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(want - have, 1u << 30));
    if (!platform::ReadFile(h, data.get() + have, n, &got)) {
      platform::CloseFile(h);
      return ZR_READ;
    }
    // The size read earlier can be stale; the bytes actually read decide the item's length.
    if (got == 0) break;  // shrank meanwhile: take what is there
    have += got;
  }
  platform::CloseFile(h);
  return AddData(name, data.get(), static_cast<uint32_t>(have), time, date);
}

// A folder is a zero-length stored item with a trailing slash and the directory attribute. No data
// follows its local header.
uint32_t CZipWriter::AddFolder(const wchar_t* name) {
  uint32_t rc = CanAdd();
  if (rc != ZR_OK) return rc;
  Record r;
  r.flags = 0;
  rc = EncodeName(name, true, &r.name, &r.flags);
  if (rc != ZR_OK) return rc;
  if (m_offset > kMax32) return ZR_WRITE;
  r.method = 0;
  r.time = m_time;
  r.date = m_date;
  r.crc = r.csize = r.usize = 0;
  r.extAttr = kZipAttrDirectory;
  r.offset = m_offset;
  rc = WriteLocalHeader(r);
  if (rc != ZR_OK) {
    m_broken = true;
    return rc;
  }
  m_records.push_back(r);
  return ZR_OK;
}

// Writes one 46-byte directory record per item in the order added, then the 22-byte end record,
// then flushes and syncs the file. Later calls return ZR_OK. After any failure it returns
// ZR_FAILED.
uint32_t CZipWriter::Finish() {
  if (m_ended) return ZR_OK;
  if (m_broken) return ZR_FAILED;
  uint64_t cdStart = m_offset;
  for (const Record& r : m_records) {
    uint8_t h[46];
    Sig(h, 1, 2);
    // Made by MS-DOS, version 2.0 (external attributes are DOS ones); UTF-8
    // names as made by NTFS, whose names Info-ZIP takes as they are instead
    // of converting them from the OEM code page.
    Put16(h + 4, (r.flags & kFlagUtf8Name) ? (11u << 8) | 20 : 20);
    Put16(h + 6, 20);
    Put16(h + 8, r.flags);
    Put16(h + 10, r.method);
    Put16(h + 12, r.time);
    Put16(h + 14, r.date);
    Put32(h + 16, r.crc);
    Put32(h + 20, r.csize);
    Put32(h + 24, r.usize);
    Put16(h + 28, static_cast<uint32_t>(r.name.size()));
    Put16(h + 30, 0);
    Put16(h + 32, 0);
    Put16(h + 34, 0);
    Put16(h + 36, 0);
    Put32(h + 38, r.extAttr);
    // r.offset was checked against kMax32 when the item was added.
    Put32(h + 42, static_cast<uint32_t>(r.offset));
    uint32_t rc = Emit(h, sizeof h);
    if (rc == ZR_OK) rc = Emit(r.name.data(), r.name.size());
    if (rc != ZR_OK) {
      m_broken = true;
      return rc;
    }
  }
  uint64_t cdSize = m_offset - cdStart;
  // The directory's start and size must fit the end record's 32-bit fields.
  if (cdStart > kMax32 || cdSize > kMax32) {
    m_broken = true;
    return ZR_WRITE;
  }
  uint8_t e[22];
  Sig(e, 5, 6);
  // Single-disk layout: both disk numbers are 0 and both item counts are equal. CanAdd keeps the
  // count below 0xFFFF.
  Put16(e + 4, 0);
  Put16(e + 6, 0);
  Put16(e + 8, static_cast<uint32_t>(m_records.size()));
  Put16(e + 10, static_cast<uint32_t>(m_records.size()));
  Put32(e + 12, static_cast<uint32_t>(cdSize));
  Put32(e + 16, static_cast<uint32_t>(cdStart));
  Put16(e + 20, 0);
  uint32_t rc = Emit(e, sizeof e);
  if (rc == ZR_OK) rc = FlushOut();
  // A failure to sync a file archive to disk also counts as ZR_WRITE.
  if (rc == ZR_OK && m_mode != kMemory && !platform::FlushFile(m_file)) rc = ZR_WRITE;
  if (rc != ZR_OK) {
    m_broken = true;
    return rc;
  }
  m_ended = true;
  return ZR_OK;
}

// Finishes the archive first, so nothing can be added afterwards. The pointer into m_out lasts
// until Close resets the writer.
uint32_t CZipWriter::GetMemory(const void** data, uint32_t* length) {
  if (data == nullptr || length == nullptr) return ZR_ARGS;
  if (m_mode != kMemory) return ZR_NOTMMAP;
  uint32_t rc = Finish();
  if (rc != ZR_OK) return rc;
  *data = m_out.data();
  *length = static_cast<uint32_t>(m_out.size());
  return ZR_OK;
}

// Returns Finish's result, but resets the writer in any case, so an owned file is closed even when
// finishing failed. The object can then start a new archive.
uint32_t CZipWriter::Close() {
  if (m_mode == kNone) return ZR_ARGS;
  uint32_t rc = Finish();
  if (m_mode == kOwnFile) platform::CloseFile(m_file);
  Reset();
  return rc;
}

// ================================================================== reader

// Where extracted bytes go. Window gives room for at most `limit` bytes.
class CZipReader::Sink {
 public:
  virtual ~Sink() {}
  // Returns a writable area of *size bytes, at most limit. Extract fills it and then hands the
  // same bytes to Commit.
  virtual uint8_t* Window(size_t limit, size_t* size) = 0;
  // A false return stops extraction with ZR_WRITE.
  virtual bool Commit(const uint8_t* data, size_t size) = 0;
};

// Fills the caller's buffer. Once it is full, further output goes to scratch and is dropped, so
// Extract can still check the full size and CRC and UnzipToBuffer then reports ZR_MORE.
class CZipReader::BufferSink : public CZipReader::Sink {
 public:
  BufferSink(uint8_t* buffer, size_t capacity) : m_buf(buffer), m_cap(capacity), m_pos(0) {}
  uint8_t* Window(size_t limit, size_t* size) override {
    // While room is left, the window is the buffer itself, so bytes land in place without a copy.
    if (m_pos < m_cap) {
      *size = std::min(limit, m_cap - m_pos);
      return m_buf + m_pos;
    }
    // Past the caller's room: decompress on (to check the item) into scratch.
    m_scratch.resize(kChunk);
    *size = std::min(limit, m_scratch.size());
    return m_scratch.data();
  }
  bool Commit(const uint8_t* data, size_t size) override {
    // Data written in place only moves the position forward.
    if (data == m_buf + m_pos) {
      m_pos += size;
    } else if (m_pos < m_cap) {
      size_t n = std::min(size, m_cap - m_pos);
      std::memcpy(m_buf + m_pos, data, n);
      m_pos += n;
    }
    return true;
  }

 private:
  uint8_t* m_buf;
  size_t m_cap, m_pos;
  std::vector<uint8_t> m_scratch;
};

class CZipReader::FileSink : public CZipReader::Sink {
 public:
  // Output passes through one kChunk scratch window and is then written to the handle, looping on
  // partial writes.
  explicit FileSink(platform::FileHandle h) : m_h(h), m_scratch(kChunk) {}
  uint8_t* Window(size_t limit, size_t* size) override {
    *size = std::min(limit, m_scratch.size());
    return m_scratch.data();
  }
  bool Commit(const uint8_t* data, size_t size) override {
    while (size > 0) {
      uint32_t written = 0;
      if (!platform::WriteFile(m_h, data, static_cast<uint32_t>(size), &written) || written == 0)
        return false;
      data += written;
      size -= written;
    }
    return true;
  }

 private:
  platform::FileHandle m_h;
  std::vector<uint8_t> m_scratch;
};

CZipReader::CZipReader()
    : m_open(false), m_mem(nullptr), m_size(0), m_file(nullptr), m_ownFile(false) {}

CZipReader::~CZipReader() { Close(); }

// Unmaps and clears every field, so the reader can be opened again. A handle given to OpenHandle
// is not closed (m_ownFile is false).
void CZipReader::Close() {
  if (m_map.data != nullptr) platform::UnmapFile(&m_map);
  m_map = platform::Mapping();
  if (m_ownFile && m_file != nullptr) platform::CloseFile(m_file);
  m_file = nullptr;
  m_ownFile = false;
  m_mem = nullptr;
  m_size = 0;
  m_open = false;
  m_items.clear();
  m_password.clear();
  m_baseDir.clear();
}

// The bounds test cannot overflow: it checks offset against m_size first, then size against the
// bytes left. Mapped or caller memory is copied directly. Otherwise positioned reads of at most
// 2^30 bytes are made, and a zero-byte read fails.
bool CZipReader::ReadAt(uint64_t offset, void* buffer, size_t size) const {
  if (offset > m_size || size > m_size - offset) return false;
  if (size == 0) return true;
  if (m_mem != nullptr) {
    std::memcpy(buffer, m_mem + offset, size);
    return true;
  }
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    uint32_t want = static_cast<uint32_t>(std::min<size_t>(size, 1u << 30));
    uint32_t got = 0;
    if (!platform::ReadFileAt(m_file, static_cast<int64_t>(offset), p, want, &got) || got == 0)
      return false;
    p += got;
    offset += got;
    size -= got;
  }
  return true;
}

// Only the pointer is kept, so the memory must stay valid until Close. Any parse failure closes
// the reader again.
uint32_t CZipReader::OpenMemory(const void* data, uint64_t length, const char* password) {
  if (m_open) return ZR_ZMODE;
  if (data == nullptr && length > 0) return ZR_ARGS;
  m_mem = static_cast<const uint8_t*>(data);
  m_size = length;
  m_password = password ? password : "";
  uint32_t rc = Parse();
  if (rc != ZR_OK) Close();
  return rc;
}

uint32_t CZipReader::OpenHandle(void* hFile, const char* password) {
  if (m_open) return ZR_ZMODE;
  if (hFile == nullptr) return ZR_ARGS;
  int64_t size = 0;
  // The size is taken once at open. Every later ReadAt bound is checked against it.
  if (!platform::GetFileSize(hFile, &size) || size < 0) return ZR_READ;
  m_file = hFile;
  m_ownFile = false;
  m_size = static_cast<uint64_t>(size);
  m_password = password ? password : "";
  uint32_t rc = Parse();
  if (rc != ZR_OK) Close();
  return rc;
}

// The reader owns this handle and closes it in Close.
uint32_t CZipReader::OpenPath(const wchar_t* path, const char* password) {
  if (m_open) return ZR_ZMODE;
  if (path == nullptr || *path == 0) return ZR_ARGS;
  platform::FileHandle h = platform::OpenFile(path, platform::kAccessRead,
                                              platform::kShareRead | platform::kShareWrite,
                                              platform::kOpenExisting);
  if (h == nullptr) return ZR_NOFILE;
  m_file = h;
  m_ownFile = true;
  int64_t size = 0;
  if (!platform::GetFileSize(h, &size) || size < 0) {
    Close();
    return ZR_READ;
  }
  // A mapping is used only when it covers the whole file; otherwise it is dropped and reads go
  // through the handle.
  m_size = static_cast<uint64_t>(size);
  // A mapping saves a copy; without one the handle is read directly.
  if (m_size > 0 && platform::MapFile(h, &m_map) && m_map.data != nullptr && m_map.size >= m_size)
    m_mem = m_map.data;
  else if (m_map.data != nullptr)
    platform::UnmapFile(&m_map);
  m_password = password ? password : "";
  uint32_t rc = Parse();
  if (rc != ZR_OK) Close();
  return rc;
}

// Only valid while open. A non-empty base gets a trailing separator, so UnzipToFile can append
// relative names.
uint32_t CZipReader::SetBaseDir(const wchar_t* dir) {
  if (!m_open) return ZR_ARGS;
  m_baseDir = dir ? dir : L"";
  if (!m_baseDir.empty() && !platform::IsPathSeparator(m_baseDir.back()))
    m_baseDir += platform::PathSeparator();
  return ZR_OK;
}

// Finds the end record, reads the central directory in one piece and builds the item list. Items
// are swapped in only after every record parses, so a failure leaves the list empty.
uint32_t CZipReader::Parse() {
  const uint64_t kEocd = 22;
  if (m_size < kEocd) return ZR_CORRUPT;
  // The end record sits in the last 22 + 65535 bytes (its comment is at most that long).
  uint64_t window = std::min<uint64_t>(m_size, kEocd + 0xFFFF);
  // At most 22 + 65535 bytes are read, even for a large file.
  std::vector<uint8_t> tail(static_cast<size_t>(window));
  if (!ReadAt(m_size - window, tail.data(), tail.size())) return ZR_READ;
  int64_t found = -1;
  // The scan runs backward, so the last signature is tried first. A candidate whose comment would
  // run past the end of the file is skipped.
  for (int64_t i = static_cast<int64_t>(window - kEocd); i >= 0; --i) {
    const uint8_t* p = tail.data() + i;
    if (!IsSig(p, 5, 6)) continue;
    uint64_t at = m_size - window + static_cast<uint64_t>(i);
    uint16_t commentLen = Get16(p + 20);
    if (at + kEocd + commentLen > m_size) continue;
    found = i;
    break;
  }
  if (found < 0) return ZR_CORRUPT;
  const uint8_t* e = tail.data() + found;
  uint64_t eocdPos = m_size - window + static_cast<uint64_t>(found);
  uint16_t disk = Get16(e + 4), cdDisk = Get16(e + 6);
  uint16_t entriesHere = Get16(e + 8), entries = Get16(e + 10);
  uint32_t cdSize = Get32(e + 12), cdOffset = Get32(e + 16);
  // Multi-disk archives are refused.
  if (disk != 0 || cdDisk != 0 || entriesHere != entries) return ZR_NOTSUPPORTED;
  if (entries == 0xFFFF || cdSize == 0xFFFFFFFFu || cdOffset == 0xFFFFFFFFu) {
    // A Zip64 locator right before the end record means a Zip64 archive.
    uint8_t loc[4];
    // Saturated fields alone are taken literally. Only a Zip64 locator 20 bytes before the end
    // record makes the archive unsupported.
    if (eocdPos >= 20 && ReadAt(eocdPos - 20, loc, 4) && IsSig(loc, 6, 7)) return ZR_NOTSUPPORTED;
  }
  // Bytes prepended to the archive (self-extractors) shift every offset.
  if (static_cast<uint64_t>(cdOffset) + cdSize > eocdPos) return ZR_CORRUPT;
  // If the directory is recorded at 1000 with size 200 but the end record sits at 1300, bias is
  // 100. The directory is then read from 1100, and each local header offset gets 100 added.
  uint64_t bias = eocdPos - (static_cast<uint64_t>(cdOffset) + cdSize);
  uint64_t cdStart = static_cast<uint64_t>(cdOffset) + bias;
  // cdSize comes from a 32-bit field. ReadAt refuses any size that runs past the file.
  std::vector<uint8_t> cd(cdSize);
  if (!ReadAt(cdStart, cd.data(), cd.size())) return ZR_READ;

  std::vector<Item> items;
  items.reserve(entries);
  uint64_t pos = 0;
  for (uint32_t n = 0; n < entries; ++n) {
    // Each record is checked against the directory buffer before its fields are read. recLen is
    // computed in 64 bits.
    if (pos + 46 > cd.size()) return ZR_CORRUPT;
    const uint8_t* h = cd.data() + pos;
    if (!IsSig(h, 1, 2)) return ZR_CORRUPT;
    uint16_t nameLen = Get16(h + 28), extraLen = Get16(h + 30), commentLen = Get16(h + 32);
    uint64_t recLen = 46ull + nameLen + extraLen + commentLen;
    if (pos + recLen > cd.size()) return ZR_CORRUPT;
    Item it;
    it.madeBy = Get16(h + 4);
    it.flags = Get16(h + 8);
    it.method = Get16(h + 10);
    it.time = Get16(h + 12);
    it.date = Get16(h + 14);
    it.crc = Get32(h + 16);
    it.csize = Get32(h + 20);
    it.usize = Get32(h + 24);
    it.extAttr = Get32(h + 38);
    it.offset = static_cast<uint64_t>(Get32(h + 42)) + bias;
    it.mtime = ZipDosToFileTime(it.time, it.date);
    const char* rawName = reinterpret_cast<const char*>(h + 46);
    const uint8_t* extra = h + 46 + nameLen;
    std::wstring unicodePath;
    // Walks the extra field's id/length blocks. A block that runs past the extra field ends the
    // walk.
    for (uint32_t x = 0; x + 4 <= extraLen;) {
      uint16_t id = Get16(extra + x), len = Get16(extra + x + 2);
      if (x + 4ull + len > extraLen) break;
      const uint8_t* d = extra + x + 4;
      // 0x5455 is the extended timestamp: flag bit 0 means a signed 32-bit modification time
      // follows. 0x7075 is the Unicode Path field, used only at version 1 and only when its CRC
      // matches the raw name, so a stale field is ignored.
      if (id == 0x5455 && len >= 5 && (d[0] & 1)) {
        // Extended timestamp: UTC seconds since 1970.
        int64_t t = static_cast<int32_t>(Get32(d + 1));
        it.mtime = static_cast<uint64_t>(static_cast<int64_t>(kUnixEpochAsFileTime) + t * 10000000ll);
      } else if (id == 0x7075 && len >= 5 && d[0] == 1 &&
                 Get32(d + 1) == Crc(0, rawName, nameLen)) {
        unicodePath = FromUtf8(reinterpret_cast<const char*>(d + 5), len - 5u);
      }
      x += 4u + len;
    }
    std::string raw(rawName, nameLen);
    // The name is cut at the first NUL byte.
    size_t nul = raw.find('\0');
    if (nul != std::string::npos) raw.resize(nul);
    // Name order: the UTF-8 flag, then the Unicode Path field, then unflagged UTF-8 from Unix
    // hosts, then the ANSI code page.
    if (it.flags & kFlagUtf8Name)
      it.name = FromUtf8(raw);
    else if (!unicodePath.empty())
      it.name = unicodePath;
    else if ((it.madeBy >> 8) == 3 && IsUtf8Text(raw))
      it.name = FromUtf8(raw);  // Unix tools write the locale's text, nowadays UTF-8, unflagged
    else
      it.name = AnsiToWide(raw.data(), raw.size());
    // Names are kept with backslashes; FindItem converts queries the same way.
    for (wchar_t& c : it.name)
      if (c == L'/') c = L'\\';
    uint32_t host = it.madeBy >> 8;
    // Unix hosts keep st_mode in the high 16 bits of the external attributes, and 0040000 there is
    // the directory type.
    bool unixDir = host == 3 && ((it.extAttr >> 16) & 0170000) == 0040000;
    // The DOS directory bit counts only on non-Unix items with no data.
    it.isDir = (!it.name.empty() && it.name.back() == L'\\') || unixDir ||
               (host != 3 && (it.extAttr & kZipAttrDirectory) != 0 && it.usize == 0);
    items.push_back(std::move(it));
    pos += recLen;
  }
  m_items.swap(items);
  m_open = true;
  return ZR_OK;
}

// The index must already be checked by the caller. All three times get the same mtime. Names
// longer than 259 characters are cut, then NUL-terminated.
void CZipReader::FillEntry(uint32_t index, ZIPENTRY* ze) const {
  const Item& it = m_items[index];
  ze->index = index;
  // Unix items keep st_mode bits in the low word too, which have no DOS meaning, so they start
  // from 0.
  uint32_t attr = (it.madeBy >> 8) == 3 ? 0 : (it.extAttr & 0x27);  // read-only, hidden, system, archive
  if ((it.madeBy >> 8) == 3 && !(((it.extAttr >> 16) & 0200)) && (it.extAttr >> 16) != 0)
    attr |= 1;  // no owner write bit: read-only
  if (it.isDir) attr |= kZipAttrDirectory;
  // The normal attribute is used only when no other bit is set.
  if (attr == 0) attr = kZipAttrNormal;
  ze->attributes = attr;
  ze->accessTime = ze->createTime = ze->modifyTime = it.mtime;
  ze->compressedSize = it.csize;
  ze->uncompressedSize = it.usize;
  size_t n = std::min<size_t>(it.name.size(), 259);
  for (size_t i = 0; i < n; ++i) ze->name[i] = it.name[i];
  ze->name[n] = 0;
}

uint32_t CZipReader::GetItem(ZIPENTRY* ze) const {
  if (ze == nullptr) return ZR_ARGS;
  if (!m_open) return ZR_ARGS;
  // An index of 0xFFFFFFFF asks for the item count, returned in a zeroed entry.
  if (ze->index == 0xFFFFFFFFu) {
    std::memset(ze, 0, sizeof *ze);
    ze->index = Count();
    return ZR_OK;
  }
  if (ze->index >= Count()) return ZR_ARGS;
  FillEntry(ze->index, ze);
  return ZR_OK;
}

// Linear search where the first match wins among duplicates. ignoreCase folds ASCII letters only.
uint32_t CZipReader::FindItem(const wchar_t* name, bool ignoreCase, ZIPENTRY* ze) const {
  if (!m_open || name == nullptr || ze == nullptr) return ZR_ARGS;
  std::wstring want(name);
  for (wchar_t& c : want)
    if (c == L'/') c = L'\\';
  for (uint32_t i = 0; i < Count(); ++i) {
    const std::wstring& have = m_items[i].name;
    bool same = ignoreCase ? AsciiEqualNoCase(have.c_str(), want.c_str()) : have == want;
    if (same) {
      FillEntry(i, ze);
      return ZR_OK;
    }
  }
  return ZR_NOTFOUND;
}

bool CZipReader::IsPlausible(uint32_t index) const {
  if (index >= Count()) return false;
  const Item& it = m_items[index];
  if (it.csize > m_size) return false;  // more stored bytes than the archive holds
  if (it.method == 0) return it.usize <= it.csize;
  // A deflated item with csize 10 may claim at most 10*1032 + 1024 = 11344 bytes.
  return static_cast<uint64_t>(it.usize) <= static_cast<uint64_t>(it.csize) * 1032 + 1024;
}

// Checks the method and the size ratio, finds the data behind the local header, verifies the
// encryption header, and then streams the output into the sink. The produced length and CRC must
// match the directory.
uint32_t CZipReader::Extract(const Item& it, Sink* sink) const {
  if (it.flags & 0x0040) return ZR_NOTSUPPORTED;  // strong encryption
  if (it.method != 0 && it.method != 8) return ZR_NOTSUPPORTED;
  if (it.method == 0 ? it.usize > it.csize
                     : static_cast<uint64_t>(it.usize) > static_cast<uint64_t>(it.csize) * 1032 + 1024)
    return ZR_CORRUPT;
  uint8_t lh[30];
  if (!ReadAt(it.offset, lh, sizeof lh) || !IsSig(lh, 3, 4)) return ZR_CORRUPT;
  // The local header's own name and extra lengths are used, because they can differ from the
  // directory's.
  uint64_t dataPos = it.offset + 30 + Get16(lh + 26) + Get16(lh + 28);
  if (dataPos > m_size || it.csize > m_size - dataPos) return ZR_CORRUPT;
  uint64_t left = it.csize;

  bool encrypted = (it.flags & 1) != 0;
  ZipCryptoKeys keys(m_password);
  if (encrypted) {
    if (m_password.empty()) return ZR_PASSWORD;
    // An encrypted item needs at least its 12-byte header.
    if (left < 12) return ZR_CORRUPT;
    uint8_t head[12];
    if (!ReadAt(dataPos, head, 12)) return ZR_READ;
    for (uint8_t& b : head) b = keys.DecryptByte(b);
    bool ok = head[11] == static_cast<uint8_t>(it.crc >> 24);
    // Items with a data descriptor may carry the time's top byte instead, as AddStreamed writes. A
    // wrong password can still pass this one-byte test.
    if ((it.flags & 8) && head[11] == static_cast<uint8_t>(it.time >> 8)) ok = true;
    if (!ok) return ZR_PASSWORD;
    dataPos += 12;
    left -= 12;
  }
  // A stored item must hold exactly usize bytes after the header.
  if (it.method == 0 && left != it.usize) return ZR_CORRUPT;

  // Compressed bytes in chunks: straight from memory when plain, else copied.
  std::vector<uint8_t> inBuf;
  // Plain data in memory is served in place, up to 2^30 bytes at a time. Other data is copied
  // through inBuf in kChunk pieces and decrypted. The keys advance as bytes are decrypted, so
  // input is consumed strictly in order.
  auto nextInput = [&](const uint8_t** p, size_t* n) -> bool {
    size_t take;
    if (m_mem != nullptr && !encrypted) {
      take = static_cast<size_t>(std::min<uint64_t>(left, 1u << 30));
      *p = m_mem + dataPos;
    } else {
      take = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      inBuf.resize(take);
      if (!ReadAt(dataPos, inBuf.data(), take)) return false;
      if (encrypted)
        for (size_t i = 0; i < take; ++i) inBuf[i] = keys.DecryptByte(inBuf[i]);
      *p = inBuf.data();
    }
    *n = take;
    dataPos += take;
    left -= take;
    return true;
  };

  uint32_t crc = 0;
  uint64_t produced = 0;
  const uint64_t expect = it.usize;
  uint32_t bad = encrypted ? ZR_PASSWORD : ZR_CORRUPT;  // damaged data behind a passed check byte

  if (it.method == 0) {
    while (left > 0) {
      const uint8_t* p;
      size_t n;
      if (!nextInput(&p, &n)) return ZR_READ;
      size_t done = 0;
      while (done < n) {
        size_t room;
        // A window can be smaller than asked for (FileSink gives kChunk), hence the inner loop.
        uint8_t* w = sink->Window(n - done, &room);
        std::memcpy(w, p + done, room);
        crc = Crc(crc, w, room);
        if (!sink->Commit(w, room)) return ZR_WRITE;
        done += room;
      }
      produced += n;
    }
  } else {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Raw inflate, matching the writer's raw deflate.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return ZR_NOALLOC;
    bool ended = false;
    uint32_t rc = ZR_OK;
    uint8_t probe[1];
    while (!ended && rc == ZR_OK) {
      if (zs.avail_in == 0) {
        if (left == 0) {
          rc = bad;  // the data stops before the deflate stream ends
          break;
        }
        const uint8_t* p;
        size_t n;
        if (!nextInput(&p, &n)) {
          rc = ZR_READ;
          break;
        }
        zs.next_in = const_cast<Bytef*>(p);
        zs.avail_in = static_cast<uInt>(n);
      }
      // Output room never exceeds what is left of the declared size, so a wrong header cannot push
      // more than usize bytes into the sink.
      uint64_t room64 = expect - produced;
      size_t room = 0;
      uint8_t* w;
      // Once usize bytes are out, inflate gets a one-byte probe. Any byte written there means the
      // stream is longer than declared.
      if (room64 == 0) {
        // All declared bytes are out: any further output means a lie about the size.
        w = probe;
        room = 1;
      } else {
        w = sink->Window(static_cast<size_t>(std::min<uint64_t>(room64, 1u << 30)), &room);
      }
      zs.next_out = w;
      zs.avail_out = static_cast<uInt>(room);
      int z = inflate(&zs, Z_NO_FLUSH);
      size_t got = room - zs.avail_out;
      // Z_BUF_ERROR is not listed here; it only means no progress this call and is judged below.
      if (z == Z_NEED_DICT || z == Z_DATA_ERROR || z == Z_STREAM_ERROR || z == Z_MEM_ERROR) {
        rc = z == Z_MEM_ERROR ? ZR_NOALLOC : bad;
        break;
      }
      if (room64 == 0) {
        if (got > 0) rc = bad;
      } else if (got > 0) {
        crc = Crc(crc, w, got);
        produced += got;
        if (!sink->Commit(w, got)) rc = ZR_WRITE;
      }
      // Z_BUF_ERROR with input still waiting and no output written means inflate cannot move
      // forward.
      if (z == Z_STREAM_END) ended = true;
      else if (z == Z_BUF_ERROR && zs.avail_in != 0 && got == 0) rc = bad;
    }
    inflateEnd(&zs);
    if (rc != ZR_OK) return rc;
  }
  // A short stream is caught here, for example an item that inflates to fewer bytes than declared.
  if (produced != expect) return bad;
  if (crc != it.crc) return bad;
  return ZR_OK;
}

// A directory returns ZR_OK with nothing written. For an item larger than the buffer, the whole
// item is still checked, the buffer holds its first length bytes, and ZR_MORE is returned.
uint32_t CZipReader::UnzipToBuffer(uint32_t index, void* buffer, uint32_t length) {
  if (!m_open || index >= Count()) return ZR_ARGS;
  if (buffer == nullptr && length > 0) return ZR_ARGS;
  const Item& it = m_items[index];
  if (it.isDir) return ZR_OK;
  BufferSink sink(static_cast<uint8_t*>(buffer), length);
  uint32_t rc = Extract(it, &sink);
  if (rc == ZR_OK && it.usize > length) return ZR_MORE;
  return rc;
}

// Refuses empty, rooted and drive-qualified names, control and wildcard characters, and reserved
// device names. A component that is only dots and spaces, such as "..", is refused too. "." and
// empty components pass.
bool CZipReader::IsSafeRelativeName(const std::wstring& name) {
  if (name.empty()) return false;
  if (name[0] == L'\\' || name[0] == L'/') return false;
  static const wchar_t* const kDevices[] = {L"CON",  L"PRN",  L"AUX",  L"NUL",  L"COM1",   L"COM2",
                                            L"COM3", L"COM4", L"COM5", L"COM6", L"COM7",   L"COM8",
                                            L"COM9", L"LPT1", L"LPT2", L"LPT3", L"LPT4",   L"LPT5",
                                            L"LPT6", L"LPT7", L"LPT8", L"LPT9", L"CONIN$", L"CONOUT$",
                                            // Windows also reserves the superscript digits.
                                            L"COM\u00B9", L"COM\u00B2", L"COM\u00B3", L"LPT\u00B9",
                                            L"LPT\u00B2", L"LPT\u00B3"};
  size_t start = 0;
  // start may reach name.size(), so a trailing separator still gives one final empty component.
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && name[end] != L'\\' && name[end] != L'/') ++end;
    std::wstring part = name.substr(start, end - start);
    for (wchar_t c : part) {
      if (c < 0x20 || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' || c == L'>' ||
          c == L'|')
        return false;
    }
    // Windows drops trailing dots and spaces: ".. " is "..".
    std::wstring trimmed = part;
    while (!trimmed.empty() && (trimmed.back() == L'.' || trimmed.back() == L' ')) trimmed.pop_back();
    if (!part.empty() && part != L".") {
      if (trimmed.empty()) return false;
      // The device test uses the text before the first dot, so "nul.txt" and "CON .log" are
      // refused.
      std::wstring base = trimmed.substr(0, trimmed.find(L'.'));
      while (!base.empty() && base.back() == L' ') base.pop_back();
      for (const wchar_t* d : kDevices)
        if (AsciiEqualNoCase(base.c_str(), d)) return false;
    }
    if (end >= name.size()) break;
    start = end + 1;
  }
  return true;
}

uint32_t CZipReader::UnzipToFile(uint32_t index, const wchar_t* target) {
  if (!m_open || index >= Count()) return ZR_ARGS;
  const Item& it = m_items[index];
  std::wstring rel = (target != nullptr && *target != 0) ? std::wstring(target) : it.name;
  // A target given by the caller replaces the stored name, and both pass the same test.
  if (!IsSafeRelativeName(rel)) return ZR_ARGS;
  // Both forms are resolved under the base directory.
  std::wstring full = platform::NativePath(m_baseDir + rel);
  // A directory item only makes sure the directory exists. Trailing separators are dropped first.
  if (it.isDir) {
    while (!full.empty() && platform::IsPathSeparator(full.back())) full.pop_back();
    if (platform::IsDirectory(full)) return ZR_OK;
    return platform::CreateDirectories(full) ? ZR_OK : ZR_NOFILE;
  }
  // Missing parent directories are created before the file.
  size_t cut = full.find_last_of(platform::PathSeparator());
  if (cut != std::wstring::npos && cut > 0) {
    std::wstring dir = full.substr(0, cut);
    if (!platform::IsDirectory(dir) && !platform::CreateDirectories(dir)) return ZR_NOFILE;
  }
  platform::FileHandle h =
      platform::OpenFile(full, platform::kAccessWrite, platform::kShareRead, platform::kCreateAlways);
  if (h == nullptr) return ZR_NOFILE;
  FileSink sink(h);
  uint32_t rc = Extract(it, &sink);
  if (rc == ZR_OK && !platform::FlushFile(h)) rc = ZR_WRITE;
  platform::CloseFile(h);
  // A partly written file is removed when extraction fails.
  if (rc != ZR_OK) platform::DeleteFile(full);
  return rc;
}

}  // namespace access
}  // namespace tessel
