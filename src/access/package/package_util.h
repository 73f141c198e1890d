// Helpers shared by the packages: exact stream reads
// and writes, the tar header layout and the package-key scrambling.
#ifndef TESSEL_ACCESS_PACKAGE_PACKAGE_UTIL_H
#define TESSEL_ACCESS_PACKAGE_PACKAGE_UTIL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "access/package/entry_index.h"
#include "tessel/access/package/tar_package.h"
#include "tessel/access/stream/streams.h"
#include "tessel/foundation/thread.h"
#include "tessel/foundation/types.h"
#include "util/coding.h"

namespace tessel {
namespace access {

// Shared and exclusive holds of a package's entry lock for one scope.
class SharedHold {
 public:
  explicit SharedHold(CRWLock& l) : m_l(l) { m_l.SharedLock(); }
  ~SharedHold() { m_l.ReleaseSharedLock(); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  CRWLock& m_l;
};

class ExclusiveHold {
 public:
  explicit ExclusiveHold(CRWLock& l) : m_l(l) { m_l.ExclusiveLock(); }
  ~ExclusiveHold() { m_l.ReleaseExclusiveLock(); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  CRWLock& m_l;
};

// Reads exactly size bytes at offset; false when the stream has fewer.
bool ReadExact(IRandomReadStream* s, uint64_t offset, void* buf, size_t size);
// Writes all bytes or throws tessel::Exception with the system's text.
void WriteAll(IRandomWriteStream* out, const void* data, size_t size);
// Copies length bytes of an entry stream to out, scrambled with key when
// given; throws when the stream holds fewer bytes. chunk is scratch space.
void CopyEntryData(IRandomReadStream* s, uint64_t length, IRandomWriteStream* out,
                   const std::vector<uint8_t>* key, const wchar_t* name, std::vector<uint8_t>* chunk);

// Starts the disk writes of a long save while it goes on, so that its final
// flush waits for little (platform::StartWriteBack); a hint, never a failure.
class WriteBackPacer {
 public:
  explicit WriteBackPacer(void* hFile) : m_file(hFile), m_started(0) {}
  // The file has been written from its start up to end.
  void Reached(uint64_t end);

 private:
  void* m_file;
  uint64_t m_started;
};

// The 136-byte header, field by field.
void EncodeTarHeader(const TARFILEHEADER& h, uint8_t* out);
void DecodeTarHeader(const uint8_t* in, TARFILEHEADER* h);
CString TarHeaderTag(const TARFILEHEADER& h);

// The scrambling key stream of a password: the low byte of each UTF-16 unit
// and a final 0 (empty for an empty password, which disables scrambling).
std::vector<uint8_t> PackageKeyBytes(const CString& password);
// XOR with the key stream as if buf began at position start of the run.
void ScrambleBytes(uint8_t* buf, size_t len, const std::vector<uint8_t>& key, uint64_t start);

// Creates the temporary file of a save: new, for writing, share-read,
// hidden. Throws Exception with the system's text when it cannot be created;
// running out of memory on the way throws CAtlException(E_OUTOFMEMORY) and
// leaves no file behind.
void* CreateSaveFile(const CString& path);
// Closes the handle (when not null) and deletes the file of a failed save.
// Never throws.
void DiscardSaveFile(void* hFile, const CString& path) noexcept;
// The text of the out-of-memory failure, as ExpParam words it.
CString OutOfMemoryText();

// A line to the code log ("CodeLog\Log").
void LogPackage(const CString& text);

// Unmaps a whole-file view kept as its three parts (nothing when view is
// null) and clears them.
void UnmapView(const uint8_t** view, uint64_t* size, void** impl);

// Throws "<name> 不存在。" for an entry that is not in the package.
[[noreturn]] void ThrowNoEntry(const FILEENTRY* entry);
// A new entry over data added in memory.
FILEENTRY* NewStreamEntry(const wchar_t* name, std::unique_ptr<IRandomReadStream> data);
// The common start of getReadStream: refuses an entry that is not in the
// index (logged under className) and opens one still in memory, which must be
// a CMemoryDataReadStream. Null for any other entry: the package reads those.
std::unique_ptr<IRandomReadStream> OpenListedEntry(const EntryIndex& entries, FILEENTRY* entry,
                                                   const wchar_t* className);

}  // namespace access
}  // namespace tessel

#endif
