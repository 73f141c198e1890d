// The zip package and the two zip wrappers, over the zip engine.
#include "tessel/access/package/zip_package.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "access/package/package_util.h"
#include "access/package/zip_engine.h"
#include "platform/file_attributes.h"
#include "platform/platform.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

namespace {

// The message thrown whenever checkSuffix refuses a name, both by putNextEntry and by submitData.
const wchar_t kRefusedSuffix[] = L"不支持添加压缩文件(z,zip,zoo,arc,lzh,arj,gz,tgz)";

// Only an entry read from the archive can be a folder, and only when its ZIPENTRY carries the
// directory attribute. Stream entries and entries without a record never count as folders.
bool IsFolderEntry(const FILEENTRY* e) {
  return e->sourceKind == kEntrySourceRecord && e->source != nullptr &&
         (static_cast<const ZIPENTRY*>(e->source)->attributes & kZipAttrDirectory) != 0;
}

}  // namespace

// ------------------------------------------------------------------ CZipFilePackage

CZipFilePackage::CZipFilePackage(ZipFilePackageFormat format)
    : m_format(format), m_entries(new EntryIndex), m_reader(nullptr), m_view(nullptr), m_viewSize(0),
      m_mapImpl(nullptr) {}

// Delegates to the format-only constructor first, so that m_entries exists before the move
// assignment swaps the source's index into it.
CZipFilePackage::CZipFilePackage(CZipFilePackage&& other) : CZipFilePackage(other.m_format) {
  *this = std::move(other);
}

// Copies move: the open package can have one owner only.
CZipFilePackage::CZipFilePackage(CZipFilePackage& other) : CZipFilePackage(std::move(other)) {}

// Copy assignment also moves. The source is left without a reader, view or mapping, and holds the
// emptied index that close() produced here.
CZipFilePackage& CZipFilePackage::operator=(CZipFilePackage& other) { return *this = std::move(other); }

CZipFilePackage& CZipFilePackage::operator=(CZipFilePackage&& other) {
  if (this != &other) {
    // close() first frees this package's entries, reader and mapping. The swap below then hands
    // the source an empty index and nothing of this object is lost.
    close();
    IFilePackage::operator=(std::move(other));
    m_format = other.m_format;
    // Only the source's lock is held, because this object's own state was already released by
    // close().
    ExclusiveHold hold(other.m_rwLock);
    m_entries->Swap(*other.m_entries);
    // std::exchange nulls the source's pointers, so the source's later close() or destructor frees
    // nothing that this object now owns.
    m_reader = std::exchange(other.m_reader, nullptr);
    m_view = std::exchange(other.m_view, nullptr);
    m_viewSize = std::exchange(other.m_viewSize, 0);
    m_mapImpl = std::exchange(other.m_mapImpl, nullptr);
  }
  return *this;
}

// close() releases the reader and the mapping. The index object itself is owned through a raw
// pointer and is deleted last.
CZipFilePackage::~CZipFilePackage() {
  close();
  delete m_entries;
}

// The code is used as the table index, so the table order must follow the ZR_ values. ZR_OK gives
// an empty text, and any code of 20 or more gives an empty CString.
CString CZipFilePackage::_formatZipResult(uint32_t code) {
  static const wchar_t* const kTexts[] = {
      L"",
      L"Can't create/open file",
      L"Failed to allocate memory",
      L"Error writing to file",
      L"Item not found in the zip archive",
      L"Still more data to unzip",
      L"Zip archive is corrupt or not a zip archive",
      L"Error reading file",
      L"The item is in a format that can't be decompressed by this Unzip add-on",
      L"Faulty arguments",
      L"Can get memory only of a memory-mapped zip",
      L"Not enough space allocated for memory zip",
      L"There was a previous error",
      L"Additions to the zip have already been ended",
      L"The anticipated size turned out wrong",
      L"Mixing creation and opening of zip",
      L"Trying to seek the unseekable",
      L"Tried to change mind, but not allowed",
      L"An error compressing an item",
      L"Password is incorrect",
  };
  if (code >= sizeof kTexts / sizeof kTexts[0]) return CString();
  return kTexts[code];
}

