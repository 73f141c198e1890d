// The project package: the tar layout with a check code over everything after
// the header, 16-byte entry records (unpacked and stored length), lower-case
// names, large XMDX entries stored as one-item zip archives, and a
// reader-writer lock over the entry lists. Layout in docs/formats.md
// ("Project package"). Saving goes through IFilePackage::submit.
#ifndef TESSEL_ACCESS_PACKAGE_TAR_PACKAGE_EX_H
#define TESSEL_ACCESS_PACKAGE_TAR_PACKAGE_EX_H

#include <cstdint>
#include <memory>
#include <vector>

#include "tessel/access/package/file_package.h"
#include "tessel/access/package/tar_package.h"
#include "tessel/access/stream/streams.h"
#include "tessel/config.h"
#include "tessel/foundation/thread.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace access {

class EntryIndex;

class CVirtualMemReadStream;

class TESSEL_API CTarFilePackageEx : public IFilePackageEx {
 public:
  // In-memory form of one table record. The name keeps the UTF-16 units as
  // stored (its case too), so a read entry is written back unchanged.
  struct ENTRYHEADER {
    uint32_t unpackedLength;
    uint32_t storedLength;
    uint32_t dataOffset;
    uint32_t nameLength;  // UTF-16 units with the NUL
    uint16_t name[260];
  };

  // flags: bit 0 scrambles header and table, bit 1 the entries' data of
  // files written by this package. The default scrambles everything.
  CTarFilePackageEx();
  explicit CTarFilePackageEx(unsigned long flags);
  ~CTarFilePackageEx() override;
  CTarFilePackageEx(const CTarFilePackageEx&) = delete;
  CTarFilePackageEx& operator=(const CTarFilePackageEx&) = delete;

  using IFilePackage::open;
  // Throws "找不到指定的文件：" + path when the file is missing; clears a
  // read-only attribute first.
  void open(const wchar_t* path) override;
  void close() override;
  std::unique_ptr<IEntryEnumeration> getEntries() override;
  FILEENTRY* getEntry(const wchar_t* name) override;
  // The content, unzipped for large XMDX entries; null after a logged failure.
  std::unique_ptr<IRandomReadStream> getReadStream(FILEENTRY* const entry) override;
  // Adds or replaces (names compared in lower case). Throws
  // "文件名称超出允许的长度。" for names over 259 characters.
  void putNextEntry(const wchar_t* name, std::unique_ptr<IRandomReadStream> data) override;
  void removeEntry(FILEENTRY* const entry) override;

  int DecompressAll(const wchar_t* dir, bool unzip) override;
  bool Decompression(const wchar_t* dir, const wchar_t* name) override;
  int CompressToFile(const wchar_t* dir, const wchar_t* packagePath, bool flag) override;
  CString GetFileHeaderTag() override;
  void putNextEntryByPath(const wchar_t* name, CString filePath) override;
  void putNextEntryByDir(const wchar_t* name, CString dirPath) override;
  // 0 sound (leftover numbered copies removed); 4 damaged with a sound
  // path.1 offered in recoveryPath; else the damage code of path.
  ErrorType check(const wchar_t* path, CString& recoveryPath) override;
  // The header's check-code field read as NUL-terminated UTF-16 units.
  CString GetFileCheckCode() override;
  CString GetLastError() override;
  virtual FILEENTRY* getEntryWithRLock(const wchar_t* name);

  // The stored form (a zip archive for large XMDX entries), unscrambled.
  std::unique_ptr<IRandomReadStream> getOriginalReadStream(FILEENTRY* const entry);
  // 136 + table length + every stored length.
  uint64_t calcPackageLength();
  // Damage check of one file: 0 sound, 1 empty, 2 not a project file,
  // 3 check code differs (or, for a file without check code, its table or
  // data do not lie complete inside it), 5 cannot be opened.
  ErrorType checkFileCorrect(const wchar_t* path);

  const TARFILEHEADER& header() const { return m_header; }
  unsigned long flags() const { return m_flags; }

 protected:
  void _updateContext(OPENCONTEXT* context) override;
  void _submit(CString tempPath) override;
  virtual void _submitToFile(void* hFile);

  unsigned long _calcDataTableLength(unsigned long* count);
  void _loadFileEntryList(void* table, unsigned long length);
  static int _encryptDataBuffer(unsigned char* buf, unsigned long len, const wchar_t* key, unsigned long keyLen);
  void _initFileHeaderStruct(TARFILEHEADER* header);
  FILEENTRY* _newFileEntry(const wchar_t* name);
  void _deleteFileEntry(FILEENTRY* entry);
  FILEENTRY* _findEntryInArrayNoLock(const wchar_t* lowerName);
  std::unique_ptr<IRandomReadStream> ZipStream(const CString& name, std::unique_ptr<IRandomReadStream> data);
  void ZipFile(CString dir, CString zipPath);

 private:
  struct ReadSource;
  bool IsMemberNoLock(const FILEENTRY* entry) const;
  void FreeEntriesNoLock();
  void ReleaseWholeFile();
  void UnscrambleInPlace();
  std::unique_ptr<IRandomReadStream> ReadStoredCopy(FILEENTRY* entry, const ENTRYHEADER& rec);
  uint64_t StoredLengthNoLock(const FILEENTRY* entry) const;
  uint32_t TableRecordLength(const FILEENTRY* entry) const;
  bool EnsureDirectory(const CString& dir);

  const uint8_t* m_view;  // whole-file mapping, when one is in use
  uint64_t m_viewSize;
  void* m_mapImpl;
  CVirtualMemReadStream* m_wholeFile;  // the whole file in committed memory
  bool m_dataPlain;                    // its entry data unscrambled in place
  TARFILEHEADER m_header;
  unsigned long m_flags;
  EntryIndex* m_entries;  // read entries, then added ones, indexed by name
  CRWLock m_rwLock;
  CString m_lastError;
};

}  // namespace access
}  // namespace tessel

#endif
