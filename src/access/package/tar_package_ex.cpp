// The project package: format, reading and writing. Every length and offset
// of the table is checked against the real file length (64-bit) before use.
#include "tessel/access/package/tar_package_ex.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "access/package/entry_index.h"
#include "access/package/package_util.h"
#include "access/package/tar_package_ex_util.h"
#include "access/package/zip_engine.h"
#include "platform/file_attributes.h"
#include "platform/platform.h"
#include "tessel/access/stream/memory_pool.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

// The tags a project header may carry. A plain header is accepted only with the first; an
// unscrambled one with any of the three.
const wchar_t kProjectTagResource[] = L"Varnex Resource Database File";
const wchar_t kProjectTagVelto[] = L"Velto Kq Prj File";
const wchar_t kProjectTagBillItem[] = L"Varnex BillItem\tDatabase File";
const wchar_t kProjectDamaged[] = L"该工程文件损坏，请查找备份工程文件。";

namespace {

const wchar_t kNotProject[] = L"该工程不是Velto工程文件。";
const wchar_t kStreamFailed[] = L"工程文件包中流获取失败。";
const wchar_t kOutOfMemory[] = L"保存失败，内存不足导致，请关闭其他软件释放内存后重新保存。";
// Entries named ".xmdx" that are longer than this many bytes are stored zipped.
const uint32_t kZipThreshold = 10240;
const uint64_t kMaxPackage = 0xFFFFFFFFull;
// Saving scrambles and writes data in pieces of this size, so its scratch buffer stays at 1 MiB.
const size_t kWriteChunk = 1u << 20;

// Index names are ASCII-lowercased, so lookups through LowerName ignore ASCII case. A null name
// becomes the empty name.
CString LowerName(const wchar_t* name) { return AsciiToLower(CString(name ? name : L"")); }

std::unique_ptr<IRandomReadStream> OwnedStream(c_buffer_ptr& buf) {
  return std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(buf));
}

std::unique_ptr<IRandomReadStream> ViewStream(const uint8_t* p, uint64_t n) {
  return std::unique_ptr<IRandomReadStream>(
      new CMemoryDataReadStream(const_cast<uint8_t*>(p), static_cast<unsigned long>(n)));
}

[[noreturn]] void ThrowWriteError() {
  throw Exception((L"写入文件失败：" + platform::ErrorText(platform::LastError())).c_str());
}

// Each call asks for at most 64 MiB, and a partial write continues from where it stopped. A write
// reporting 0 bytes counts as a failure, so the loop cannot spin.
void WriteOut(void* hFile, const uint8_t* p, size_t n) {
  while (n > 0) {
    uint32_t want = static_cast<uint32_t>(std::min<size_t>(n, 1u << 26));
    uint32_t written = 0;
    if (!platform::WriteFile(hFile, p, want, &written) || written == 0) ThrowWriteError();
    p += written;
    n -= written;
  }
}

// The key stream XOR of ScrambleBytes, eight bytes at a time: the stream
// repeats every key.size() bytes, so a block of 64 periods is laid out once.
void XorKeyStream(uint8_t* buf, size_t n, const std::vector<uint8_t>& key, uint64_t start) {
  // Example: a 3-byte key gives 192-byte blocks and a 195-byte pattern. Starting at phase start %
  // 3, k + i stays below 195.
  size_t period = key.size();
  if (buf == nullptr || n == 0 || period < 2) return;
  size_t blockLen = period * 64;
  std::vector<uint8_t> pattern(blockLen + period);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = key[i % period];
  // blockLen is a multiple of the period, so every block starts at the same key phase and one k
  // serves all of them.
  const uint8_t* k = pattern.data() + static_cast<size_t>(start % period);
  while (n >= blockLen) {
    for (size_t i = 0; i < blockLen; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, buf + i, 8);
      std::memcpy(&b, k + i, 8);
      a ^= b;
      std::memcpy(buf + i, &a, 8);
    }
    buf += blockLen;
    n -= blockLen;
  }
  // The tail is shorter than a block and uses the same k, since whole blocks leave the phase
  // unchanged.
  for (size_t i = 0; i < n; ++i) buf[i] ^= k[i];
}

// dst = src XOR the key stream, returning the byte sum of dst: the save's
// scrambling and check code in one pass.
uint64_t XorCopySum(uint8_t* dst, const uint8_t* src, size_t n, const std::vector<uint8_t>& key, uint64_t start) {
  // A key of fewer than two bytes scrambles nothing, so the data is only copied and summed.
  size_t period = key.size();
  if (period < 2) return ByteSum(static_cast<const uint8_t*>(std::memcpy(dst, src, n)), n);
  // A whole number of key periods and of 512-byte lane groups.
  const size_t blockLen = period * 512;
  std::vector<uint8_t> pattern(blockLen + period);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = key[i % period];
  const uint8_t* k = pattern.data() + static_cast<size_t>(start % period);
  const uint64_t mask = 0x00FF00FF00FF00FFull;
  uint64_t sum = 0;
  while (n >= blockLen) {
    // Lanes are folded every 64 words, before a 16-bit lane can overflow.
    for (size_t base = 0; base < blockLen; base += 512) {
      uint64_t lanes = 0;
      for (size_t i = base; i < base + 512; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, src + i, 8);
        std::memcpy(&b, k + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
        // Each word adds two bytes to each 16-bit lane, at most 510. Sixty-four words give at most
        // 32640, below 65536, so no lane spills into the next.
        lanes += (a & mask) + ((a >> 8) & mask);
      }
      sum += (lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48);
    }
    src += blockLen;
    dst += blockLen;
    n -= blockLen;
  }
  // Bytes after the last whole block are XORed and summed one at a time with the same k.
  for (size_t i = 0; i < n; ++i) {
    dst[i] = static_cast<uint8_t>(src[i] ^ k[i]);
    sum += dst[i];
  }
  return sum;
}

}  // namespace