// Only the text from the last dot is compared, without regard to case. "a.tar.gz" is refused for
// ".gz" and "A.ZIP" for ".zip", while "a.zip.txt" and a name without a dot pass. The result is 1
// for refused and 0 otherwise.
int CZipFilePackage::checkSuffix(const wchar_t* name) {
  if (name == nullptr) return 0;
  const wchar_t* dot = std::wcsrchr(name, L'.');
  if (dot == nullptr) return 0;
  static const wchar_t* const kRefused[] = {L".z", L".zip", L".zoo", L".arc", L".lzh", L".arj", L".gz", L".tgz"};
  for (const wchar_t* r : kRefused)
    if (AsciiEqualNoCase(dot, r)) return 1;
  return 0;
}

// An empty password gives an empty narrow string, which the writer takes as no encryption.
std::string CZipFilePackage::AnsiPassword() const {
  return m_password.empty() ? std::string() : WideToAnsi(m_password);
}

void CZipFilePackage::FreeEntriesNoLock() { m_entries->Clear(); }

// The reader is deleted before the view is unmapped, because a reader opened on the mapped view
// reads from that memory.
void CZipFilePackage::CloseArchive() {
  delete m_reader;
  m_reader = nullptr;
  UnmapView(&m_view, &m_viewSize, &m_mapImpl);
}

// The entry lock and m_lock are taken one after the other, never nested. Entries go first, then
// the reader and mapping.
void CZipFilePackage::close() {
  {
    ExclusiveHold hold(m_rwLock);
    FreeEntriesNoLock();
  }
  {
    CCriticalSectionSync lock(m_lock);
    CloseArchive();
  }
  IFilePackage::close();
}

// Opens a fresh engine reader on the context's data, from a memory stream, a mapped file or a
// plain handle, and then rebuilds the list of read entries from the archive's items.
void CZipFilePackage::_updateContext(OPENCONTEXT* context) {
  IFilePackage::_updateContext(context);
  try {
    std::string password = AnsiPassword();
    std::unique_ptr<CZipReader> reader(new CZipReader);
    uint32_t rc = ZR_OK;
    bool opened = false;
    // Without a handle, the data must come as a non-empty CMemoryDataReadStream. A missing stream,
    // a zero length or any other stream type throws.
    if (context->hFile == nullptr) {
      IRandomReadStream* s = context->readStream;
      if (s == nullptr || s->GetLength() == 0) throw Exception(L"传入的数据流长度不能为0。");
      CMemoryDataReadStream* m = dynamic_cast<CMemoryDataReadStream*>(s);
      if (m == nullptr) throw Exception(L"传入的数据流必须为CMemoryDataReadStream类型。");
      rc = reader->OpenMemory(m->getOriginalBuffer(), m->GetLength(), password.c_str());
      opened = true;
    } else {
      int64_t size = 0;
      // A failed size query counts as size 0. opened then stays false, so an empty or
      // unreadable-size file gives an empty package with no reader.
      if (!platform::GetFileSize(context->hFile, &size) || size < 0) size = 0;
      if (size > 0) {
        platform::Mapping map;
        // Mapping is tried only for files of at most 4 GiB, the engine's limit. When a file is
        // larger or mapping fails, the reader works through the handle instead.
        if (static_cast<uint64_t>(size) <= 0xFFFFFFFFull && platform::MapFile(context->hFile, &map) &&
            map.data != nullptr) {
          // The package keeps the view (CloseArchive unmaps it) because memory handed to
          // OpenMemory must outlive the reader.
          m_view = map.data;
          m_viewSize = map.size;
          m_mapImpl = map.impl;
          rc = reader->OpenMemory(m_view, m_viewSize, password.c_str());
          // A stream over the view is given to the context only when it has none of its own.
          // ownsReadStream marks it as the context's to free.
          if (context->readStream == nullptr) {
            context->readStream =
                new CMemoryDataReadStream(const_cast<uint8_t*>(m_view), static_cast<unsigned long>(m_viewSize));
            context->ownsReadStream = 1;
          }
        } else {
          rc = reader->OpenHandle(context->hFile, password.c_str());
        }
        opened = true;
      }
    }
    if (rc != ZR_OK) throw Exception(_formatZipResult(rc).c_str());
    // The reader becomes the package's only after a successful open. On any throw before this, the
    // unique_ptr deletes it.
    if (opened) m_reader = reader.release();

    ExclusiveHold hold(m_rwLock);
    // Entries added while closed stay; those of an earlier file go.
    m_entries->Clear(EntryIndex::kRead);
    if (m_reader == nullptr) return;  // an empty file: an empty package
    // An index of -1 makes GetItem return the item count in index instead of describing an item.
    ZIPENTRY count;
    count.index = 0xFFFFFFFFu;
    m_reader->GetItem(&count);
    m_entries->Reserve(EntryIndex::kRead, count.index);
    for (uint32_t i = 0; i < count.index; ++i) {
      // A zeroed ZIPENTRY per item stays attached as the entry's source. getReadStream and
      // submitData later use its index and sizes to extract the item.
      ZIPENTRY* ze = static_cast<ZIPENTRY*>(std::calloc(1, sizeof(ZIPENTRY)));
      if (ze == nullptr) AtlThrow(kE_OUTOFMEMORY);
      ze->index = i;
      m_reader->GetItem(ze);
      const wchar_t* name = ze->name;
      // The engine's names use '\' separators, and one leading separator is dropped so that entry
      // names start with the first folder or file name.
      if (*name == L'\\') ++name;
      FILEENTRY* e = NewFileEntry(name);
      e->size = ze->uncompressedSize;
      e->storedSize = ze->compressedSize;
      e->sourceKind = kEntrySourceRecord;
      e->source = ze;
      m_entries->Append(EntryIndex::kRead, e);
    }
    m_entries->DropReadNamedLikeAdded();
  } catch (...) {
    {
      ExclusiveHold hold(m_rwLock);
      m_entries->Clear(EntryIndex::kRead);
    }
    CloseArchive();
    throw;
  }
}

