// The tar package. The table and every offset in it come from the file and
// are checked against the real length before anything is read through them.
#include "tessel/access/package/tar_package.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "access/package/package_util.h"
#include "platform/file_attributes.h"
#include "platform/platform.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/text.h"
#include "util/coding.h"

namespace tessel {
namespace access {

namespace {

// The tag every tar header must carry, compared ignoring ASCII case. InitHeader writes it into the
// tag field one UTF-16 unit per character.
const wchar_t kTarTag[] = L"Varnex Resource Database File";
const wchar_t kDamaged[] = L"该工程文件损坏，请查找备份工程文件。";
// The largest package length accepted or written. Every offset and length in the table is stored
// in 32 bits, so every position in the file must fit that width.
const uint64_t kMaxPackage = 0xFFFFFFFFull;

// The bytes of an entry's table record: 12 fixed and the UTF-16 name with its NUL.
uint64_t RecordLength(const wchar_t* name) { return 12 + 2 * (Utf16Length(name, std::wcslen(name)) + 1); }

// Builds the header of a new or saved package. Every other byte is zero, the check code and
// reserved bytes included, and the version is 0. The caller sets the table length before encoding.
void InitHeader(TARFILEHEADER* h, uint32_t flags) {
  std::memset(h, 0, sizeof *h);
  for (size_t i = 0; kTarTag[i] != 0; ++i) h->tag[i] = static_cast<uint16_t>(kTarTag[i]);
  h->version = 0;
  h->flags = flags;
  h->headerSize = kTarHeaderSize;
  h->tableLength = 0;
}

}  // namespace

// Lays the header out as 136 bytes: 30 tag units at 0, the check code at 60 and the reserved bytes
// at 90. Version, flags, header size and table length follow as 32-bit fields at 120, 124, 128 and
// 132. DecodeTarHeader reads the same offsets, so the two must change together.
void EncodeTarHeader(const TARFILEHEADER& h, uint8_t* out) {
  for (int i = 0; i < 30; ++i) coding::EncodeFixed16(out + 2 * i, h.tag[i]);
  std::memcpy(out + 60, h.checkCode, 30);
  std::memcpy(out + 90, h.reserved, 30);
  coding::EncodeFixed32(out + 120, h.version);
  coding::EncodeFixed32(out + 124, h.flags);
  coding::EncodeFixed32(out + 128, h.headerSize);
  coding::EncodeFixed32(out + 132, h.tableLength);
}

void DecodeTarHeader(const uint8_t* in, TARFILEHEADER* h) {
  for (int i = 0; i < 30; ++i) h->tag[i] = coding::DecodeFixed16(in + 2 * i);
  std::memcpy(h->checkCode, in + 60, 30);
  std::memcpy(h->reserved, in + 90, 30);
  h->version = coding::DecodeFixed32(in + 120);
  h->flags = coding::DecodeFixed32(in + 124);
  h->headerSize = coding::DecodeFixed32(in + 128);
  h->tableLength = coding::DecodeFixed32(in + 132);
}

// Stops at the first zero unit or after 30 units, so a full field with no terminator still gives a
// 30-character tag.
CString TarHeaderTag(const TARFILEHEADER& h) {
  CString tag;
  for (int i = 0; i < 30 && h.tag[i] != 0; ++i) tag += static_cast<wchar_t>(h.tag[i]);
  return tag;
}

// Example: "ab" gives {'a', 'b', 0}, a period of 3. A character above U+00FF contributes only its
// low byte.
std::vector<uint8_t> PackageKeyBytes(const CString& password) {
  std::vector<uint8_t> key;
  if (password.empty()) return key;
  std::u16string units = ToUtf16(password);
  for (char16_t u : units) key.push_back(static_cast<uint8_t>(u & 0xFF));
  key.push_back(0);  // position L: the terminating NUL
  return key;
}

// A key with fewer than two bytes leaves buf as is: either it is empty, or it holds only the final
// 0, which changes nothing. Example: key {'a','b',0} with start 4 gives j = 1, so buf[0] takes
// 'b', buf[1] takes 0 and buf[2] takes 'a'. Running it twice with the same start restores the
// bytes.
void ScrambleBytes(uint8_t* buf, size_t len, const std::vector<uint8_t>& key, uint64_t start) {
  if (buf == nullptr || len == 0 || key.size() < 2) return;
  size_t period = key.size();
  size_t j = static_cast<size_t>(start % period);
  const uint8_t* k = key.data();
  for (size_t i = 0; i < len; ++i) {
    buf[i] ^= k[j];
    if (++j == period) j = 0;
  }
}

void LogPackage(const CString& text) { CBLog::WriteLog(CBLog::eCodeLog, text); }

// ------------------------------------------------------------------ CTarFilePackage

CTarFilePackage::CTarFilePackage() : CTarFilePackage(kTarFlagScrambleHeader) {}

// The header gets the same flags that saving later uses as m_flags.
CTarFilePackage::CTarFilePackage(unsigned long flags)
    : m_view(nullptr), m_viewSize(0), m_mapImpl(nullptr), m_flags(flags), m_entries(new EntryIndex) {
  m_password = GetDefaultPackageKey();
  InitHeader(&m_header, static_cast<uint32_t>(flags));
}

// Starts as an empty package with other's flags, then takes over everything through move
// assignment.
CTarFilePackage::CTarFilePackage(CTarFilePackage&& other) : CTarFilePackage(other.m_flags) {
  *this = std::move(other);
}

// Copies move: the open package can have one owner only.
CTarFilePackage::CTarFilePackage(CTarFilePackage& other) : CTarFilePackage(std::move(other)) {}

CTarFilePackage& CTarFilePackage::operator=(CTarFilePackage& other) { return *this = std::move(other); }

// Closes this package first, releasing its entries and view. After the swap, other holds this
// package's now empty index. Its view fields are nulled, so closing other cannot unmap what this
// package now owns.
CTarFilePackage& CTarFilePackage::operator=(CTarFilePackage&& other) {
  if (this != &other) {
    close();
    IFilePackage::operator=(std::move(other));
    m_flags = other.m_flags;
    m_header = other.m_header;
    m_view = std::exchange(other.m_view, nullptr);
    m_viewSize = std::exchange(other.m_viewSize, 0);
    m_mapImpl = std::exchange(other.m_mapImpl, nullptr);
    m_entries->Swap(*other.m_entries);
  }
  return *this;
}

// The index is allocated in the constructor and released only here, after close has emptied it.
CTarFilePackage::~CTarFilePackage() {
  close();
  delete m_entries;
}

void CTarFilePackage::FreeEntries() { m_entries->Clear(); }

void CTarFilePackage::Unmap() { UnmapView(&m_view, &m_viewSize, &m_mapImpl); }

void CTarFilePackage::close() {
  FreeEntries();
  Unmap();
  IFilePackage::close();
}

// Rebuilt from m_password on each call, so a password changed after opening applies to the next
// read or save.
std::vector<uint8_t> CTarFilePackage::ScrambleKey() const { return PackageKeyBytes(m_password); }

// Uses the first keyLen characters of key and starts at key position 0. The result is 0 whether or
// not anything was scrambled.
int CTarFilePackage::_encryptDataBuffer(unsigned char* buf, unsigned long len, const wchar_t* key,
                                        unsigned long keyLen) {
  if (buf == nullptr || len == 0 || key == nullptr || keyLen == 0) return 0;
  ScrambleBytes(buf, len, PackageKeyBytes(CString(key, keyLen)), 0);
  return 0;
}

// When the base class left only a handle, the context gets a read stream it owns. That stream is a
// mapped view when the file is non-empty and can be mapped, and a stream over the handle
// otherwise. The header and table are then read into the read entries.
void CTarFilePackage::_updateContext(OPENCONTEXT* context) {
  IFilePackage::_updateContext(context);
  try {
    if (context->hFile != nullptr && context->readStream == nullptr) {
      int64_t size = 0;
      if (!platform::GetFileSize(context->hFile, &size) || size < 0) size = 0;
      if (static_cast<uint64_t>(size) > kMaxPackage) throw Exception(kDamaged);
      platform::Mapping m;
      // The view's three parts are kept so that getReadStream can bound reads and copy through
      // them, and Unmap can release them.
      if (size > 0 && platform::MapFile(context->hFile, &m) && m.data != nullptr) {
        m_view = m.data;
        m_viewSize = m.size;
        m_mapImpl = m.impl;
        context->readStream = new CMemoryDataReadStream(const_cast<uint8_t*>(m.data),
                                                        static_cast<unsigned long>(m.size));
      } else {
        context->readStream = new CFileDataReadStream(context->hFile);
      }
      context->ownsReadStream = 1;
    }
    if (context->readStream == nullptr) {
      LogPackage(L"Tar文件访问-CTarFilePackage::_updateContext获取数据流失败");
      throw Exception(L"缺少数据流。");
    }
    IRandomReadStream* s = context->readStream;
    uint64_t length = s->GetLength();
    // Entries added while closed stay; those of an earlier file go.
    m_entries->Clear(EntryIndex::kRead);
    // A file shorter than a header counts as an empty package, not a damaged one, so it opens with
    // no read entries.
    if (length < kTarHeaderSize) return;  // an empty package

    uint8_t raw[kTarHeaderSize];
    if (!ReadExact(s, 0, raw, kTarHeaderSize)) throw Exception(kDamaged);
    TARFILEHEADER h;
    DecodeTarHeader(raw, &h);
    // The header is tried plain first. Otherwise it is unscrambled in place from key position 0,
    // and the second decode reads the unscrambled bytes.
    if (!AsciiEqualNoCase(TarHeaderTag(h).c_str(), kTarTag)) {
      ScrambleBytes(raw, kTarHeaderSize, ScrambleKey(), 0);
      DecodeTarHeader(raw, &h);
      if (!AsciiEqualNoCase(TarHeaderTag(h).c_str(), kTarTag)) throw Exception(L"文件头校验错误。");
    }
    // Only version 0 is read. m_header keeps its previous value until these checks pass.
    if (h.version != 0)
      throw Exception(Format(L"不支持高版本“%d”的文件。", static_cast<int>(h.version)).c_str());
    m_header = h;

    uint64_t tableLength = h.tableLength;
    if (tableLength == 0) return;  // a bare header: nothing listed
    // Below 4 bytes the table cannot hold its count. The sum is computed in 64 bits, so it cannot
    // wrap past the check.
    if (tableLength < 4 || kTarHeaderSize + tableLength > length) throw Exception(kDamaged);
    std::vector<uint8_t> table(static_cast<size_t>(tableLength));
    if (!ReadExact(s, kTarHeaderSize, table.data(), table.size())) throw Exception(kDamaged);
    // The table's key stream starts at position 0 of its own, as _submitToFile writes it.
    if (h.flags & kTarFlagScrambleHeader) ScrambleBytes(table.data(), table.size(), ScrambleKey(), 0);
    LoadTable(table, length);
    m_entries->DropReadNamedLikeAdded();
  } catch (...) {
    m_entries->Clear(EntryIndex::kRead);
    Unmap();
    throw;
  }
}

// After a 4-byte count, the records lie end to end. Each has 12 bytes (data length, data offset,
// and name length in UTF-16 units counting the NUL) followed by the name.
void CTarFilePackage::LoadTable(const std::vector<uint8_t>& table, uint64_t streamLength) {
  uint32_t count = coding::DecodeFixed32(table.data());
  // No more than the table can hold: a record has 12 bytes and a name unit.
  m_entries->Reserve(EntryIndex::kRead, std::min<size_t>(count, (table.size() - 4) / 14));
  size_t pos = 4;
  for (uint32_t i = 0; i < count; ++i) {
    // The remaining size is compared rather than pos advanced first, so nothing can overflow.
    if (table.size() - pos < 12) throw Exception(kDamaged);
    const uint8_t* r = table.data() + pos;
    uint32_t dataLength = coding::DecodeFixed32(r);
    uint32_t dataOffset = coding::DecodeFixed32(r + 4);
    uint32_t nameLength = coding::DecodeFixed32(r + 8);
    // Names hold at most 259 characters and their NUL.
    if (nameLength == 0 || nameLength > 260) throw Exception(kDamaged);
    if (table.size() - pos - 12 < 2ull * nameLength) throw Exception(kDamaged);
    // Both values are widened first. An offset of 0xFFFFFFF0 with a length of 0x20 gives
    // 0x100000010, which is refused instead of wrapping to 0x10.
    if (static_cast<uint64_t>(dataOffset) + dataLength > streamLength) throw Exception(kDamaged);
    CString name = FromUtf16LE(r + 12, 2ull * nameLength);
    size_t nul = name.find(L'\0');
    // The name ends at its first NUL even when the record counts more units. RecordLength and the
    // save both work from this shortened name, so a save's computed table length matches what is
    // written.
    if (nul != CString::npos) name.resize(nul);

    // The record is zero-filled, so a name shorter than 259 characters stays NUL-terminated in
    // rec->name.
    ENTRYHEADER* rec = static_cast<ENTRYHEADER*>(std::calloc(1, sizeof(ENTRYHEADER)));
    if (rec == nullptr) AtlThrow(kE_OUTOFMEMORY);
    rec->dataLength = dataLength;
    rec->dataOffset = dataOffset;
    rec->nameLength = nameLength;
    for (size_t k = 0; k < name.size() && k < 259; ++k) rec->name[k] = name[k];
    FILEENTRY* e = NewFileEntry(name.c_str());
    e->size = dataLength;
    e->storedSize = dataLength;
    e->sourceKind = kEntrySourceRecord;
    e->source = rec;
    m_entries->Append(EntryIndex::kRead, e, RecordLength(e->name), dataLength);
    pos += 12 + 2ull * nameLength;
  }
}

std::unique_ptr<IEntryEnumeration> CTarFilePackage::getEntries() {
  std::unique_ptr<CEntryEnumeration> en(new CEntryEnumeration);
  m_entries->AppendTo(&en->getEntryList());
  return std::unique_ptr<IEntryEnumeration>(en.release());
}

FILEENTRY* CTarFilePackage::getEntry(const wchar_t* name) { return m_entries->Find(name); }

bool CTarFilePackage::IsMember(FILEENTRY* entry) const { return m_entries->Contains(entry); }

// OpenListedEntry handles entries that are not members and entries still in memory. Anything else
// must be a record read from the file.
std::unique_ptr<IRandomReadStream> CTarFilePackage::getReadStream(FILEENTRY* const entry) {
  std::unique_ptr<IRandomReadStream> inMemory =
      OpenListedEntry(*m_entries, entry, L"CTarFilePackage");
  if (inMemory) return inMemory;
  if (entry->sourceKind != kEntrySourceRecord || entry->source == nullptr) return nullptr;

  const ENTRYHEADER* rec = static_cast<const ENTRYHEADER*>(entry->source);
  uint64_t offset = rec->dataOffset, length = rec->dataLength;
  bool scrambled = (m_header.flags & kTarFlagScrambleData) != 0;
  if (m_view != nullptr) {
    // Loading checked the record against the stream length; this checks it again against the view
    // actually mapped.
    if (offset + length > m_viewSize) throw Exception(kDamaged);
    // Plain data is returned as a view into the mapping with no copy, so it reads from the mapping
    // while that stays mapped.
    if (!scrambled)
      return std::unique_ptr<IRandomReadStream>(
          new CMemoryDataReadStream(const_cast<uint8_t*>(m_view + offset), static_cast<unsigned long>(length)));
    c_buffer_ptr buf = c_buffer_ptr::alloc(static_cast<unsigned long>(length));
    platform::Mapping m;
    m.data = m_view;
    m.size = m_viewSize;
    m.impl = m_mapImpl;
    // Scrambled data is copied through the guarded copy, then unscrambled in the copy with the key
    // restarting at 0 for each entry. The mapping itself is never written.
    if (length > 0 && !platform::SafeCopyMapped(m, offset, buf.get(), static_cast<size_t>(length)))
      throw Exception(kDamaged);
    ScrambleBytes(buf.get(), static_cast<size_t>(length), ScrambleKey(), 0);
    return std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(buf));
  }
  if (m_context == nullptr || m_context->readStream == nullptr) throw Exception(L"缺少数据流。");
  c_buffer_ptr buf = c_buffer_ptr::alloc(static_cast<unsigned long>(length));
  if (length > 0 && !ReadExact(m_context->readStream, offset, buf.get(), static_cast<size_t>(length)))
    throw Exception(kDamaged);
  if (scrambled) ScrambleBytes(buf.get(), static_cast<size_t>(length), ScrambleKey(), 0);
  return std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(buf));
}