// The sum of all bytes as unsigned values, used for the check code; 0 when n is 0.
uint64_t ByteSum(const uint8_t* p, size_t n) {
  uint64_t sum = 0;
  // Eight bytes at a time into four 16-bit lanes, folded before they can overflow.
  const uint64_t mask = 0x00FF00FF00FF00FFull;
  while (n >= 8) {
    // At most 128 words per fold: each adds up to 510 to a lane, and 128 * 510 = 65280 still fits
    // in 16 bits.
    size_t blocks = std::min<size_t>(n / 8, 128);
    uint64_t lanes = 0;
    for (size_t i = 0; i < blocks; ++i) {
      uint64_t x;
      std::memcpy(&x, p + 8 * i, 8);
      lanes += (x & mask) + ((x >> 8) & mask);
    }
    sum += (lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48);
    p += 8 * blocks;
    n -= 8 * blocks;
  }
  while (n-- > 0) sum += *p++;
  return sum;
}

// The header is accepted as read when it carries the resource tag. Otherwise a copy is unscrambled
// with the password's key and any of the three tags is accepted. On success, h holds the decoded
// header and raw the unscrambled bytes; on failure, raw is left as read.
bool DecodeProjectHeader(uint8_t* raw, const CString& password, TARFILEHEADER* h) {
  DecodeTarHeader(raw, h);
  if (AsciiEqualNoCase(TarHeaderTag(*h).c_str(), kProjectTagResource)) return true;
  std::vector<uint8_t> key = PackageKeyBytes(password);
  uint8_t copy[kTarHeaderSize];
  std::memcpy(copy, raw, sizeof copy);
  ScrambleBytes(copy, sizeof copy, key, 0);
  TARFILEHEADER u;
  DecodeTarHeader(copy, &u);
  CString tag = TarHeaderTag(u);
  for (const wchar_t* t : {kProjectTagResource, kProjectTagVelto, kProjectTagBillItem}) {
    if (AsciiEqualNoCase(tag.c_str(), t)) {
      *h = u;
      std::memcpy(raw, copy, sizeof copy);
      return true;
    }
  }
  return false;
}

// The check code holds the low 8 bytes of sum, least significant first. The other 22 bytes are
// zero.
void PutCheckCode(TARFILEHEADER* h, uint64_t sum) {
  std::memset(h->checkCode, 0, sizeof h->checkCode);
  for (int i = 0; i < 8; ++i) h->checkCode[i] = static_cast<uint8_t>(sum >> (8 * i));
}

// Example: "A.XMDX" of 10241 bytes is zipped. At 10240 bytes, or with any other ending, it is not.
// The ending is compared ignoring ASCII case.
bool IsZippedEntry(const wchar_t* name, uint64_t unpackedLength) {
  if (unpackedLength <= kZipThreshold || name == nullptr) return false;
  size_t n = std::wcslen(name);
  return n >= 5 && AsciiEqualNoCase(name + n - 5, L".xmdx");
}

// ------------------------------------------------------------------ CTarFilePackageEx

CTarFilePackageEx::CTarFilePackageEx() : CTarFilePackageEx(kTarFlagScrambleHeader | kTarFlagScrambleData) {}

// m_flags is set in the initializer list, before _initFileHeaderStruct reads it for the header's
// flags.
CTarFilePackageEx::CTarFilePackageEx(unsigned long flags)
    : m_view(nullptr), m_viewSize(0), m_mapImpl(nullptr), m_wholeFile(nullptr), m_dataPlain(false), m_flags(flags),
      m_entries(new EntryIndex) {
  m_password = GetDefaultPackageKey();
  _initFileHeaderStruct(&m_header);
}

CTarFilePackageEx::~CTarFilePackageEx() {
  close();
  delete m_entries;
}

void CTarFilePackageEx::_initFileHeaderStruct(TARFILEHEADER* h) {
  std::memset(h, 0, sizeof *h);
  for (size_t i = 0; kProjectTagResource[i] != 0; ++i) h->tag[i] = static_cast<uint16_t>(kProjectTagResource[i]);
  h->version = 0;
  h->flags = static_cast<uint32_t>(m_flags);
  h->headerSize = kTarHeaderSize;
  h->tableLength = 0;
}

int CTarFilePackageEx::_encryptDataBuffer(unsigned char* buf, unsigned long len, const wchar_t* key,
                                          unsigned long keyLen) {
  if (buf == nullptr || len == 0 || key == nullptr || keyLen == 0) return 0;
  ScrambleBytes(buf, len, PackageKeyBytes(CString(key, keyLen)), 0);
  return 0;
}

FILEENTRY* CTarFilePackageEx::_newFileEntry(const wchar_t* name) { return NewFileEntry(name); }

void CTarFilePackageEx::_deleteFileEntry(FILEENTRY* entry) { DeleteFileEntry(entry); }

// A missing or empty path, or a directory, throws before anything is opened. The file's read-only
// attribute is cleared before the base class opens it.
void CTarFilePackageEx::open(const wchar_t* path) {
  CString p = path ? path : L"";
  if (p.empty() || !platform::PathExists(p) || platform::IsDirectory(p))
    throw Exception((L"找不到指定的文件：" + p).c_str());
  platform::SetReadOnly(p, false);
  IFilePackage::open(p.c_str());
}

void CTarFilePackageEx::FreeEntriesNoLock() { m_entries->Clear(); }

void CTarFilePackageEx::ReleaseWholeFile() {
  // m_dataPlain is reset together with the memory it describes, so the next file's data starts out
  // taken as scrambled.
  m_dataPlain = false;
  UnmapView(&m_view, &m_viewSize, &m_mapImpl);
  delete m_wholeFile;
  m_wholeFile = nullptr;
}

void CTarFilePackageEx::close() {
  {
    ExclusiveHold lock(m_rwLock);
    FreeEntriesNoLock();
  }
  // The context's stream views these bytes: it goes first.
  IFilePackage::close();
  ReleaseWholeFile();
}