// The caller must hold m_rwLock; getEntries takes it shared.
std::unique_ptr<IEntryEnumeration> CZipFilePackage::getEntriesNoLock() {
  std::unique_ptr<CEntryEnumeration> en(new CEntryEnumeration);
  m_entries->AppendTo(&en->getEntryList());
  return std::unique_ptr<IEntryEnumeration>(en.release());
}

std::unique_ptr<IEntryEnumeration> CZipFilePackage::getEntries() {
  SharedHold hold(m_rwLock);
  return getEntriesNoLock();
}

FILEENTRY* CZipFilePackage::getEntry(const wchar_t* name) {
  SharedHold hold(m_rwLock);
  return m_entries->Find(name);
}

bool CZipFilePackage::IsMemberNoLock(FILEENTRY* entry) const {
  return m_entries->Contains(entry);
}

std::unique_ptr<IRandomReadStream> CZipFilePackage::getReadStream(FILEENTRY* const entry) {
  // Held to the end, so that no other thread can free the entry while it is read.
  SharedHold hold(m_rwLock);
  // A non-null result ends the lookup here. Otherwise only entries backed by an archive record can
  // be extracted.
  std::unique_ptr<IRandomReadStream> inMemory =
      OpenListedEntry(*m_entries, entry, L"CZipFilePackage");
  if (inMemory) return inMemory;
  if (entry->sourceKind != kEntrySourceRecord || entry->source == nullptr) return nullptr;

  // m_lock serialises use of the one reader that all threads share.
  CCriticalSectionSync lock(m_lock);
  const ZIPENTRY* ze = static_cast<const ZIPENTRY*>(entry->source);
  // Folder items have no data, so they give a null stream rather than an error.
  if (ze->attributes & kZipAttrDirectory) return nullptr;
  if (m_reader == nullptr) throw Exception(_formatZipResult(ZR_ARGS).c_str());
  // The declared size is checked against the stored bytes before it is allocated.
  if (!m_reader->IsPlausible(ze->index)) throw Exception(_formatZipResult(ZR_CORRUPT).c_str());
  c_buffer_ptr buf = c_buffer_ptr::alloc(ze->uncompressedSize);
  // The buffer is exactly the declared size. An item that inflates to more gives ZR_MORE and
  // throws instead of returning truncated data.
  uint32_t rc = m_reader->UnzipToBuffer(ze->index, buf.get(), ze->uncompressedSize);
  if (rc != ZR_OK) throw Exception(_formatZipResult(rc).c_str());
  return std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(buf));
}

