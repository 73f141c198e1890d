// The package base: open contexts, ownership and the shared default key.
#include "tessel/access/package/file_package.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/platform.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

namespace {

// The value the default key starts with, and the one it returns to when it is set to null or an
// empty string.
const wchar_t kBuiltInKey[] = {L'0',    L'x',    L'7',    L'3',    L'1', 0x06F5,
                               0x06F3, 0x0772, 0x0615, 0x0792, L'K', 0};

// A function-local static, built on first use, so the lock exists whenever either key function is
// called.
std::mutex& KeyMutex() {
  static std::mutex m;
  return m;
}

// Shared by GetDefaultPackageKey and SetDefaultPackageKey; touch it only while KeyMutex is held.
CString& KeyValue() {
  static CString key(kBuiltInKey);
  return key;
}

// Releases what a context holds: its handle and the streams it owns.
void ReleaseContextResources(IFilePackage::OPENCONTEXT* c) {
  // Streams are deleted only when the context owns them, and every pointer is nulled, so a second
  // call does nothing. The record itself is not freed here.
  if (c->hFile != nullptr) platform::CloseFile(c->hFile);
  c->hFile = nullptr;
  if (c->ownsReadStream) delete c->readStream;
  c->readStream = nullptr;
  if (c->ownsAuxStream) delete c->auxStream;
  c->auxStream = nullptr;
}

}  // namespace

// Returns a copy taken under the lock, so a later SetDefaultPackageKey does not change what the
// caller holds.
CString GetDefaultPackageKey() {
  std::lock_guard<std::mutex> lock(KeyMutex());
  return KeyValue();
}

void SetDefaultPackageKey(const wchar_t* key) {
  std::lock_guard<std::mutex> lock(KeyMutex());
  KeyValue() = (key == nullptr || *key == 0) ? CString(kBuiltInKey) : CString(key);
}

// The entry is zeroed first, so a null name gives an empty name. At most 259 characters are copied
// before the terminator, so a 300-character name keeps its first 259.
FILEENTRY* NewFileEntry(const wchar_t* name) {
  FILEENTRY* e = new FILEENTRY;
  std::memset(e, 0, sizeof *e);
  if (name != nullptr) {
    size_t n = 0;
    while (n < 259 && name[n] != 0) {
      e->name[n] = name[n];
      ++n;
    }
    e->name[n] = 0;
  }
  return e;
}

// Record sources are released with free and stream sources are deleted; any other source kind is
// left alone. Null is accepted.
void DeleteFileEntry(FILEENTRY* entry) {
  if (entry == nullptr) return;
  if (entry->sourceKind == kEntrySourceRecord)
    std::free(entry->source);
  else if (entry->sourceKind == kEntrySourceStream)
    delete static_cast<IRandomReadStream*>(entry->source);
  delete entry;
}

// ------------------------------------------------------------------ IFilePackage

IFilePackage::IFilePackage() : m_context(nullptr) {}

// The source is left with no context, so its destructor frees nothing; the password is copied.
IFilePackage::IFilePackage(IFilePackage&& other)
    : m_context(std::exchange(other.m_context, nullptr)), m_password(other.m_password) {}

// Copies move: the open package can have one owner only.
IFilePackage::IFilePackage(IFilePackage& other) : IFilePackage(std::move(other)) {}

IFilePackage& IFilePackage::operator=(IFilePackage& other) { return *this = std::move(other); }

IFilePackage& IFilePackage::operator=(IFilePackage&& other) {
  if (this != &other) {
    // Releasing is skipped when both already share one record, which would otherwise be freed
    // while still in use.
    if (m_context != other.m_context) {
      if (m_context != nullptr) ReleaseContextResources(m_context);
      delete m_context;
    }
    m_context = other.m_context;
    other.m_context = nullptr;
    m_password = other.m_password;
  }
  return *this;
}

// Concrete destructors close first; here only the record is left to free.
IFilePackage::~IFilePackage() { delete m_context; }

void IFilePackage::setPassword(const wchar_t* password) { m_password = password ? password : L""; }

const wchar_t* IFilePackage::getPassword() { return m_password.c_str(); }

// On failure, _tryUpdateContext has already released the context's handle and streams, so only the
// record is left to delete here.
void IFilePackage::_openWithContext(OPENCONTEXT* context) {
  CString error;
  if (!_tryUpdateContext(context, error)) {
    delete context;
    throw Exception(error.c_str());
  }
}

void IFilePackage::open(IRandomReadStream* stream) {
  if (m_context != nullptr) throw Exception(L"文件已打开，请先关闭。");
  OPENCONTEXT* c = new OPENCONTEXT;
  c->readStream = stream;
  // The stream stays the caller's: close() will not delete it.
  c->ownsReadStream = 0;
  c->ownsAuxStream = 1;
  _openWithContext(c);
}

void IFilePackage::open(void* hFile) {
  if (m_context != nullptr) throw Exception(L"文件已打开，请先关闭。");
  OPENCONTEXT* c = new OPENCONTEXT;
  c->hFile = hFile;
  c->ownsReadStream = 1;
  c->ownsAuxStream = 1;
  _openWithContext(c);
}

void IFilePackage::open(const wchar_t* path) {
  if (m_context != nullptr) throw Exception(L"文件已打开，请先关闭。");
  CString p = path ? path : L"";
  // Opens or creates the file for reading and writing; other processes may only read it while it
  // is open.
  platform::FileHandle h = platform::OpenFile(p, platform::kAccessRead | platform::kAccessWrite,
                                              platform::kShareRead, platform::kOpenAlways,
                                              platform::kFileWriteThrough);
  if (h == nullptr) throw Exception(platform::ErrorText(platform::LastError()).c_str());
  OPENCONTEXT* c = new OPENCONTEXT;
  c->hFile = h;
  c->path = p;
  c->ownsReadStream = 1;
  c->ownsAuxStream = 1;
  _openWithContext(c);
}

void IFilePackage::close() {
  if (m_context == nullptr) return;
  ReleaseContextResources(m_context);
  delete m_context;
  m_context = nullptr;
}

void IFilePackage::_updateContext(OPENCONTEXT* context) {
  if (m_context != nullptr && m_context != context) delete m_context;
  m_context = context;
}

// Turns Exception, CAtlException and std::bad_alloc into error text and returns 0; bad_alloc is
// reported under the out-of-memory code. Any other exception passes through without releasing the
// context.
int IFilePackage::_tryUpdateContext(OPENCONTEXT* context, CString& error) {
  bool failed = false;
  try {
    _updateContext(context);
  } catch (Exception& e) {  // ExpParam too
    error = e.what();
    failed = true;
  } catch (CAtlException& e) {
    error = Format(L"CAtlException 0x%08X", static_cast<unsigned>(e.m_hr));
    failed = true;
  } catch (std::bad_alloc&) {
    error = Format(L"CAtlException 0x%08X", static_cast<unsigned>(kE_OUTOFMEMORY));
    failed = true;
  }
  if (!failed) return 1;
  ReleaseContextResources(context);
  // The record itself is freed by the caller.
  if (m_context == context) m_context = nullptr;
  return 0;
}

// Always throws; no package of this base can be submitted to a buffer.
std::unique_ptr<IRandomReadStream> IFilePackage::submitToBuffer() { throw Exception(L"函数未实现"); }

}  // namespace access
}  // namespace tessel