// When only a handle was given, the context gets a read stream, tried in order: the whole file in
// committed memory, a mapping, then a stream over the handle. The header and table are then read
// into a fresh entry list.
void CTarFilePackageEx::_updateContext(OPENCONTEXT* context) {
  IFilePackage::_updateContext(context);
  try {
    if (context->hFile != nullptr && context->readStream == nullptr) {
      int64_t size = 0;
      if (!platform::GetFileSize(context->hFile, &size) || size < 0) size = 0;
      if (static_cast<uint64_t>(size) > kMaxPackage) throw Exception(kProjectDamaged);
      if (size > 0) {
        // (a) the whole file in committed memory
        std::unique_ptr<CVirtualMemReadStream> whole(new CVirtualMemReadStream);
        bool loaded = false;
        try {
          // The load counts only when exactly the file's size arrived. A shortfall or an exception
          // falls back to mapping.
          loaded = platform::SeekFile(context->hFile, 0, platform::kSeekBegin, nullptr) &&
                   whole->InitDataFromFile(context->hFile) != 0 &&
                   whole->GetLength() == static_cast<uint64_t>(size);
        } catch (Exception&) {
          loaded = false;
        } catch (CAtlException&) {
          loaded = false;
        }
        if (loaded) {
          // m_view stays null in this case. That is how ReadStoredCopy and _submitToFile tell the
          // whole file in memory from a mapping.
          m_wholeFile = whole.release();
          context->readStream = new CMemoryDataReadStream(m_wholeFile->getOriginalBuffer(), m_wholeFile->GetLength());
        } else {
          // (b) mapped, (c) streamed
          platform::Mapping m;
          if (platform::MapFile(context->hFile, &m) && m.data != nullptr) {
            m_view = m.data;
            m_viewSize = m.size;
            m_mapImpl = m.impl;
            context->readStream =
                new CMemoryDataReadStream(const_cast<uint8_t*>(m.data), static_cast<unsigned long>(m.size));
          } else {
            LogPackage(L"MapFile内存映射失败");
            context->readStream = new CFileDataReadStream(context->hFile);
          }
        }
      } else {
        // An empty file gets a handle stream, and the check below then treats it as an empty
        // package.
        context->readStream = new CFileDataReadStream(context->hFile);
      }
      context->ownsReadStream = 1;
    }
    if (context->readStream == nullptr) {
      LogPackage(L"Tar文件访问-CTarFilePackageEx::_updateContext获取数据流失败");
      throw Exception(L"缺少数据流。");
    }
    IRandomReadStream* s = context->readStream;
    uint64_t length = s->GetLength();
    {
      ExclusiveHold lock(m_rwLock);
      FreeEntriesNoLock();
    }
    // Only a zero-length file is an empty package. Anything shorter than a header is refused as
    // not a project.
    if (length == 0) return;  // an empty package
    if (length < kTarHeaderSize) throw Exception(kNotProject);

    uint8_t raw[kTarHeaderSize];
    if (!ReadExact(s, 0, raw, kTarHeaderSize)) throw Exception(kNotProject);
    TARFILEHEADER h;
    // On success raw is unscrambled in place and h holds the accepted header.
    if (!DecodeProjectHeader(raw, m_password, &h)) throw Exception(kNotProject);
    if (h.version > 0) throw Exception(Format(L"不支持高版本“%d”的文件。", static_cast<int>(h.version)).c_str());
    m_header = h;

    uint64_t tableLength = h.tableLength;
    if (tableLength == 0) return;  // a bare header lists nothing
    if (tableLength < 4 || kTarHeaderSize + tableLength > length) throw Exception(kProjectDamaged);
    std::vector<uint8_t> table(static_cast<size_t>(tableLength));
    if (!ReadExact(s, kTarHeaderSize, table.data(), table.size())) throw Exception(kProjectDamaged);
    // The table's key stream starts at position 0 of its own, independent of the header's.
    if (h.flags & kTarFlagScrambleHeader) ScrambleBytes(table.data(), table.size(), PackageKeyBytes(m_password), 0);
    _loadFileEntryList(table.data(), static_cast<unsigned long>(table.size()));
    // Runs after the table is loaded, since it needs every read entry's range.
    UnscrambleInPlace();
  } catch (...) {
    {
      // A failed open leaves no entries, no stream in the context and the default header. The
      // exception is passed on.
      ExclusiveHold lock(m_rwLock);
      FreeEntriesNoLock();
    }
    // The context's stream may view the whole-file bytes: release it first.
    if (context->ownsReadStream) delete context->readStream;
    context->readStream = nullptr;
    ReleaseWholeFile();
    _initFileHeaderStruct(&m_header);
    throw;
  }
}

// After a 4-byte count, each record has 16 bytes (unpacked length, stored length, data offset, and
// name length in units counting the NUL) followed by the name.
void CTarFilePackageEx::_loadFileEntryList(void* tablePtr, unsigned long tableLength) {
  const uint8_t* table = static_cast<const uint8_t*>(tablePtr);
  // The stream length is read before the lock is taken. With no stream it is 0, so any record with
  // data or a nonzero offset is refused.
  uint64_t streamLength = m_context && m_context->readStream ? m_context->readStream->GetLength() : 0;
  ExclusiveHold lock(m_rwLock);
  FreeEntriesNoLock();
  if (tableLength < 4) throw Exception(kProjectDamaged);
  uint32_t count = coding::DecodeFixed32(table);
  // No more than the table can hold: a record has 16 bytes and a name unit.
  m_entries->Reserve(EntryIndex::kRead, std::min<size_t>(count, (tableLength - 4) / 18));
  size_t pos = 4;
  for (uint32_t i = 0; i < count; ++i) {
    // Remaining bytes are compared rather than pos advanced first, so nothing overflows.
    if (tableLength - pos < 16) throw Exception(kProjectDamaged);
    const uint8_t* r = table + pos;
    uint32_t unpacked = coding::DecodeFixed32(r), stored = coding::DecodeFixed32(r + 4), offset = coding::DecodeFixed32(r + 8), nameLength = coding::DecodeFixed32(r + 12);
    if (nameLength > 260) throw Exception(L"该工程文件损坏，文件名称过长。");
    if (nameLength == 0 || tableLength - pos - 16 < 2ull * nameLength) throw Exception(kProjectDamaged);
    // Checked against the stored length, which may be zipped, since that is what lies in the file.
    if (static_cast<uint64_t>(offset) + stored > streamLength) throw Exception(kProjectDamaged);

    ENTRYHEADER* rec = static_cast<ENTRYHEADER*>(std::calloc(1, sizeof(ENTRYHEADER)));
    if (rec == nullptr) AtlThrow(kE_OUTOFMEMORY);
    rec->unpackedLength = unpacked;
    rec->storedLength = stored;
    rec->dataOffset = offset;
    rec->nameLength = nameLength;
    // All nameLength units are kept in the record, so a save writes them back exactly. The entry's
    // own name is cut at the first NUL and lowercased.
    for (uint32_t k = 0; k < nameLength; ++k) rec->name[k] = coding::DecodeFixed16(r + 16 + 2 * k);
    size_t units = 0;
    while (units < nameLength && rec->name[units] != 0) ++units;
    CString name = LowerName(FromUtf16(reinterpret_cast<const char16_t*>(rec->name), units).c_str());
    FILEENTRY* e = _newFileEntry(name.c_str());
    e->size = unpacked;
    e->storedSize = stored;
    e->sourceKind = kEntrySourceRecord;
    e->source = rec;
    // A read record counts its stored name length, so a save's table is as long as the one read.
    // Example: a name length of 3 gives 16 + 2 * 3 = 22 bytes.
    m_entries->Append(EntryIndex::kRead, e, TableRecordLength(e), stored);
    pos += 16 + 2ull * nameLength;
  }
}