void CZipFilePackage::putNextEntry(const wchar_t* name, std::unique_ptr<IRandomReadStream> data) {
  // A copy: name may be the buffer of an entry that is replaced below.
  const CString owned = name ? name : L"";
  const wchar_t* n = owned.c_str();
  if (!data) {
    LogPackage(Format(L"Tar文件访问CZipFilePackage-putNextEntry写入文件失败，文件:%s", n));
    return;
  }
  // The length is counted in UTF-16 units. Names of 260 units or more are refused, which matches
  // the engine's 260-unit name field.
  if (Utf16Length(n, std::wcslen(n)) >= 260) throw Exception(L"文件名称超出允许的长度。");
  // The archive stores names without leading separators: nothing may be all that is left.
  if (n[std::wcsspn(n, L"\\/")] == 0) throw Exception(L"文件名称不能为空或只含路径分隔符。");
  if (checkSuffix(n)) throw Exception(kRefusedSuffix);
  while (FILEENTRY* old = getEntry(n)) removeEntry(old);
  FILEENTRY* e = NewStreamEntry(n, std::move(data));
  ExclusiveHold hold(m_rwLock);
  m_entries->Append(EntryIndex::kAdded, e);
}

void CZipFilePackage::removeEntry(FILEENTRY* const entry) {
  bool erased;
  {
    ExclusiveHold hold(m_rwLock);
    erased = m_entries->Erase(entry);
  }
  // The missing-entry error is raised after the lock is released.
  if (!erased) ThrowNoEntry(entry);
}

// The caller holds m_rwLock shared. Read items are written first and then added ones, each in
// index order. The first failing code is returned at once, and no later entry is written.
uint32_t CZipFilePackage::submitData(CZipWriter* writer) {
  for (FILEENTRY* e : m_entries->Entries(EntryIndex::kRead)) {
    if (e->sourceKind != kEntrySourceRecord || e->source == nullptr) continue;
    const ZIPENTRY* ze = static_cast<const ZIPENTRY*>(e->source);
    uint32_t rc;
    if (IsFolderEntry(e)) {
      rc = writer->AddFolder(e->name);
    } else {
      // A read item with a refused suffix throws instead of returning a code.
      if (checkSuffix(e->name)) throw Exception(kRefusedSuffix);
      // Empty items skip the reader entirely. The "" literal only gives AddBuffer a non-null
      // pointer for zero bytes.
      if (ze->uncompressedSize == 0) {
        rc = writer->AddBuffer(e->name, "", 0);
      } else {
        // m_lock is held for this one item only. Each item is extracted whole into memory and then
        // added.
        CCriticalSectionSync lock(m_lock);
        if (m_reader == nullptr) return ZR_ARGS;
        if (!m_reader->IsPlausible(ze->index)) return ZR_CORRUPT;
        c_buffer_ptr buf = c_buffer_ptr::alloc(ze->uncompressedSize);
        rc = m_reader->UnzipToBuffer(ze->index, buf.get(), ze->uncompressedSize);
        if (rc == ZR_OK) rc = writer->AddBuffer(e->name, buf.get(), ze->uncompressedSize);
      }
    }
    if (rc != ZR_OK) return rc;
  }
  for (FILEENTRY* e : m_entries->Entries(EntryIndex::kAdded)) {
    if (e->sourceKind != kEntrySourceStream || e->source == nullptr) continue;
    IRandomReadStream* s = static_cast<IRandomReadStream*>(e->source);
    unsigned long length = s->GetLength();
    uint32_t rc;
    // A memory stream's own buffer goes straight to the writer. Other streams are first read fully
    // from offset 0 into a temporary buffer, and a short read gives ZR_READ.
    CMemoryDataReadStream* m = dynamic_cast<CMemoryDataReadStream*>(s);
    if (length == 0) {
      rc = writer->AddBuffer(e->name, "", 0);
    } else if (m != nullptr) {
      rc = writer->AddBuffer(e->name, m->getOriginalBuffer(), length);
    } else {
      c_buffer_ptr buf = c_buffer_ptr::alloc(length);
      if (!ReadExact(s, 0, buf.get(), length)) return ZR_READ;
      rc = writer->AddBuffer(e->name, buf.get(), length);
    }
    if (rc != ZR_OK) return rc;
  }
  return ZR_OK;
}

