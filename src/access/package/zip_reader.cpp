// The zip reader. Every length and offset taken from an archive is checked
// with 64-bit arithmetic against the bytes that are really there, and
// decompression never produces more than the item's declared size.
#include <zlib.h>
#ifdef TESSEL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "access/package/zip_engine.h"
#include "access/package/zip_format.h"
#include "platform/file_attributes.h"
#include "tessel/foundation/text.h"
#include "util/coding.h"

namespace tessel {
namespace access {

using namespace zipfmt;

namespace {

// Well-formed UTF-8 (shortest forms, no surrogates) with at least one non-ASCII byte.
bool IsUtf8Text(const std::string& s) {
  // Set at the first byte of 0x80 or above; it is the answer once every sequence checks out, so
  // pure ASCII yields false and Parse falls back to the ANSI conversion.
  bool wide = false;
  for (size_t i = 0; i < s.size();) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    wide = true;
    // Continuation bytes implied by the lead byte: C2–DF take 1, E0–EF take 2, F0–F4 take 3; C0,
    // C1, F5 and above and stray continuation bytes give 0 and fail.
    size_t n = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? (c <= 0xEF ? 2 : 0) : c >= 0xC2 && c <= 0xDF ? 1 : 0;
    // The sequence needs bytes i+1 through i+n, so i + n must still be a valid index.
    if (n == 0 || i + n >= s.size()) return false;  // bad lead byte or cut short
    // The lead byte carries 6 - n payload bits; for C3 A9, cp starts as 0x03 and becomes (0x03 <<
    // 6) | 0x29 = 0xE9.
    uint32_t cp = c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
      uint8_t d = static_cast<uint8_t>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Two-byte overlongs are already excluded by the C2 floor; this rejects three-byte forms below
    // 0x800 or in the surrogate range and four-byte forms below 0x10000 or, as F4 90 and above
    // give, past 0x10FFFF.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n + 1;
  }
  return wide;
}

}  // namespace

// Where extracted bytes go. Window gives room for at most `limit` bytes.
class CZipReader::Sink {
 public:
  virtual ~Sink() {}
  // Window may report less room than limit in *size; the caller writes there and passes what it
  // produced to Commit, whose false result Extract reports as ZR_WRITE.
  virtual uint8_t* Window(size_t limit, size_t* size) = 0;
  virtual bool Commit(const uint8_t* data, size_t size) = 0;
};

// Fills a caller buffer of m_cap bytes; once it is full, later output lands in scratch and is
// dropped, so Extract still runs over the whole item and checks its size and CRC even when the
// buffer is too small.
class CZipReader::BufferSink : public CZipReader::Sink {
 public:
  BufferSink(uint8_t* buffer, size_t capacity) : m_buf(buffer), m_cap(capacity), m_pos(0) {}
  uint8_t* Window(size_t limit, size_t* size) override {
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
    // Bytes already written into the buffer window only advance m_pos; data from elsewhere is
    // copied as far as room remains and the rest is dropped, which is why Commit succeeds either
    // way.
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

// Each window is the same scratch vector; Commit loops because WriteFile may take fewer bytes than
// asked, and a zero-byte write counts as failure so the loop cannot spin.
class CZipReader::FileSink : public CZipReader::Sink {
 public:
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

// The mapping is released before the handle it came from, and the handle is closed only when
// OpenPath opened it, never one passed to OpenHandle. All fields return to their constructed
// state, so the reader can be opened again and SetBaseDir must then be repeated.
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

bool CZipReader::ReadAt(uint64_t offset, void* buffer, size_t size) const {
  // Written as a subtraction so offset + size cannot wrap; a zero-length read at offset m_size
  // succeeds.
  if (offset > m_size || size > m_size - offset) return false;
  if (size == 0) return true;
  if (m_mem != nullptr) {
    std::memcpy(buffer, m_mem + offset, size);
    return true;
  }
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    // Handle reads go in pieces of at most 1 GiB to fit the 32-bit count; a read returning 0 bytes
    // fails instead of being retried forever.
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

// Only the pointer is kept, so the caller's bytes must stay valid until Close. A failed parse
// closes again and leaves the reader reusable.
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

// The caller keeps ownership of hFile; with m_mem null every read goes through ReadFileAt at
// absolute offsets.
uint32_t CZipReader::OpenHandle(void* hFile, const char* password) {
  if (m_open) return ZR_ZMODE;
  if (hFile == nullptr) return ZR_ARGS;
  int64_t size = 0;
  if (!platform::GetFileSize(hFile, &size) || size < 0) return ZR_READ;
  m_file = hFile;
  m_ownFile = false;
  m_size = static_cast<uint64_t>(size);
  m_password = password ? password : "";
  uint32_t rc = Parse();
  if (rc != ZR_OK) Close();
  return rc;
}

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

// Only allowed while open, since Close clears m_baseDir; the appended separator lets UnzipToFile
// join it to a relative name by plain concatenation, while an empty base leaves names unchanged.
uint32_t CZipReader::SetBaseDir(const wchar_t* dir) {
  if (!m_open) return ZR_ARGS;
  m_baseDir = dir ? dir : L"";
  if (!m_baseDir.empty() && !platform::IsPathSeparator(m_baseDir.back()))
    m_baseDir += platform::PathSeparator();
  return ZR_OK;
}

uint32_t CZipReader::Parse() {
  const uint64_t kEocd = 22;
  if (m_size < kEocd) return ZR_CORRUPT;
  // The end record sits in the last 22 + 65535 bytes (its comment is at most that long).
  uint64_t window = std::min<uint64_t>(m_size, kEocd + 0xFFFF);
  std::vector<uint8_t> tail(static_cast<size_t>(window));
  if (!ReadAt(m_size - window, tail.data(), tail.size())) return ZR_READ;
  int64_t found = -1;
  // Scanning backward from the last spot where a full record fits finds the latest signature
  // first; a hit whose comment length would run past the file end is skipped and the search moves
  // toward the front.
  for (int64_t i = static_cast<int64_t>(window - kEocd); i >= 0; --i) {
    const uint8_t* p = tail.data() + i;
    if (!IsSig(p, 5, 6)) continue;
    uint64_t at = m_size - window + static_cast<uint64_t>(i);
    uint16_t commentLen = coding::DecodeFixed16(p + 20);
    if (at + kEocd + commentLen > m_size) continue;
    found = i;
    break;
  }
  if (found < 0) return ZR_CORRUPT;
  const uint8_t* e = tail.data() + found;
  uint64_t eocdPos = m_size - window + static_cast<uint64_t>(found);
  uint16_t disk = coding::DecodeFixed16(e + 4), cdDisk = coding::DecodeFixed16(e + 6);
  uint16_t entriesHere = coding::DecodeFixed16(e + 8), entries16 = coding::DecodeFixed16(e + 10);
  uint64_t entries = entries16;
  uint64_t cdSize = coding::DecodeFixed32(e + 12), cdOffset = coding::DecodeFixed32(e + 16);
  // Archives spread over several disks are refused, as is one whose count on this disk differs
  // from the total.
  if (disk != 0 || cdDisk != 0 || entriesHere != entries16) return ZR_NOTSUPPORTED;
  uint64_t cdEnd = eocdPos;  // the central directory ends here
  // Any field at its all-ones value sends the parser to the Zip64 records; if no locator sits
  // right before the end record, the values already read are used unchanged and face the checks
  // below.
  if (entries16 == 0xFFFF || cdSize == 0xFFFFFFFFu || cdOffset == 0xFFFFFFFFu) {
    // A Zip64 locator right before the end record: the Zip64 end record
    // holds the item count and the directory's place. Items and the archive
    // itself must still be below 4 GiB (their 32-bit fields are used).
    uint8_t loc[20];
    if (eocdPos >= 20 && ReadAt(eocdPos - 20, loc, sizeof loc) && IsSig(loc, 6, 7)) {
      // The locator must name disk 0 and at most one disk in total.
      if (coding::DecodeFixed32(loc + 4) != 0 || coding::DecodeFixed32(loc + 16) > 1) return ZR_NOTSUPPORTED;
      // Where the locator says, else (bytes prepended) right before the locator.
      uint8_t z[56];
      if (eocdPos < 20 + sizeof z) return ZR_CORRUPT;
      // lastPos is where a 56-byte Zip64 end record starts if it ends right at the locator: for
      // eocdPos 1000 it is 924.
      const uint64_t lastPos = eocdPos - 20 - sizeof z;
      uint64_t zPos = coding::DecodeFixed64(loc + 8);
      // The stored position counts only if it is at or before lastPos and a signature is there;
      // otherwise the record must sit exactly at lastPos.
      if (!(zPos <= lastPos && ReadAt(zPos, z, sizeof z) && IsSig(z, 6, 6))) {
        zPos = lastPos;
        if (!ReadAt(zPos, z, sizeof z) || !IsSig(z, 6, 6)) return ZR_CORRUPT;
      }
      // As for the plain end record: both disk numbers zero, and the count on this disk must equal
      // the total.
      if (coding::DecodeFixed32(z + 16) != 0 || coding::DecodeFixed32(z + 20) != 0) return ZR_NOTSUPPORTED;
      entries = coding::DecodeFixed64(z + 32);
      if (coding::DecodeFixed64(z + 24) != entries) return ZR_NOTSUPPORTED;
      cdSize = coding::DecodeFixed64(z + 40);
      cdOffset = coding::DecodeFixed64(z + 48);
      // The directory now ends where the Zip64 end record starts, not at the plain end record.
      cdEnd = zPos;
    }
  }
  // Bytes prepended to the archive (self-extractors) shift every offset.
  if (cdOffset > cdEnd || cdSize > cdEnd - cdOffset) return ZR_CORRUPT;
  // Each record takes at least 46 bytes of the directory.
  if (entries > cdSize / 46) return ZR_CORRUPT;
  // Example: with 4096 bytes prepended, cdOffset 5000 and cdSize 300 against a directory ending at
  // 9396 give bias 4096 and cdStart 9096; every item offset gets the same bias.
  uint64_t bias = cdEnd - (cdOffset + cdSize);
  uint64_t cdStart = cdOffset + bias;
  std::vector<uint8_t> cd(static_cast<size_t>(cdSize));
  if (!ReadAt(cdStart, cd.data(), cd.size())) return ZR_READ;

  std::vector<Item> items;
  // entries was held to cdSize / 46 above, so this reservation grows only with the directory's
  // real size.
  items.reserve(static_cast<size_t>(entries));
  uint64_t pos = 0;
  for (uint64_t n = 0; n < entries; ++n) {
    // Each record is checked on its fixed 46 bytes, then on its full length computed in 64 bits,
    // before any field is read.
    if (pos + 46 > cd.size()) return ZR_CORRUPT;
    const uint8_t* h = cd.data() + pos;
    if (!IsSig(h, 1, 2)) return ZR_CORRUPT;
    uint16_t nameLen = coding::DecodeFixed16(h + 28);
    uint16_t extraLen = coding::DecodeFixed16(h + 30);
    uint16_t commentLen = coding::DecodeFixed16(h + 32);
    uint64_t recLen = 46ull + nameLen + extraLen + commentLen;
    if (pos + recLen > cd.size()) return ZR_CORRUPT;
    Item it;
    it.madeBy = coding::DecodeFixed16(h + 4);
    it.flags = coding::DecodeFixed16(h + 8);
    it.method = coding::DecodeFixed16(h + 10);
    it.time = coding::DecodeFixed16(h + 12);
    it.date = coding::DecodeFixed16(h + 14);
    it.crc = coding::DecodeFixed32(h + 16);
    it.csize = coding::DecodeFixed32(h + 20);
    it.usize = coding::DecodeFixed32(h + 24);
    it.extAttr = coding::DecodeFixed32(h + 38);
    it.offset = static_cast<uint64_t>(coding::DecodeFixed32(h + 42)) + bias;
    it.mtime = ZipDosToFileTime(it.time, it.date);
    const char* rawName = reinterpret_cast<const char*>(h + 46);
    const uint8_t* extra = h + 46 + nameLen;
    std::wstring unicodePath;
    // Extra blocks are a 4-byte id and length header followed by data; a block that overruns
    // extraLen ends the walk and earlier results stand.
    for (uint32_t x = 0; x + 4 <= extraLen;) {
      uint16_t id = coding::DecodeFixed16(extra + x), len = coding::DecodeFixed16(extra + x + 2);
      if (x + 4ull + len > extraLen) break;
      const uint8_t* d = extra + x + 4;
      // Bit 0 of the flags byte says the modification time follows.
      if (id == 0x5455 && len >= 5 && (d[0] & 1)) {
        // Extended timestamp: UTC seconds since 1970.
        int64_t t = static_cast<int32_t>(coding::DecodeFixed32(d + 1));
        // Sign-extended, so times before 1970 go negative; seconds become 100-ns ticks, e.g. t = 1
        // adds 10,000,000 to kUnixEpochAsFileTime.
        it.mtime = static_cast<uint64_t>(static_cast<int64_t>(kUnixEpochAsFileTime) + t * 10000000ll);
      } else if (id == 0x7075 && len >= 5 && d[0] == 1 &&
                 coding::DecodeFixed32(d + 1) == Crc(0, rawName, nameLen)) {
        // Used only in version 1 and when its CRC matches the raw header name, so a block left
        // from an earlier name is ignored.
        unicodePath = FromUtf8(reinterpret_cast<const char*>(d + 5), len - 5u);
      }
      x += 4u + len;
    }
    std::string raw(rawName, nameLen);
    size_t nul = raw.find('\0');
    if (nul != std::string::npos) raw.resize(nul);
    // Precedence: the UTF-8 flag, then a valid Unicode path block, then unflagged Unix text that
    // passes IsUtf8Text, else the ANSI code page.
    if (it.flags & kFlagUtf8Name)
      it.name = FromUtf8(raw);
    else if (!unicodePath.empty())
      it.name = unicodePath;
    else if ((it.madeBy >> 8) == 3 && IsUtf8Text(raw))
      it.name = FromUtf8(raw);  // Unix tools write the locale's text, nowadays UTF-8, unflagged
    else
      it.name = AnsiToWide(raw.data(), raw.size());
    // Stored names always use backslashes; FindItem, the trailing-separator directory test and
    // UnzipToFile rely on that.
    for (wchar_t& c : it.name)
      if (c == L'/') c = L'\\';
    uint32_t host = it.madeBy >> 8;
    // A Unix host keeps its mode in the high 16 bits; the file-type bits under 0170000 equal
    // 0040000 for a directory.
    bool unixDir = host == 3 && ((it.extAttr >> 16) & 0170000) == 0040000;
    // For non-Unix hosts the directory attribute counts only together with a declared size of
    // zero.
    it.isDir = (!it.name.empty() && it.name.back() == L'\\') || unixDir ||
               (host != 3 && (it.extAttr & kZipAttrDirectory) != 0 && it.usize == 0);
    items.push_back(std::move(it));
    pos += recLen;
  }
  // Items are published and m_open set only after every record parsed; an earlier return leaves
  // the reader closed for the calling Open method to reset.
  m_items.swap(items);
  m_open = true;
  return ZR_OK;
}

void CZipReader::FillEntry(uint32_t index, ZIPENTRY* ze) const {
  const Item& it = m_items[index];
  ze->index = index;
  // Non-Unix hosts give their DOS bits; Unix hosts start from nothing and take only the read-only
  // bit from the mode.
  uint32_t attr = (it.madeBy >> 8) == 3 ? 0 : (it.extAttr & 0x27);  // read-only, hidden, system, archive
  // Only when a mode is present: a clear owner write bit 0200 sets read-only, e.g. mode 0100444
  // gives attribute 1.
  if ((it.madeBy >> 8) == 3 && !(((it.extAttr >> 16) & 0200)) && (it.extAttr >> 16) != 0)
    attr |= 1;  // no owner write bit: read-only
  if (it.isDir) attr |= kZipAttrDirectory;
  if (attr == 0) attr = kZipAttrNormal;
  ze->attributes = attr;
  ze->accessTime = ze->createTime = ze->modifyTime = it.mtime;
  ze->compressedSize = it.csize;
  ze->uncompressedSize = it.usize;
  // At most 259 characters plus the terminator are written; longer names are cut.
  size_t n = std::min<size_t>(it.name.size(), 259);
  for (size_t i = 0; i < n; ++i) ze->name[i] = it.name[i];
  ze->name[n] = 0;
}

uint32_t CZipReader::GetItem(ZIPENTRY* ze) const {
  if (ze == nullptr) return ZR_ARGS;
  if (!m_open) return ZR_ARGS;
  // Index 0xFFFFFFFF asks for the count: the entry is zeroed and only index is filled.
  if (ze->index == 0xFFFFFFFFu) {
    std::memset(ze, 0, sizeof *ze);
    ze->index = Count();
    return ZR_OK;
  }
  if (ze->index >= Count()) return ZR_ARGS;
  FillEntry(ze->index, ze);
  return ZR_OK;
}

uint32_t CZipReader::FindItem(const wchar_t* name, bool ignoreCase, ZIPENTRY* ze) const {
  if (!m_open || name == nullptr || ze == nullptr) return ZR_ARGS;
  std::wstring want(name);
  // Slashes in the query become backslashes to match stored names; when names repeat, the first in
  // directory order wins.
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
  // Compared in 64 bits: a stored item may not expand, and a deflated one may declare at most 1032
  // bytes per stored byte plus 1024, e.g. csize 10 allows usize up to 11344.
  if (it.method == 0) return it.usize <= it.csize;
  return static_cast<uint64_t>(it.usize) <= static_cast<uint64_t>(it.csize) * 1032 + 1024;
}

uint32_t CZipReader::InflateWhole(const Item& it, uint64_t dataPos, uint64_t left,
                                  ZipCryptoKeys* keys, Sink* sink) const {
#ifdef TESSEL_HAVE_LIBDEFLATE
  // Items up to this size are inflated in one call into the sink's room.
  const uint64_t kWholeBound = 64u * 1024 * 1024;
  const uint64_t expect = it.usize;
  // Returning kNotWhole makes Extract stream instead, and every such return happens before keys
  // are touched, so decryption can restart at the first data byte; any other return is final.
  if (expect == 0 || left > kWholeBound || expect > kWholeBound) return kNotWhole;
  size_t room = 0;
  uint8_t* w = sink->Window(static_cast<size_t>(expect), &room);
  // The sink must hand out the whole output in one window; a FileSink scratch or a BufferSink's
  // leftover room that is too small sends the item to streaming.
  if (room < expect) return kNotWhole;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (d == nullptr) return kNotWhole;
  const uint8_t* in;
  std::unique_ptr<uint8_t[]> copy;
  // Plain mapped data is read in place; handle-backed or encrypted data is copied, and the copy is
  // decrypted in order.
  if (m_mem != nullptr && keys == nullptr) {
    in = m_mem + dataPos;
  } else {
    // nothrow, so a failed allocation falls back to streaming instead of throwing.
    copy.reset(new (std::nothrow) uint8_t[left > 0 ? static_cast<size_t>(left) : 1]);
    if (!copy) {
      libdeflate_free_decompressor(d);
      return kNotWhole;  // no room for the packed bytes: stream them
    }
    if (!ReadAt(dataPos, copy.get(), static_cast<size_t>(left))) {
      libdeflate_free_decompressor(d);
      return ZR_READ;
    }
    if (keys != nullptr)
      for (uint64_t i = 0; i < left; ++i) copy[i] = keys->DecryptByte(copy[i]);
    in = copy.get();
  }
  size_t used = 0, got = 0;
  // The output limit is expect, so a stream running longer fails and one stopping early leaves got
  // below expect.
  libdeflate_result res = libdeflate_deflate_decompress_ex(d, in, static_cast<size_t>(left), w,
                                                           static_cast<size_t>(expect), &used, &got);
  libdeflate_free_decompressor(d);
  uint32_t bad = keys != nullptr ? ZR_PASSWORD : ZR_CORRUPT;
  // A short stream, one running past the declared size, or damage.
  if (res != LIBDEFLATE_SUCCESS || got != expect) return bad;
  // The CRC is checked before Commit, so a failing item is never committed on this path.
  if (Crc(0, w, got) != it.crc) return bad;
  return sink->Commit(w, got) ? ZR_OK : ZR_WRITE;
#else
  (void)it, (void)dataPos, (void)left, (void)keys, (void)sink;
  return kNotWhole;
#endif
}

// Steps: method and size checks, the local header, the optional 12-byte encryption header, a
// stored copy or inflate, then the produced count and CRC against the directory record.
uint32_t CZipReader::Extract(const Item& it, Sink* sink) const {
  if (it.flags & 0x0040) return ZR_NOTSUPPORTED;  // strong encryption
  if (it.method != 0 && it.method != 8) return ZR_NOTSUPPORTED;
  // Same bounds as IsPlausible, checked before any archive byte is read.
  if (it.method == 0 ? it.usize > it.csize
                     : static_cast<uint64_t>(it.usize) > static_cast<uint64_t>(it.csize) * 1032 + 1024)
    return ZR_CORRUPT;
  uint8_t lh[30];
  if (!ReadAt(it.offset, lh, sizeof lh) || !IsSig(lh, 3, 4)) return ZR_CORRUPT;
  // The data start uses the local header's own name and extra lengths at offsets 26 and 28, which
  // may differ from the directory's.
  uint64_t dataPos = it.offset + 30 + coding::DecodeFixed16(lh + 26) + coding::DecodeFixed16(lh + 28);
  // Bounded by subtraction so csize cannot carry the end past the file.
  if (dataPos > m_size || it.csize > m_size - dataPos) return ZR_CORRUPT;
  uint64_t left = it.csize;

  bool encrypted = (it.flags & 1) != 0;
  // Keys are seeded from the password up front and each decrypted byte advances them, so every
  // data byte must be decrypted exactly once and in order.
  ZipCryptoKeys keys(m_password);
  if (encrypted) {
    if (m_password.empty()) return ZR_PASSWORD;
    if (left < 12) return ZR_CORRUPT;
    uint8_t head[12];
    if (!ReadAt(dataPos, head, 12)) return ZR_READ;
    for (uint8_t& b : head) b = keys.DecryptByte(b);
    // Only one byte is checked, the CRC's high byte or, with flag bit 3, also the DOS time's high
    // byte, so some wrong passwords pass here and fail on the later size or CRC checks.
    bool ok = head[11] == static_cast<uint8_t>(it.crc >> 24);
    if ((it.flags & 8) && head[11] == static_cast<uint8_t>(it.time >> 8)) ok = true;
    if (!ok) return ZR_PASSWORD;
    dataPos += 12;
    left -= 12;
  }
  // A stored item must hold exactly usize bytes once the encryption header is gone.
  if (it.method == 0 && left != it.usize) return ZR_CORRUPT;

  // Compressed bytes in chunks: straight from memory when plain, else copied.
  std::vector<uint8_t> inBuf;
  // Each call hands out the next piece and moves dataPos and left past it: up to 1 GiB straight
  // from the mapping when plain, otherwise up to kChunk bytes read into inBuf and decrypted there.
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
        uint8_t* w = sink->Window(n - done, &room);
        // room never exceeds n - done, so the copy stays inside this input piece.
        std::memcpy(w, p + done, room);
        crc = Crc(crc, w, room);
        if (!sink->Commit(w, room)) return ZR_WRITE;
        done += room;
      }
      produced += n;
    }
  } else {
    // A result other than kNotWhole is final; otherwise streaming starts from the same dataPos,
    // left and key state.
    uint32_t whole = InflateWhole(it, dataPos, left, encrypted ? &keys : nullptr, sink);
    if (whole != kNotWhole) return whole;
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Negative window bits select raw deflate with no zlib header, which is how zip stores it.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return ZR_NOALLOC;
    bool ended = false;
    uint32_t rc = ZR_OK;
    // One byte of output room used after usize bytes are out, to catch any extra output.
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
      uint64_t room64 = expect - produced;
      size_t room = 0;
      uint8_t* w;
      if (room64 == 0) {
        // All declared bytes are out: any further output means a lie about the size.
        w = probe;
        room = 1;
      } else {
        // Capped at 1 GiB because avail_out is a 32-bit count.
        w = sink->Window(static_cast<size_t>(std::min<uint64_t>(room64, 1u << 30)), &room);
      }
      zs.next_out = w;
      zs.avail_out = static_cast<uInt>(room);
      int z = inflate(&zs, Z_NO_FLUSH);
      size_t got = room - zs.avail_out;
      if (z == Z_NEED_DICT || z == Z_DATA_ERROR || z == Z_STREAM_ERROR || z == Z_MEM_ERROR) {
        // Only a memory error becomes ZR_NOALLOC; dictionary, data and stream errors mean bad
        // input.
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
      // Z_BUF_ERROR with input left and nothing produced means no progress, so the loop ends
      // instead of spinning.
      if (z == Z_STREAM_END) ended = true;
      else if (z == Z_BUF_ERROR && zs.avail_in != 0 && got == 0) rc = bad;
    }
    // Runs on every exit from the loop, error or not.
    inflateEnd(&zs);
    if (rc != ZR_OK) return rc;
  }
  // Both methods end here: the count must equal usize exactly and the running CRC must match.
  if (produced != expect) return bad;
  if (crc != it.crc) return bad;
  return ZR_OK;
}

uint32_t CZipReader::UnzipToBuffer(uint32_t index, void* buffer, uint32_t length) {
  if (!m_open || index >= Count()) return ZR_ARGS;
  if (buffer == nullptr && length > 0) return ZR_ARGS;
  const Item& it = m_items[index];
  // Directories give ZR_OK with nothing written.
  if (it.isDir) return ZR_OK;
  BufferSink sink(static_cast<uint8_t*>(buffer), length);
  uint32_t rc = Extract(it, &sink);
  // ZR_MORE comes only after the whole item was decompressed and verified; the buffer then holds
  // its first length bytes.
  if (rc == ZR_OK && it.usize > length) return ZR_MORE;
  return rc;
}

uint32_t CZipReader::UnzipToFile(uint32_t index, const wchar_t* target) {
  if (!m_open || index >= Count()) return ZR_ARGS;
  const Item& it = m_items[index];
  // A non-empty target replaces the item's own name; either way it must pass IsSafeRelativeName
  // before being joined to m_baseDir.
  std::wstring rel = (target != nullptr && *target != 0) ? std::wstring(target) : it.name;
  if (!IsSafeRelativeName(rel)) return ZR_ARGS;
  std::wstring full = platform::NativePath(m_baseDir + rel);
  if (it.isDir) {
    while (!full.empty() && platform::IsPathSeparator(full.back())) full.pop_back();
    if (platform::IsDirectory(full)) return ZR_OK;
    return platform::CreateDirectories(full) ? ZR_OK : ZR_NOFILE;
  }
  size_t cut = full.find_last_of(platform::PathSeparator());
  // cut > 0 skips creating a parent when the only separator is the first character.
  if (cut != std::wstring::npos && cut > 0) {
    std::wstring dir = full.substr(0, cut);
    if (!platform::IsDirectory(dir) && !platform::CreateDirectories(dir)) return ZR_NOFILE;
  }
  platform::FileHandle h =
      platform::OpenFile(full, platform::kAccessWrite, platform::kShareRead, platform::kCreateAlways);
  if (h == nullptr) return ZR_NOFILE;
  FileSink sink(h);
  uint32_t rc = Extract(it, &sink);
  // Flushed before closing so a late write error still fails the extraction.
  if (rc == ZR_OK && !platform::FlushFile(h)) rc = ZR_WRITE;
  platform::CloseFile(h);
  // On any failure the partly written file is removed, so no truncated or unverified output stays
  // behind.
  if (rc != ZR_OK) platform::DeleteFile(full);
  return rc;
}

}  // namespace access
}  // namespace tessel