// The whole file is this package's own memory: scrambled entry data is
// unscrambled there once, so every entry is then read as a view without a
// copy. Only when the entries' ranges do not overlap (a hostile table could
// make them), else each read unscrambles its own copy.
void CTarFilePackageEx::UnscrambleInPlace() {
  // Applies only to the whole file in committed memory with scrambled data; a mapped view is left
  // as is.
  if (m_wholeFile == nullptr || !(m_header.flags & kTarFlagScrambleData)) return;
  std::vector<uint8_t> key = PackageKeyBytes(m_password);
  // An empty or NUL-only key scrambles nothing, so m_dataPlain stays false.
  if (key.size() < 2) return;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  {
    SharedHold lock(m_rwLock);
    for (FILEENTRY* e : m_entries->Entries(EntryIndex::kRead)) {
      const ENTRYHEADER* rec = static_cast<const ENTRYHEADER*>(e->source);
      if (rec->storedLength > 0) ranges.emplace_back(rec->dataOffset, rec->storedLength);
    }
  }
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i - 1].first + ranges[i - 1].second > ranges[i].first) return;
  uint8_t* base = static_cast<uint8_t*>(m_wholeFile->getOriginalBuffer());
  uint64_t length = m_wholeFile->GetLength();
  for (const auto& r : ranges) {
    if (r.first + r.second > length) return;  // refused at loading already
  }
  // The key restarts at 0 for each entry, as the entries were written.
  for (const auto& r : ranges) XorKeyStream(base + r.first, static_cast<size_t>(r.second), key, 0);
  // From here on, ReadStoredCopy returns plain views and _submitToFile treats the stored bytes as
  // unscrambled.
  m_dataPlain = true;
}

bool CTarFilePackageEx::IsMemberNoLock(const FILEENTRY* entry) const {
  return m_entries->Contains(entry);
}

std::unique_ptr<IEntryEnumeration> CTarFilePackageEx::getEntries() {
  std::unique_ptr<CEntryEnumeration> en(new CEntryEnumeration);
  SharedHold lock(m_rwLock);
  m_entries->AppendTo(&en->getEntryList());
  return std::unique_ptr<IEntryEnumeration>(en.release());
}

FILEENTRY* CTarFilePackageEx::getEntry(const wchar_t* name) { return getEntryWithRLock(name); }

FILEENTRY* CTarFilePackageEx::_findEntryInArrayNoLock(const wchar_t* lowerName) {
  return m_entries->FindExact(lowerName);
}

FILEENTRY* CTarFilePackageEx::getEntryWithRLock(const wchar_t* name) {
  CString lower = LowerName(name);
  SharedHold lock(m_rwLock);
  return _findEntryInArrayNoLock(lower.c_str());
}

void CTarFilePackageEx::removeEntry(FILEENTRY* const entry) {
  ExclusiveHold lock(m_rwLock);
  if (!m_entries->Erase(entry)) ThrowNoEntry(entry);
}

// Returns a read entry's stored bytes, unscrambled but still zipped if they were zipped. How
// depends on the context's stream. A stream over the handle is read into a copy. The whole file in
// memory is viewed, or copied when still scrambled. A mapping is always copied.
std::unique_ptr<IRandomReadStream> CTarFilePackageEx::ReadStoredCopy(FILEENTRY* entry, const ENTRYHEADER& rec) {
  bool scrambled = (m_header.flags & kTarFlagScrambleData) != 0 && !m_dataPlain;
  IRandomReadStream* s = m_context ? m_context->readStream : nullptr;
  if (s == nullptr) throw Exception(L"缺少数据流。");
  uint64_t offset = rec.dataOffset, length = rec.storedLength;
  CMemoryDataReadStream* mem = dynamic_cast<CMemoryDataReadStream*>(s);
  if (mem == nullptr) {
    c_buffer_ptr buf = c_buffer_ptr::alloc(static_cast<unsigned long>(length));
    if (length > 0 && !ReadExact(s, offset, buf.get(), static_cast<size_t>(length))) throw Exception(kStreamFailed);
    if (scrambled) XorKeyStream(buf.get(), static_cast<size_t>(length), PackageKeyBytes(m_password), 0);
    return OwnedStream(buf);
  }
  // The range is checked again against the stream actually held.
  if (offset + length > mem->GetLength()) throw Exception(kStreamFailed);
  const uint8_t* base = static_cast<const uint8_t*>(mem->getOriginalBuffer());
  if (m_view == nullptr) {
    // The whole file in committed memory: always readable.
    if (!scrambled) return ViewStream(base + offset, length);
    c_buffer_ptr buf = c_buffer_ptr::alloc(static_cast<unsigned long>(length));
    if (length > 0) std::memcpy(buf.get(), base + offset, static_cast<size_t>(length));
    XorKeyStream(buf.get(), static_cast<size_t>(length), PackageKeyBytes(m_password), 0);
    return OwnedStream(buf);
  }
  // A mapping: another process may have shrunk the file under it, so its
  // bytes are copied through the guarded copy, never handed out as a view.
  c_buffer_ptr buf = c_buffer_ptr::alloc(static_cast<unsigned long>(length));
  platform::Mapping m;
  m.data = m_view;
  m.size = m_viewSize;
  m.impl = m_mapImpl;
  if (length > 0 && !platform::SafeCopyMapped(m, offset, buf.get(), static_cast<size_t>(length))) {
    if (platform::PathExists(platform::ApplicationDirectory() + L"开发问题调试DEDE.test")) {
      std::memset(buf.get(), 0, static_cast<size_t>(length));
      return OwnedStream(buf);
    }
    throw Exception((CString(entry->name) + L"流获取出现严重问题，请不要操作软件，联系客服进行问题处理！").c_str());
  }
  if (scrambled) XorKeyStream(buf.get(), static_cast<size_t>(length), PackageKeyBytes(m_password), 0);
  return OwnedStream(buf);
}

