// Zip archives: CZipFilePackage (a package whose file is a zip archive, one
// entry per item), CLiteZipWrapper (builds an archive from files and buffers)
// and CLiteUnzipWrapper (lists and extracts the items of an archive). They
// read standard PKWARE archives and the private variant whose record
// signatures start with "VT" instead of "PK". Layout in docs/formats.md.
#ifndef TESSEL_ACCESS_PACKAGE_ZIP_PACKAGE_H
#define TESSEL_ACCESS_PACKAGE_ZIP_PACKAGE_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessel/access/package/file_package.h"
#include "tessel/access/stream/streams.h"
#include "tessel/config.h"
#include "tessel/foundation/thread.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace access {

class EntryIndex;

class CZipReader;
class CZipWriter;

enum ZipFilePackageFormat {
  zfpStandard = 0,          // "PK" signatures
  zfpPrivateSignature = 1,  // archives written by _submit use "VT" signatures
};

class TESSEL_API CZipFilePackage : public IFilePackage {
 public:
  // An empty package without password. Either format reads both kinds of archive.
  explicit CZipFilePackage(ZipFilePackageFormat format = zfpStandard);
  // Copying moves the open package to the target, as moving does; the
  // source is left closed and empty.
  CZipFilePackage(CZipFilePackage& other);
  CZipFilePackage(CZipFilePackage&& other);
  CZipFilePackage& operator=(CZipFilePackage& other);
  CZipFilePackage& operator=(CZipFilePackage&& other);
  ~CZipFilePackage() override;

  void close() override;
  std::unique_ptr<IEntryEnumeration> getEntries() override;
  std::unique_ptr<IEntryEnumeration> getEntriesNoLock();
  FILEENTRY* getEntry(const wchar_t* name) override;
  // The item's bytes; null for a folder item.
  std::unique_ptr<IRandomReadStream> getReadStream(FILEENTRY* const entry) override;
  // Refuses names of 260 characters or more, names that are empty or only
  // path separators ("文件名称不能为空或只含路径分隔符。") and archive extensions
  // (.z .zip .zoo .arc .lzh .arj .gz .tgz); replaces same-named entries.
  void putNextEntry(const wchar_t* name, std::unique_ptr<IRandomReadStream> data) override;
  void removeEntry(FILEENTRY* const entry) override;
  // The whole package as a zip archive in memory (standard signatures, no password).
  std::unique_ptr<IRandomReadStream> submitToBuffer() override;

  // The engine's text for a result code ("" for 0 and unknown codes).
  static CString _formatZipResult(uint32_t code);
  // Non-zero when the name's extension is one of the refused archive types.
  static int checkSuffix(const wchar_t* name);

  ZipFilePackageFormat format() const { return m_format; }

 protected:
  void _updateContext(OPENCONTEXT* context) override;
  void _submit(CString tempPath) override;
  // Adds every entry to the writer; the first non-zero engine code.
  uint32_t submitData(CZipWriter* writer);

 private:
  void FreeEntriesNoLock();
  void CloseArchive();
  bool IsMemberNoLock(FILEENTRY* entry) const;
  std::string AnsiPassword() const;

  ZipFilePackageFormat m_format;
  EntryIndex* m_entries;  // read entries, then added ones, indexed by name
  CRWLock m_rwLock;
  CZipReader* m_reader;
  const uint8_t* m_view;
  uint64_t m_viewSize;
  void* m_mapImpl;
};

// Builds a zip archive at a path or on a caller's file handle. Results are
// reported as bool; engine errors never throw.
class TESSEL_API CLiteZipWrapper {
 public:
  CLiteZipWrapper(void* hFile, bool privateSignature = false);
  CLiteZipWrapper(const wchar_t* path, bool privateSignature = false);
  // Copies take the target, the flag and the remembered pairs, not an
  // archive under construction (that stays with the source); moves take all.
  CLiteZipWrapper(const CLiteZipWrapper& other);
  CLiteZipWrapper(CLiteZipWrapper&& other);
  CLiteZipWrapper& operator=(const CLiteZipWrapper& other);
  CLiteZipWrapper& operator=(CLiteZipWrapper&& other);
  // Ends an archive still open.
  ~CLiteZipWrapper();

  // Starts a new archive on the handle, else at the path.
  bool Create();
  // Add one item now (after Create).
  bool ZipFile(const wchar_t* name, const wchar_t* filePath);
  bool ZipBuffer(const wchar_t* name, void* data, unsigned long length);
  // Remembers a pair for SaveZipFile.
  void AddFile(const wchar_t* name, const wchar_t* filePath);
  // Creates the archive, adds every remembered pair and closes it; true
  // when every item was added and the archive was closed.
  bool SaveZipFile();
  bool Close();

 private:
  CZipWriter* m_writer;
  void* m_hFile;
  bool m_private;
  CString m_path;
  std::vector<std::pair<CString, CString> > m_pending;
};

// Lists and extracts the items of an archive in a file, on a handle or in memory.
class TESSEL_API CLiteUnzipWrapper {
 public:
  CLiteUnzipWrapper(const wchar_t* path, const wchar_t* baseDir);
  // loadToMemory: read the whole file first, then work from memory.
  CLiteUnzipWrapper(const wchar_t* path, const wchar_t* baseDir, bool loadToMemory);
  // The handle stays the caller's.
  CLiteUnzipWrapper(void* hFile, const wchar_t* baseDir);
  // The memory stays the caller's and must outlive the wrapper.
  CLiteUnzipWrapper(void* data, unsigned long length, const wchar_t* baseDir);
  ~CLiteUnzipWrapper();
  CLiteUnzipWrapper(const CLiteUnzipWrapper&) = delete;
  CLiteUnzipWrapper& operator=(const CLiteUnzipWrapper&) = delete;

  bool IsOpen();
  int GetFileCount();
  CString GetZipName(int index);
  // Extracts item index to targetName (the item's own name when null or
  // empty) under the base folder. Names that would leave it are refused.
  bool UnzipFileAt(int index, const wchar_t* targetName);
  // Extracts item index to memory; null on failure.
  std::unique_ptr<IRandomReadStream> UnzipFileAt(int index);

 private:
  void OpenOnPath(const wchar_t* path, const wchar_t* baseDir, bool loadToMemory);
  void Finish(uint32_t rc, const wchar_t* baseDir);

  CZipReader* m_reader;
  CFileDataReadStream m_file;
  c_buffer_ptr m_buffer;
};

}  // namespace access
}  // namespace tessel

#endif
