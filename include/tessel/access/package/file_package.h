// The package abstraction: one file (or byte stream) holding many named
// entries. Concrete packages: CTarFilePackage (tar_package.h), the project
// package and CZipFilePackage (zip_package.h).
//
// Ownership: a package owns its entries (hosts get FILEENTRY pointers and must
// not free them) and its open context; streams handed to putNextEntry belong
// to the package, streams returned by getReadStream to the caller.
#ifndef TESSEL_ACCESS_PACKAGE_FILE_PACKAGE_H
#define TESSEL_ACCESS_PACKAGE_FILE_PACKAGE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "tessel/access/stream/streams.h"
#include "tessel/config.h"
#include "tessel/foundation/thread.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace access {

// One entry. sourceKind: 1 = it lives in the opened file and source is a heap
// copy of its record; 2 = added since opening and source is an owned
// IRandomReadStream; 0 = no content.
struct FILEENTRY {
  wchar_t name[260];
  uint32_t size;        // unpacked length
  uint32_t storedSize;  // stored length in the opened file; 0 for added entries
  uint32_t sourceKind;
  void* source;
};

enum : uint32_t { kEntrySourceNone = 0, kEntrySourceRecord = 1, kEntrySourceStream = 2 };

// A heap entry with the name copied (at most 259 characters) and zeroed fields.
TESSEL_API FILEENTRY* NewFileEntry(const wchar_t* name);
// Frees the entry's source by kind (record: free(); stream: delete) and the entry.
TESSEL_API void DeleteFileEntry(FILEENTRY* entry);

// The result of a damage check (the project package).
enum ErrorType {
  etNone = 0,
  etEmptyFile = 1,
  etNotProjectFile = 2,
  etCheckCodeMismatch = 3,
  etRecoverable = 4,
  etOpenFailed = 5,
};

class TESSEL_API IEntryEnumeration {
 public:
  virtual ~IEntryEnumeration() {}
  virtual int hasMoreElements() = 0;
  virtual FILEENTRY* nextElement() = 0;
};

// A snapshot of entry pointers. The entries stay the package's and are valid
// until the package removes them or closes.
class TESSEL_API CEntryEnumeration : public IEntryEnumeration {
 public:
  CEntryEnumeration() : m_cursor(0) {}
  int hasMoreElements() override { return m_cursor < m_entries.size() ? 1 : 0; }
  // Null once exhausted (the cursor then stays where it is).
  FILEENTRY* nextElement() override {
    if (m_cursor >= m_entries.size()) return nullptr;
    return m_entries[m_cursor++];
  }
  std::vector<FILEENTRY*>& getEntryList() { return m_entries; }

 private:
  uint32_t m_cursor;
  std::vector<FILEENTRY*> m_entries;
};

// The process-wide built-in package key, used as the default password of the
// tar and project packages. Its default is "0x731\x06F5\x06F3\x0772\x0615\x0792K"
// (11 characters; the scrambling uses the low byte of each).
TESSEL_API CString GetDefaultPackageKey();
// An empty text or null restores the default.
TESSEL_API void SetDefaultPackageKey(const wchar_t* key);

class TESSEL_API IFilePackage {
 public:
  // What a package was opened on. Owned by the package from _updateContext on.
  struct OPENCONTEXT {
    void* hFile;  // platform file handle; null when opened on a stream
    CString path;
    IRandomReadStream* readStream;
    IRandomReadStream* auxStream;  // carried and released, never filled here
    int32_t ownsReadStream;
    int32_t ownsAuxStream;
    OPENCONTEXT()
        : hFile(nullptr), readStream(nullptr), auxStream(nullptr), ownsReadStream(0), ownsAuxStream(0) {}
  };

  IFilePackage();
  // Copying moves the open context to the target (the source is left closed)
  // and copies the password, as moving does; each object keeps its own lock.
  IFilePackage(IFilePackage& other);
  IFilePackage(IFilePackage&& other);
  IFilePackage& operator=(IFilePackage& other);
  IFilePackage& operator=(IFilePackage&& other);
  virtual ~IFilePackage();

  virtual void setPassword(const wchar_t* password);
  virtual const wchar_t* getPassword();
  // Each throws tessel::Exception: "文件已打开，请先关闭。" when already open,
  // the system text when the path cannot be opened, the package's own text
  // when parsing fails (the package is then closed). A handle passed in
  // belongs to the package from then on, also when opening fails. Entries
  // added while the package was closed are kept (each replaces the opened
  // file's entry of the same name); a failed open keeps them too.
  virtual void open(IRandomReadStream* stream);
  virtual void open(void* hFile);
  virtual void open(const wchar_t* path);
  virtual void close();

  virtual std::unique_ptr<IEntryEnumeration> getEntries() = 0;
  virtual FILEENTRY* getEntry(const wchar_t* name) = 0;
  virtual std::unique_ptr<IRandomReadStream> getReadStream(FILEENTRY* const entry) = 0;
  virtual void putNextEntry(const wchar_t* name, std::unique_ptr<IRandomReadStream> data) = 0;
  virtual void removeEntry(FILEENTRY* const entry) = 0;
  // Saves crash-safely to path (the opened path when empty): a hidden
  // numbered copy is written and swapped in, keeping the old file as a
  // backup until the new one is in place; when the swap keeps failing the
  // bytes are copied over the target, and failing that kept under a rescue
  // name. The old or the new project is complete on disk at every moment.
  virtual void submit(CString path);
  // Throws "函数未实现" unless the package overrides it.
  virtual std::unique_ptr<IRandomReadStream> submitToBuffer();

  bool isOpen() const { return m_context != nullptr; }

 protected:
  // Takes ownership of the context (freeing a different previous record).
  // Concrete packages parse the file here and call this first.
  virtual void _updateContext(OPENCONTEXT* context);
  // Writes the whole package into a new file at tempPath.
  virtual void _submit(CString tempPath) = 0;

  // Calls _updateContext; on failure releases the context's handle and owned
  // streams, leaves the package without a context, gives the text and returns 0.
  int _tryUpdateContext(OPENCONTEXT* context, CString& error);
  void _openWithContext(OPENCONTEXT* context);
  // The first share mode (read, write, read+write, none) with which path
  // opens for reading and writing; false when none does.
  bool GetFileAccesMode(const wchar_t* path, unsigned long& access, unsigned long& share);
  // Overwrites target's bytes in place with source's (the save fallback).
  void CoverProjectData(const wchar_t* target, unsigned long access, unsigned long share, const wchar_t* source);

  OPENCONTEXT* m_context;
  CString m_password;
  CCriticalSectionHandle m_lock;
};

// The project package's further operations (implemented by the project package).
class TESSEL_API IFilePackageEx : public IFilePackage {
 public:
  virtual int DecompressAll(const wchar_t* dir, bool unzip) = 0;
  virtual bool Decompression(const wchar_t* dir, const wchar_t* name) = 0;
  virtual int CompressToFile(const wchar_t* dir, const wchar_t* packagePath, bool flag) = 0;
  virtual CString GetFileHeaderTag() = 0;
  virtual void putNextEntryByPath(const wchar_t* name, CString filePath) = 0;
  virtual void putNextEntryByDir(const wchar_t* name, CString dirPath) = 0;
  virtual ErrorType check(const wchar_t* path, CString& recoveryPath) = 0;
  virtual CString GetFileCheckCode() = 0;
  virtual CString GetLastError() = 0;
};

}  // namespace access
}  // namespace tessel

#endif