// The entry's kind and record are taken under the shared lock, and the record is copied. The read
// below then runs without holding the lock.
std::unique_ptr<IRandomReadStream> CTarFilePackageEx::getOriginalReadStream(FILEENTRY* const entry) {
  ENTRYHEADER rec;
  uint32_t kind;
  IRandomReadStream* source = nullptr;
  {
    SharedHold lock(m_rwLock);
    if (!IsMemberNoLock(entry)) {
      LogPackage(Format(L"Tar文件访问CTarFilePackageEx-getOriginalReadStream文件信息获取失败，文件:%s",
                        entry ? entry->name : L"entry为空"));
      ThrowNoEntry(entry);
    }
    kind = entry->sourceKind;
    if (kind == kEntrySourceRecord) rec = *static_cast<const ENTRYHEADER*>(entry->source);
    if (kind == kEntrySourceStream) source = static_cast<IRandomReadStream*>(entry->source);
  }
  if (kind == kEntrySourceStream) {
    CMemoryDataReadStream* m = dynamic_cast<CMemoryDataReadStream*>(source);
    if (m == nullptr) {
      LogPackage(Format(L"Tar文件访问CTarFilePackageEx-getOriginalReadStream文件流获取失败，文件:%s", entry->name));
      throw Exception(
          (CString(entry->name) + L"还在内存中，需要为CMemoryDataReadStream类型的原始数据流才能读取。").c_str());
    }
    // A second stream over the same buffer, so the caller can read and destroy it without touching
    // the entry's own stream.
    return std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(m->getOriginalBuffer(), m->GetLength()));
  }
  // An entry with no source gives null.
  if (kind != kEntrySourceRecord) return nullptr;
  return ReadStoredCopy(entry, rec);
}

// Zipped entries are unzipped into a fresh buffer; IsZippedEntry decides this from the recorded
// unpacked size. Failures on the way are logged and give null rather than throwing.
std::unique_ptr<IRandomReadStream> CTarFilePackageEx::getReadStream(FILEENTRY* const entry) {
  std::unique_ptr<IRandomReadStream> stored = getOriginalReadStream(entry);
  if (!stored) {
    LogPackage(Format(L"Tar文件访问-CTarFilePackageEx::getReadStream获取文件流失败，文件:%s", entry->name));
    return nullptr;
  }
  if (!IsZippedEntry(entry->name, entry->size)) return stored;
  CMemoryDataReadStream* mem = dynamic_cast<CMemoryDataReadStream*>(stored.get());
  if (mem == nullptr) {
    LogPackage(Format(L"Tar文件访问-CTarFilePackageEx::getReadStream转换内存流失败，文件:%s", entry->name));
    return nullptr;
  }
  CZipReader zip;
  if (zip.OpenMemory(mem->getOriginalBuffer(), mem->GetLength(), "") != ZR_OK) {
    LogPackage(Format(L"Tar文件访问-CTarFilePackageEx::getReadStream打开Zip格式内存流失败，文件:%s", entry->name));
    return nullptr;
  }
  ZIPENTRY ze;
  std::memset(&ze, 0, sizeof ze);
  // Only item 0 is read, the single item that ZipStream adds.
  ze.index = 0;
  // An archive that claims more output than its data can give is refused
  // before anything is allocated for it.
  if (zip.Count() == 0 || zip.GetItem(&ze) != ZR_OK || !zip.IsPlausible(0)) {
    LogPackage(Format(L"Tar文件访问-CTarFilePackageEx::getReadStream取得Zip格式文件信息失败，文件:%s", entry->name));
    return nullptr;
  }
  c_buffer_ptr buf;
  try {
    // ze.uncompressedSize comes from the archive, so a failed allocation is caught and reported as
    // null.
    buf = c_buffer_ptr::alloc(ze.uncompressedSize);
  } catch (CAtlException&) {
    buf.reset();
  } catch (std::bad_alloc&) {
    buf.reset();
  }
  if ((buf.get() == nullptr) || zip.UnzipToBuffer(0, buf.get(), ze.uncompressedSize) != ZR_OK) {
    LogPackage(Format(L"Tar文件访问-CTarFilePackageEx::getReadStream解压Zip格式到内存中失败，文件:%s", entry->name));
    return nullptr;
  }
  zip.Close();
  return OwnedStream(buf);
}