void CZipFilePackage::_submit(CString tempPath) {
  void* h = nullptr;
  try {
    // Any ATL exception from creating the file is reported as out of memory.
    h = CreateSaveFile(tempPath);
  } catch (CAtlException&) {
    throw Exception(OutOfMemoryText().c_str());
  }
  // Whatever goes wrong, the writer ends, the handle is closed and the file
  // removed before the failure goes on.
  try {
    std::string password = AnsiPassword();
    CZipWriter writer;
    // The archive is encrypted only when a password is set. Signatures are "VT" when the format is
    // zfpPrivateSignature.
    uint32_t rc = writer.CreateOnHandle(h, password.c_str(), m_format == zfpPrivateSignature);
    if (rc != ZR_OK) {
      LogPackage(L"Tar文件访问CZipFilePackage-getReadStream创建Zip格式句柄失败");
      throw Exception(_formatZipResult(rc).c_str());
    }
    {
      SharedHold hold(m_rwLock);
      rc = submitData(&writer);
    }
    // Close runs even after a failed submit so the writer ends. A submit error is reported in
    // preference to Close's own error.
    uint32_t closed = writer.Close();
    if (rc == ZR_OK) rc = closed;
    if (rc != ZR_OK) {
      LogPackage(L"Tar文件访问CZipFilePackage-getReadStream写入Zip格式数据失败");
      throw Exception(_formatZipResult(rc).c_str());
    }
    // After a successful write, a failed flush throws the platform's error text.
    if (!platform::FlushFile(h)) throw Exception(platform::ErrorText(platform::LastError()).c_str());
  } catch (Exception&) {
    DiscardSaveFile(h, tempPath);
    throw;
  } catch (CAtlException& e) {
    DiscardSaveFile(h, tempPath);
    throw Exception(Format(L"atl异常,异常值：%x", static_cast<unsigned>(e.m_hr)).c_str());
  } catch (std::bad_alloc&) {
    DiscardSaveFile(h, tempPath);
    throw Exception(OutOfMemoryText().c_str());
  } catch (...) {
    DiscardSaveFile(h, tempPath);
    throw;
  }
  // The handle is closed here only on success; every failure path leaves the file to
  // DiscardSaveFile.
  platform::CloseFile(h);
}

std::unique_ptr<IRandomReadStream> CZipFilePackage::submitToBuffer() {
  // 22 bytes is the fixed size of the end-of-directory record. Each entry then adds its data, 30 +
  // 46 header bytes, 16 for a data descriptor, 12 for an encryption header, and twice 3 * 261 name
  // bytes. For example, a 100-byte entry adds 1770.
  uint64_t capacity = 1024 + 22;
  {
    SharedHold hold(m_rwLock);
    // Room for the data and for every item's two headers (names at most 3
    // UTF-8 bytes per unit), so that many entries cannot overflow the block.
    for (FILEENTRY* e : m_entries->Entries()) capacity += static_cast<uint64_t>(e->size) + 30 + 46 + 16 + 12 + 2 * 3 * 261;
  }
  // A size above 4 GiB, like a failed CreateInMemory, gives a null stream rather than an
  // exception.
  if (capacity > 0xFFFFFFFFull) return nullptr;
  CZipWriter writer;
  // The memory archive is never encrypted and always uses "PK" signatures, whatever the package's
  // password or format.
  if (writer.CreateInMemory(static_cast<uint32_t>(capacity), nullptr, false) != ZR_OK) return nullptr;
  uint32_t rc;
  {
    SharedHold hold(m_rwLock);
    rc = submitData(&writer);
  }
  if (rc != ZR_OK) throw Exception(_formatZipResult(rc).c_str());
  const void* data = nullptr;
  uint32_t length = 0;
  // GetMemory ends the archive. Its bytes live only as long as the writer, so they are copied
  // before the writer is destroyed on return.
  rc = writer.GetMemory(&data, &length);
  if (rc != ZR_OK) throw Exception(_formatZipResult(rc).c_str());
  c_buffer_ptr buf = c_buffer_ptr::alloc(length);
  if (length > 0) std::memcpy(buf.get(), data, length);
  return std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(buf));
}

// ------------------------------------------------------------------ CLiteZipWrapper

CLiteZipWrapper::CLiteZipWrapper(void* hFile, bool privateSignature)
    : m_writer(nullptr), m_hFile(hFile), m_private(privateSignature) {}

CLiteZipWrapper::CLiteZipWrapper(const wchar_t* path, bool privateSignature)
    : m_writer(nullptr), m_hFile(nullptr), m_private(privateSignature), m_path(path ? path : L"") {}