// Four bytes for the count, plus the record bytes the index has totalled as entries were appended.
unsigned long CTarFilePackage::_calcDataTableLength(unsigned long* count) {
  uint64_t length = 4 + m_entries->TableBytes();
  if (count != nullptr) *count = static_cast<unsigned long>(m_entries->Count());
  return static_cast<unsigned long>(length);
}

// An entry's length: read entries their recorded length, added ones their stream's.
static uint64_t EntryLength(FILEENTRY* e) {
  if (e->sourceKind == kEntrySourceRecord && e->source != nullptr)
    return static_cast<const CTarFilePackage::ENTRYHEADER*>(e->source)->dataLength;
  if (e->sourceKind == kEntrySourceStream && e->source != nullptr)
    return static_cast<IRandomReadStream*>(e->source)->GetLength();
  return 0;
}

uint64_t CTarFilePackage::calcPackageLength() {
  // Kept up to date by the index as entries come and go.
  return kTarHeaderSize + static_cast<uint64_t>(_calcDataTableLength(nullptr)) + m_entries->DataBytes();
}

void CTarFilePackage::putNextEntry(const wchar_t* name, std::unique_ptr<IRandomReadStream> data) {
  // A copy: name may be the buffer of an entry that is replaced below.
  const CString owned = name ? name : L"";
  const wchar_t* n = owned.c_str();
  // A null stream is logged and ignored rather than thrown, so nothing is added.
  if (!data) {
    LogPackage(Format(L"Tar文件访问CTarFilePackage-putNextEntry写入文件失败，文件:%s（数据流为空）", n));
    return;
  }
  CCriticalSectionSync lock(m_lock);
  size_t units = Utf16Length(n, std::wcslen(n));
  // The whole package, the new record included, must stay below 4 GiB so
  // that every offset in the table fits 32 bits.
  uint64_t current = calcPackageLength();
  uint64_t growth = 12 + 2 * (static_cast<uint64_t>(units) + 1) + data->GetLength();
  // current is tested first so the subtraction cannot wrap. Example: with current at 0x10000000
  // and 0xF0000000 bytes of data, growth exceeds 0xEFFFFFFF and the entry is refused.
  if (current >= kMaxPackage || kMaxPackage - current < growth) throw Exception(L"文件已达到最大长度。");
  if (units > 259) throw Exception(L"文件名称超出允许的长度。");
  while (FILEENTRY* old = getEntry(n)) removeEntry(old);
  uint64_t length = data->GetLength();
  // The length is read before data moves into the entry. The index adds the record and data bytes
  // to the totals that calcPackageLength uses.
  m_entries->Append(EntryIndex::kAdded, NewStreamEntry(n, std::move(data)), RecordLength(n), length);
}