// Zips data into a fresh buffer as one item called name. Any failure gives null, and putNextEntry
// then lists the entry without content.
std::unique_ptr<IRandomReadStream> CTarFilePackageEx::ZipStream(const CString& name,
                                                                std::unique_ptr<IRandomReadStream> data) {
  if (!data) return nullptr;
  unsigned long length = data->GetLength();
  c_buffer_ptr owned;
  const uint8_t* bytes = nullptr;
  // A memory stream's bytes are used where they lie. Other streams are first read into a copy.
  CMemoryDataReadStream* mem = dynamic_cast<CMemoryDataReadStream*>(data.get());
  if (mem != nullptr) {
    bytes = static_cast<const uint8_t*>(mem->getOriginalBuffer());
  } else {
    owned = c_buffer_ptr::alloc(length);
    if (length > 0 && !ReadExact(data.get(), 0, owned.get(), length)) {
      LogPackage(Format(L"Tar文件访问-CTarFilePackageEx::ZipStream压缩文件:%s失败", name.c_str()));
      return nullptr;
    }
    bytes = owned.get();
  }
  // Room for what the engine writes for one item: the local header and the
  // central record, each with the name, the end record, and the data, which
  // the engine stores unchanged when deflating would not shrink it.
  uint64_t nameBytes = ToUtf8(name).size();
  // Example: the name "a.xmdx" (6 UTF-8 bytes) with 20000 data bytes needs 30 + 6 + 20000 + 46 + 6
  // + 22 = 20110 bytes.
  uint64_t capacity = 30 + nameBytes + length + 46 + nameBytes + 22;
  if (capacity > kMaxPackage) {
    LogPackage(Format(L"Tar文件访问-CTarFilePackageEx::ZipStream压缩文件:%s失败", name.c_str()));
    return nullptr;
  }
  CZipWriter zip;
  if (zip.CreateInMemory(static_cast<uint32_t>(capacity), nullptr, false) != ZR_OK ||
      zip.AddBuffer(name.c_str(), bytes, length) != ZR_OK) {
    LogPackage(Format(L"Tar文件访问-CTarFilePackageEx::ZipStream压缩文件:%s失败", name.c_str()));
    return nullptr;
  }
  const void* archive = nullptr;
  uint32_t archiveLength = 0;
  if (zip.GetMemory(&archive, &archiveLength) != ZR_OK) {
    LogPackage(Format(L"Tar文件访问-CTarFilePackageEx::ZipStream获取压缩后的内存流失败，文件名:%s", name.c_str()));
    return nullptr;
  }
  c_buffer_ptr copy = c_buffer_ptr::alloc(archiveLength);
  if (archiveLength > 0) std::memcpy(copy.get(), archive, archiveLength);
  return OwnedStream(copy);
}

void CTarFilePackageEx::putNextEntry(const wchar_t* name, std::unique_ptr<IRandomReadStream> data) {
  const wchar_t* n = name ? name : L"";
  if (!data) {
    LogPackage(Format(L"Tar文件访问CTarFilePackageEx-putNextEntry写入文件失败，文件:%s", n));
    return;
  }
  // Checked before anything is removed, so a refused name leaves the old entry in place.
  if (Utf16Length(n, std::wcslen(n)) > 259) throw Exception(L"文件名称超出允许的长度。");
  while (FILEENTRY* old = getEntryWithRLock(n)) removeEntry(old);
  // The unpacked length is kept as e->size. It decides both whether the entry is zipped here and
  // whether it is unzipped on reading.
  uint32_t unpacked = data->GetLength();
  std::unique_ptr<IRandomReadStream> stored =
      IsZippedEntry(n, unpacked) ? ZipStream(CString(n), std::move(data)) : std::move(data);
  FILEENTRY* e = _newFileEntry(LowerName(n).c_str());
  e->size = unpacked;
  // Added entries keep storedSize at 0; StoredLengthNoLock takes their stored length from the
  // stream.
  e->storedSize = 0;
  // If zipping failed, stored is null and the entry has no source. It is still listed, but
  // _submitToFile refuses to save it.
  if (stored) {
    e->sourceKind = kEntrySourceStream;
    e->source = stored.release();
  }
  // Both lengths are computed before the exclusive lock is taken, and the index adds them to its
  // totals.
  uint64_t tableBytes = TableRecordLength(e), dataBytes = StoredLengthNoLock(e);
  ExclusiveHold lock(m_rwLock);
  m_entries->Append(EntryIndex::kAdded, e, tableBytes, dataBytes);
}

// Reads the whole file at filePath into memory and adds it as name. The handle is shared for
// reading and writing with other openers.
void CTarFilePackageEx::putNextEntryByPath(const wchar_t* name, CString filePath) {
  CString n = name ? name : L"";
  platform::FileHandle h = platform::OpenFile(filePath, platform::kAccessRead,
                                              platform::kShareRead | platform::kShareWrite, platform::kOpenExisting);
  if (h == nullptr) throw Exception(platform::ErrorText(platform::LastError()).c_str());
  struct Closer {
    platform::FileHandle h;
    ~Closer() { platform::CloseFile(h); }
  } closer{h};
  // Declared after closer, so it is destroyed before the handle is closed.
  CFileDataReadStream in(h);  // reads through the handle, which stays ours
  int64_t size = 0;
  // A size that cannot be read, or that exceeds the package limit, is reported with the
  // out-of-memory text, as a failed allocation is.
  if (!platform::GetFileSize(h, &size) || size < 0 || static_cast<uint64_t>(size) > kMaxPackage)
    throw Exception((n + kOutOfMemory).c_str());
  c_buffer_ptr buf;
  try {
    buf = c_buffer_ptr::alloc(static_cast<unsigned long>(size));
  } catch (...) {
    throw Exception((n + kOutOfMemory).c_str());
  }
  if (size > 0 && !ReadExact(&in, 0, buf.get(), static_cast<size_t>(size)))
    throw Exception((L"读取文件失败：" + filePath).c_str());
  putNextEntry(n.c_str(), OwnedStream(buf));
}

// Writes each file listed under dir into a new zip at zipPath, named by its path relative to dir;
// directories get no item. On any failure the zip is closed before throwing.
void CTarFilePackageEx::ZipFile(CString dir, CString zipPath) {
  while (!dir.empty() && platform::IsPathSeparator(dir.back())) dir.pop_back();
  CZipWriter zip;
  if (zip.CreateOnPath(zipPath.c_str(), nullptr, false) != ZR_OK)
    throw Exception((zipPath + L":zip文件创建失败").c_str());
  if (!platform::IsDirectory(dir)) {
    uint32_t err = platform::LastError();
    zip.Close();
    throw Exception((dir + L":" + platform::ErrorText(err)).c_str());
  }
  std::vector<platform::DirEntry> items = platform::ListDirectory(dir, true);
  for (const platform::DirEntry& item : items) {
    if (item.isDirectory) continue;
    // Example: dir "C:\d" with separators trimmed and file "C:\d\x\y.txt" give "x\y.txt". A path
    // no longer than dir plus one separator falls back to the bare name.
    CString rel = item.path.size() > dir.size() + 1 ? item.path.substr(dir.size() + 1) : item.name;
    if (zip.AddFile(rel.c_str(), item.path.c_str()) != ZR_OK) {
      zip.Close();
      throw Exception((zipPath + L":zip文件创建失败").c_str());
    }
  }
  if (zip.Close() != ZR_OK) throw Exception((zipPath + L":zip文件创建失败").c_str());
}

