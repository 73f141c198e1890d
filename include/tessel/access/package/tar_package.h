// The tar package: a 136-byte header, an entry table and the entries' bytes
// end to end, optionally scrambled with the package password. Layout in
// docs/formats.md ("Tar package").
#ifndef TESSEL_ACCESS_PACKAGE_TAR_PACKAGE_H
#define TESSEL_ACCESS_PACKAGE_TAR_PACKAGE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "tessel/access/package/file_package.h"
#include "tessel/access/stream/streams.h"
#include "tessel/config.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace access {

class EntryIndex;

// The 136-byte header shared by the tar and project packages (little-endian
// on disk; the fields are read and written one by one, never as raw memory).
struct TARFILEHEADER {
  uint16_t tag[30];        // UTF-16 units, NUL-terminated
  uint8_t checkCode[30];   // the project package's check code; zero in tar files
  uint8_t reserved[30];
  uint32_t version;
  uint32_t flags;          // bit 0: header and table scrambled; bit 1: entry data scrambled
  uint32_t headerSize;     // 136
  uint32_t tableLength;
};

enum : uint32_t {
  kTarHeaderSize = 136,
  kTarFlagScrambleHeader = 1,
  kTarFlagScrambleData = 2,
};

class TESSEL_API CTarFilePackage : public IFilePackage {
 public:
  // In-memory form of one table record.
  struct ENTRYHEADER {
    uint32_t dataLength;
    uint32_t dataOffset;
    uint32_t nameLength;  // UTF-16 units with the NUL
    wchar_t name[260];
  };

  // flags: bit 0 scrambles header and table, bit 1 the entries' data (as
  // written by this package; a file's own header decides how it is read).
  // The password starts as the process-wide default package key.
  CTarFilePackage();
  explicit CTarFilePackage(unsigned long flags);
  // Copying moves the open package (context, entries, mapping) to the
  // target, as moving does; the source is left closed and empty.
  CTarFilePackage(CTarFilePackage& other);
  CTarFilePackage(CTarFilePackage&& other);
  CTarFilePackage& operator=(CTarFilePackage& other);
  CTarFilePackage& operator=(CTarFilePackage&& other);
  ~CTarFilePackage() override;

  void close() override;
  // Read entries first, in file order, then added ones in the order added.
  std::unique_ptr<IEntryEnumeration> getEntries() override;
  // First entry whose name equals name ignoring ASCII case, else null.
  FILEENTRY* getEntry(const wchar_t* name) override;
  // A stream over the entry's plain bytes. Unscrambled entries of a mapped
  // file are viewed in place and valid while the package stays open.
  std::unique_ptr<IRandomReadStream> getReadStream(FILEENTRY* const entry) override;
  // Adds an entry (replacing same-named ones, the new name's case kept).
  // Throws "文件已达到最大长度。" when the package would reach 4 GiB and
  // "文件名称超出允许的长度。" for names over 259 characters.
  void putNextEntry(const wchar_t* name, std::unique_ptr<IRandomReadStream> data) override;
  void removeEntry(FILEENTRY* const entry) override;

  // 136 + table length + every entry's length.
  uint64_t calcPackageLength();
  // The table length; the entry count goes to count when given.
  unsigned long _calcDataTableLength(unsigned long* count);
  // XOR with the low byte of each key character, the key position running
  // 0..keyLen (position keyLen gives 0) and starting over. Returns 0.
  static int _encryptDataBuffer(unsigned char* buf, unsigned long len, const wchar_t* key,
                                unsigned long keyLen);

  const TARFILEHEADER& header() const { return m_header; }
  unsigned long flags() const { return m_flags; }

 protected:
  void _updateContext(OPENCONTEXT* context) override;
  void _submit(CString tempPath) override;
  virtual void _submitToFile(void* hFile);

 private:
  void FreeEntries();
  void Unmap();
  bool IsMember(FILEENTRY* entry) const;
  void LoadTable(const std::vector<uint8_t>& table, uint64_t streamLength);
  std::vector<uint8_t> ScrambleKey() const;

  const uint8_t* m_view;  // the whole-file mapping, when one was made
  uint64_t m_viewSize;
  void* m_mapImpl;
  TARFILEHEADER m_header;
  unsigned long m_flags;
  EntryIndex* m_entries;  // read entries, then added ones, indexed by name
};

}  // namespace access
}  // namespace tessel

#endif