void CTarFilePackage::removeEntry(FILEENTRY* const entry) {
  if (!m_entries->Erase(entry)) ThrowNoEntry(entry);
}

// Offsets are assigned in index order, starting right after the table. The data is written in the
// same order, so each record's offset lands on its bytes. Example: a 30-byte table with entries of
// 10 and 5 bytes gives offsets 166 and 176.
void CTarFilePackage::_submitToFile(void* hFile) {
  unsigned long count = 0;
  uint64_t tableLength = _calcDataTableLength(&count);
  if (calcPackageLength() > kMaxPackage) throw Exception(L"文件已达到最大长度。");
  std::vector<uint8_t> key = ScrambleKey();
  CFileDataWriteStream out(hFile);

  TARFILEHEADER h;
  InitHeader(&h, static_cast<uint32_t>(m_flags));
  h.tableLength = static_cast<uint32_t>(tableLength);
  uint8_t raw[kTarHeaderSize];
  EncodeTarHeader(h, raw);
  if (m_flags & kTarFlagScrambleHeader) ScrambleBytes(raw, sizeof raw, key, 0);
  WriteAll(&out, raw, sizeof raw);

  std::vector<FILEENTRY*> all = m_entries->Entries();
  std::vector<uint8_t> table;
  table.reserve(static_cast<size_t>(tableLength));
  coding::PutFixed32(&table, count);
  uint64_t offset = kTarHeaderSize + tableLength;
  for (FILEENTRY* e : all) {
    uint64_t length = EntryLength(e);
    std::u16string units = ToUtf16(e->name);
    coding::PutFixed32(&table, static_cast<uint32_t>(length));
    coding::PutFixed32(&table, static_cast<uint32_t>(offset));
    // The name length counts the NUL written after the units, as LoadTable expects.
    coding::PutFixed32(&table, static_cast<uint32_t>(units.size() + 1));
    for (char16_t u : units) coding::PutFixed16(&table, u);
    coding::PutFixed16(&table, 0);
    offset += length;
  }
  if (m_flags & kTarFlagScrambleHeader) ScrambleBytes(table.data(), table.size(), key, 0);
  WriteAll(&out, table.data(), table.size());

  std::vector<uint8_t> chunk;
  WriteBackPacer pacer(hFile);
  uint64_t written = kTarHeaderSize + tableLength;
  for (FILEENTRY* e : all) {
    uint64_t length = EntryLength(e);
    // getReadStream returns read entries unscrambled. CopyEntryData then scrambles each entry anew
    // from key position 0 when the data flag is set.
    std::unique_ptr<IRandomReadStream> s = getReadStream(e);
    if (!s) ThrowNoEntry(e);
    CopyEntryData(s.get(), length, &out, (m_flags & kTarFlagScrambleData) ? &key : nullptr, e->name, &chunk);
    written += length;
    pacer.Reached(written);
  }
  if (!out.FlushStream() || !platform::FlushFile(hFile))
    throw Exception((L"写入文件失败：" + platform::ErrorText(platform::LastError())).c_str());
}

// On success only the handle is closed. On any failure the handle is closed and the file deleted
// before the exception leaves.
void CTarFilePackage::_submit(CString tempPath) {
  void* h = nullptr;
  try {
    h = CreateSaveFile(tempPath);
  } catch (CAtlException& e) {
    throw ExpParam(e);
  }
  // Whatever goes wrong, the handle is closed and the file removed first.
  try {
    _submitToFile(h);
  } catch (Exception& e) {
    DiscardSaveFile(h, tempPath);
    throw ExpParam(e);
  } catch (CAtlException& e) {
    DiscardSaveFile(h, tempPath);
    throw ExpParam(e);
  } catch (std::bad_alloc&) {
    // std::bad_alloc is reported as the same out-of-memory failure that CreateSaveFile raises.
    DiscardSaveFile(h, tempPath);
    CAtlException oom(kE_OUTOFMEMORY);
    throw ExpParam(oom);
  } catch (...) {
    DiscardSaveFile(h, tempPath);
    throw;
  }
  platform::CloseFile(h);
}

}  // namespace access
}  // namespace tessel