void CTarFilePackageEx::putNextEntryByDir(const wchar_t* name, CString dirPath) {
  // A GUID file name in the temporary directory. The file is deleted whether or not adding
  // succeeds.
  CString temp = platform::TempDirectory() + platform::NewGuid() + L".zip";
  try {
    ZipFile(dirPath, temp);
    putNextEntryByPath(name, temp);
  } catch (...) {
    platform::DeleteFile(temp);
    throw;
  }
  platform::DeleteFile(temp);
}

// Read entries report the stored length from their record, added ones their stream's length
// (zipped when zipped). An entry without a source counts 0.
uint64_t CTarFilePackageEx::StoredLengthNoLock(const FILEENTRY* e) const {
  if (e->sourceKind == kEntrySourceRecord && e->source != nullptr)
    return static_cast<const ENTRYHEADER*>(e->source)->storedLength;
  if (e->sourceKind == kEntrySourceStream && e->source != nullptr)
    return static_cast<IRandomReadStream*>(e->source)->GetLength();
  return 0;
}

// Example: an added entry named "ab" takes 16 + 2 * (2 + 1) = 22 bytes. A read entry reuses its
// recorded name length.
uint32_t CTarFilePackageEx::TableRecordLength(const FILEENTRY* e) const {
  if (e->sourceKind == kEntrySourceRecord && e->source != nullptr)
    return 16 + 2 * static_cast<const ENTRYHEADER*>(e->source)->nameLength;
  return static_cast<uint32_t>(16 + 2 * (Utf16Length(e->name, std::wcslen(e->name)) + 1));
}

unsigned long CTarFilePackageEx::_calcDataTableLength(unsigned long* count) {
  SharedHold lock(m_rwLock);
  uint64_t length = 4 + m_entries->TableBytes();
  if (count != nullptr) *count = static_cast<unsigned long>(m_entries->Count());
  return static_cast<unsigned long>(length);
}

uint64_t CTarFilePackageEx::calcPackageLength() {
  SharedHold lock(m_rwLock);
  return kTarHeaderSize + static_cast<uint64_t>(static_cast<unsigned long>(4 + m_entries->TableBytes())) +
         m_entries->DataBytes();
}

CString CTarFilePackageEx::GetFileHeaderTag() { return TarHeaderTag(m_header); }

// Reads the check code as UTF-16 units, low byte first, up to 15 units, stopping at a zero unit.
CString CTarFilePackageEx::GetFileCheckCode() {
  std::u16string units;
  for (int i = 0; i + 1 < 30; i += 2) {
    char16_t u = static_cast<char16_t>(m_header.checkCode[i] | (m_header.checkCode[i + 1] << 8));
    if (u == 0) break;
    units += u;
  }
  return FromUtf16(units.data(), units.size());
}

CString CTarFilePackageEx::GetLastError() { return m_lastError; }