// A copy shares the handle, path and queued files but never the open writer, so the copy starts
// with none.
CLiteZipWrapper::CLiteZipWrapper(const CLiteZipWrapper& other)
    : m_writer(nullptr), m_hFile(other.m_hFile), m_private(other.m_private), m_path(other.m_path),
      m_pending(other.m_pending) {}

CLiteZipWrapper::CLiteZipWrapper(CLiteZipWrapper&& other)
    : m_writer(other.m_writer), m_hFile(other.m_hFile), m_private(other.m_private),
      m_path(std::move(other.m_path)), m_pending(std::move(other.m_pending)) {
  other.m_writer = nullptr;
}

// Any writer this object has open is ended before the other's settings are taken over.
CLiteZipWrapper& CLiteZipWrapper::operator=(const CLiteZipWrapper& other) {
  if (this != &other) {
    Close();
    m_hFile = other.m_hFile;
    m_private = other.m_private;
    m_path = other.m_path;
    m_pending = other.m_pending;
  }
  return *this;
}

CLiteZipWrapper& CLiteZipWrapper::operator=(CLiteZipWrapper&& other) {
  if (this != &other) {
    Close();
    m_writer = other.m_writer;
    other.m_writer = nullptr;
    m_hFile = other.m_hFile;
    m_private = other.m_private;
    m_path = std::move(other.m_path);
    m_pending = std::move(other.m_pending);
  }
  return *this;
}

CLiteZipWrapper::~CLiteZipWrapper() { Close(); }

// Creating again first ends the previous archive. A handle takes precedence over the path, and the
// wrapper never encrypts.
bool CLiteZipWrapper::Create() {
  if (m_writer != nullptr) Close();
  m_writer = new CZipWriter;
  uint32_t rc = m_hFile != nullptr ? m_writer->CreateOnHandle(m_hFile, nullptr, m_private)
                                   : m_writer->CreateOnPath(m_path.c_str(), nullptr, m_private);
  if (rc != ZR_OK) {
    delete m_writer;
    m_writer = nullptr;
    return false;
  }
  return true;
}

// ZipFile and ZipBuffer write at once and need a successful Create; without a writer they return
// false.
bool CLiteZipWrapper::ZipFile(const wchar_t* name, const wchar_t* filePath) {
  return m_writer != nullptr && m_writer->AddFile(name, filePath) == ZR_OK;
}

bool CLiteZipWrapper::ZipBuffer(const wchar_t* name, void* data, unsigned long length) {
  return m_writer != nullptr && m_writer->AddBuffer(name, data, static_cast<uint32_t>(length)) == ZR_OK;
}

// Only queues the file; null arguments become empty strings. SaveZipFile writes the queue.
void CLiteZipWrapper::AddFile(const wchar_t* name, const wchar_t* filePath) {
  m_pending.emplace_back(name ? name : L"", filePath ? filePath : L"");
}

// Writes into a freshly created archive and goes on past files that fail. The result is true only
// when every file was added and Close succeeded. The queue is kept, so saving again writes the
// same files again.
bool CLiteZipWrapper::SaveZipFile() {
  if (!Create()) return false;
  bool all = true;
  for (const auto& p : m_pending)
    if (m_writer->AddFile(p.first.c_str(), p.second.c_str()) != ZR_OK) all = false;
  bool closed = Close();
  return closed && all;
}

// With nothing open there is nothing to end, which counts as success.
bool CLiteZipWrapper::Close() {
  if (m_writer == nullptr) return true;
  uint32_t rc = m_writer->Close();
  delete m_writer;
  m_writer = nullptr;
  return rc == ZR_OK;
}

// ------------------------------------------------------------------ CLiteUnzipWrapper

CLiteUnzipWrapper::CLiteUnzipWrapper(const wchar_t* path, const wchar_t* baseDir)
    : m_reader(new CZipReader), m_file(nullptr) {
  OpenOnPath(path, baseDir, false);
}

CLiteUnzipWrapper::CLiteUnzipWrapper(const wchar_t* path, const wchar_t* baseDir, bool loadToMemory)
    : m_reader(new CZipReader), m_file(nullptr) {
  OpenOnPath(path, baseDir, loadToMemory);
}

CLiteUnzipWrapper::CLiteUnzipWrapper(void* hFile, const wchar_t* baseDir)
    : m_reader(new CZipReader), m_file(nullptr) {
  Finish(m_reader->OpenHandle(hFile, nullptr), baseDir);
}