// Takes a snapshot of the entries under the shared lock and writes without holding it. The header
// is written first with a zero check code, then the table and data. The header is then rewritten
// with the check code, the byte sum of the table and data exactly as written.
void CTarFilePackageEx::_submitToFile(void* hFile) {
  std::vector<FILEENTRY*> all;
  {
    SharedHold lock(m_rwLock);
    m_entries->AppendTo(&all);
  }
  unsigned long count = static_cast<unsigned long>(all.size());
  uint64_t tableLength = 4;
  uint64_t dataLength = 0;
  for (FILEENTRY* e : all) {
    // An entry without content is refused before any byte is written.
    if (e->sourceKind == kEntrySourceNone || e->source == nullptr)
      throw Exception((CString(e->name) + L" 压缩失败，没有可保存的内容。").c_str());
    tableLength += TableRecordLength(e);
    dataLength += StoredLengthNoLock(e);
  }
  uint64_t total = kTarHeaderSize + tableLength + dataLength;
  // The planned total is also compared with the file's size at the end.
  if (total > kMaxPackage) throw Exception(L"文件已达到最大长度。");
  std::vector<uint8_t> key = PackageKeyBytes(m_password);
  bool writeScrambledHeader = (m_flags & kTarFlagScrambleHeader) != 0;
  bool writeScrambledData = (m_flags & kTarFlagScrambleData) != 0;
  // Whether the bytes held for read entries are still scrambled; false once UnscrambleInPlace has
  // run.
  bool readScrambledData = (m_header.flags & kTarFlagScrambleData) != 0 && !m_dataPlain;

  // Provisional header: the tag field is first filled with the first tag,
  // then the package's own tag is copied over it.
  TARFILEHEADER h;
  _initFileHeaderStruct(&h);
  CString ownTag = TarHeaderTag(m_header);
  for (size_t i = 0; i < ownTag.size() && i < 29; ++i) h.tag[i] = static_cast<uint16_t>(ownTag[i]);
  if (ownTag.size() < 30) h.tag[std::min<size_t>(ownTag.size(), 29)] = 0;
  h.tableLength = static_cast<uint32_t>(tableLength);
  uint8_t raw[kTarHeaderSize];
  EncodeTarHeader(h, raw);
  if (writeScrambledHeader) ScrambleBytes(raw, sizeof raw, key, 0);
  WriteOut(hFile, raw, sizeof raw);

  std::vector<uint8_t> table;
  table.reserve(static_cast<size_t>(tableLength));
  coding::PutFixed32(&table, count);
  uint64_t offset = kTarHeaderSize + tableLength;
  for (FILEENTRY* e : all) {
    uint64_t stored = StoredLengthNoLock(e);
    // Read entries keep their recorded lengths and every name unit; only the offset is new.
    if (e->sourceKind == kEntrySourceRecord) {
      const ENTRYHEADER* rec = static_cast<const ENTRYHEADER*>(e->source);
      coding::PutFixed32(&table, rec->unpackedLength);
      coding::PutFixed32(&table, rec->storedLength);
      coding::PutFixed32(&table, static_cast<uint32_t>(offset));
      coding::PutFixed32(&table, rec->nameLength);
      for (uint32_t k = 0; k < rec->nameLength; ++k) coding::PutFixed16(&table, rec->name[k]);
    } else {
      std::u16string units = ToUtf16(e->name);
      coding::PutFixed32(&table, e->size);
      coding::PutFixed32(&table, static_cast<uint32_t>(stored));
      coding::PutFixed32(&table, static_cast<uint32_t>(offset));
      coding::PutFixed32(&table, static_cast<uint32_t>(units.size() + 1));
      for (char16_t u : units) coding::PutFixed16(&table, u);
      coding::PutFixed16(&table, 0);
    }
    offset += stored;
  }
  // The sum covers the table as written, scrambled or not.
  if (writeScrambledHeader) ScrambleBytes(table.data(), table.size(), key, 0);
  uint64_t sum = ByteSum(table.data(), table.size());
  WriteOut(hFile, table.data(), table.size());

  // Entry data, in the same order. Read entries are copied from their stored
  // bytes; the key stream restarts per entry, so bytes scrambled on reading
  // and on writing pass unchanged, and only a change of flag XORs them.
  std::vector<uint8_t> chunk;
  WriteBackPacer pacer(hFile);
  uint64_t written = kTarHeaderSize + tableLength;
  IRandomReadStream* fileStream = m_context ? m_context->readStream : nullptr;
  CMemoryDataReadStream* fileMem = dynamic_cast<CMemoryDataReadStream*>(fileStream);
  for (FILEENTRY* e : all) {
    uint64_t length = StoredLengthNoLock(e);
    const uint8_t* direct = nullptr;
    bool xorKey = false;
    std::unique_ptr<IRandomReadStream> s;
    if (e->sourceKind == kEntrySourceRecord) {
      const ENTRYHEADER* rec = static_cast<const ENTRYHEADER*>(e->source);
      xorKey = readScrambledData != writeScrambledData;
      // With the whole file in memory, stored bytes are copied as they lie and XORed only when
      // their state differs from the one being written. Example: read scrambled and written
      // scrambled, they pass unchanged. Unscrambled in place and written scrambled, they are
      // XORed.
      if (fileMem != nullptr && m_view == nullptr) {
        if (static_cast<uint64_t>(rec->dataOffset) + length > fileMem->GetLength())
          throw Exception((CString(e->name) + kOutOfMemory).c_str());
        direct = static_cast<const uint8_t*>(fileMem->getOriginalBuffer()) + rec->dataOffset;
      } else {
        s = getOriginalReadStream(e);  // unscrambled: scramble on writing
        xorKey = writeScrambledData;
      }
    } else {
      s = getOriginalReadStream(e);
      xorKey = writeScrambledData;
    }
    if (s) {
      CMemoryDataReadStream* m = dynamic_cast<CMemoryDataReadStream*>(s.get());
      // Any other source must be a memory stream of exactly the stored length, since the data is
      // written from its buffer.
      if (m == nullptr || m->GetLength() != length) throw Exception((CString(e->name) + kOutOfMemory).c_str());
      direct = static_cast<const uint8_t*>(m->getOriginalBuffer());
    }
    // An empty key has nothing to XOR with.
    if (xorKey && key.empty()) xorKey = false;
    uint64_t done = 0;
    while (done < length) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, kWriteChunk));
      const uint8_t* out = direct + done;
      if (xorKey) {
        chunk.resize(kWriteChunk);
        // done serves as the key position, so the key stream continues across pieces. The second
        // piece starts at phase 1048576 % key.size().
        sum += XorCopySum(chunk.data(), out, n, key, done);
        out = chunk.data();
      } else {
        sum += ByteSum(out, n);
      }
      WriteOut(hFile, out, n);
      done += n;
      written += n;
      pacer.Reached(written);
    }
  }

  // The final header with the check code.
  PutCheckCode(&h, sum);
  // The open package's header takes the new check code, so GetFileCheckCode reports it.
  std::memcpy(m_header.checkCode, h.checkCode, sizeof h.checkCode);
  EncodeTarHeader(h, raw);
  if (writeScrambledHeader) ScrambleBytes(raw, sizeof raw, key, 0);
  // The header is rewritten in place at offset 0, and the position returns to the end before
  // flushing.
  if (!platform::SeekFile(hFile, 0, platform::kSeekBegin, nullptr)) ThrowWriteError();
  WriteOut(hFile, raw, sizeof raw);
  int64_t size = 0;
  if (!platform::SeekFile(hFile, 0, platform::kSeekEnd, nullptr) || !platform::FlushFile(hFile)) ThrowWriteError();
  // A file of any size other than the planned total counts as a failed write.
  if (!platform::GetFileSize(hFile, &size) || static_cast<uint64_t>(size) != total)
    throw Exception((L"CTarFilePackageEx文件写入失败。待写入：" + std::to_wstring(total) + L"%，实际写入：" +
                     std::to_wstring(size))
                        .c_str());
}

// Creates the temporary file new, write-through and shared for reading only, then hides it. If
// writing throws an Exception or CAtlException, the handle is closed and the file deleted before
// the failure is rethrown through ExpParam.
void CTarFilePackageEx::_submit(CString tempPath) {
  platform::FileHandle h =
      platform::OpenFile(tempPath, platform::kAccessWrite, platform::kShareRead, platform::kCreateNew,
                         platform::kFileWriteThrough);
  if (h == nullptr) throw Exception(platform::ErrorText(platform::LastError()).c_str());
  platform::SetFileHidden(tempPath, true);
  try {
    _submitToFile(h);
  } catch (Exception& e) {
    platform::CloseFile(h);
    platform::DeleteFile(tempPath);
    throw ExpParam(e);
  } catch (CAtlException& e) {
    platform::CloseFile(h);
    platform::DeleteFile(tempPath);
    throw ExpParam(e);
  }
  platform::CloseFile(h);
}

}  // namespace access
}  // namespace tessel