CLiteUnzipWrapper::CLiteUnzipWrapper(void* data, unsigned long length, const wchar_t* baseDir)
    : m_reader(new CZipReader), m_file(nullptr) {
  Finish(m_reader->OpenMemory(data, length, nullptr), baseDir);
}

// The buffer is released only after the reader, because a reader opened on it with OpenMemory
// reads from that memory.
CLiteUnzipWrapper::~CLiteUnzipWrapper() {
  delete m_reader;
  m_buffer.reset();
}

// A null path leaves the reader closed. With loadToMemory, the whole file is read into m_buffer,
// which then backs the reader.
void CLiteUnzipWrapper::OpenOnPath(const wchar_t* path, const wchar_t* baseDir, bool loadToMemory) {
  if (path == nullptr) return;
  if (!loadToMemory) {
    Finish(m_reader->OpenPath(path, nullptr), baseDir);
    return;
  }
  if (!m_file.OpenFile(path)) return;
  unsigned long length = m_file.GetLength();
  int64_t real = 0;
  // GetLength gives an unsigned long. Comparing it with the 64-bit size refuses a file whose size
  // that type cannot hold.
  bool ok = platform::GetFileSize(static_cast<void*>(m_file), &real) && real == static_cast<int64_t>(length);
  if (ok) {
    try {
      m_buffer = c_buffer_ptr::alloc(length);
    } catch (CAtlException&) {
      ok = false;
    }
  }
  // A zero-length file skips the read, so OpenMemory gets length 0.
  if (ok && length > 0) {
    unsigned long got = 0;
    ok = m_file.SetPosition(0) && m_file.Read(m_buffer.get(), length, got) && got == length;
  }
  // The file is closed on every path once it was opened.
  m_file.CloseFile();
  if (!ok) {
    m_buffer.reset();
    return;
  }
  Finish(m_reader->OpenMemory(m_buffer.get(), length, nullptr), baseDir);
}

// The base folder is set only after a successful open. On failure the reader stays closed and
// IsOpen reports false.
void CLiteUnzipWrapper::Finish(uint32_t rc, const wchar_t* baseDir) {
  if (rc != ZR_OK) return;
  m_reader->SetBaseDir(baseDir);
}

bool CLiteUnzipWrapper::IsOpen() { return m_reader != nullptr && m_reader->IsOpen(); }

int CLiteUnzipWrapper::GetFileCount() {
  if (!IsOpen()) return 0;
  ZIPENTRY ze;
  // An index of -1 asks GetItem for the item count.
  ze.index = 0xFFFFFFFFu;
  if (m_reader->GetItem(&ze) != ZR_OK) return 0;
  return static_cast<int>(ze.index);
}

CString CLiteUnzipWrapper::GetZipName(int index) {
  // The bounds are checked here because ItemName indexes the items without checking.
  if (!IsOpen() || index < 0 || static_cast<uint32_t>(index) >= m_reader->Count()) return CString();
  return m_reader->ItemName(static_cast<uint32_t>(index));
}

bool CLiteUnzipWrapper::UnzipFileAt(int index, const wchar_t* targetName) {
  // Only negative indexes are refused here.
  if (!IsOpen() || index < 0) return false;
  return m_reader->UnzipToFile(static_cast<uint32_t>(index), targetName) == ZR_OK;
}

std::unique_ptr<IRandomReadStream> CLiteUnzipWrapper::UnzipFileAt(int index) {
  if (!IsOpen() || index < 0 || static_cast<uint32_t>(index) >= m_reader->Count()) return nullptr;
  uint32_t i = static_cast<uint32_t>(index);
  // The declared size is checked for plausibility before that many bytes are allocated.
  if (!m_reader->IsPlausible(i)) return nullptr;
  ZIPENTRY ze;
  ze.index = i;
  if (m_reader->GetItem(&ze) != ZR_OK) return nullptr;
  try {
    c_buffer_ptr buf = c_buffer_ptr::alloc(ze.uncompressedSize);
    if (m_reader->UnzipToBuffer(i, buf.get(), ze.uncompressedSize) != ZR_OK) return nullptr;
    return std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(buf));
  } catch (CAtlException&) {
    return nullptr;
  }
}

}  // namespace access
}  // namespace tessel
