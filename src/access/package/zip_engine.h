// The zip engine: the PKWARE archive container over zlib's raw deflate and
// CRC-32, with traditional PKWARE encryption and the private "VT" signature
// variant. Used by the zip package, the zip wrappers and the project package.
//
// Limits: items and archives stay below 4 GiB (Zip64 only for the item
// count, in the Zip64 end record), no multi-disk archives, methods 0
// (stored) and 8 (deflated) only.
#ifndef TESSEL_ACCESS_PACKAGE_ZIP_ENGINE_H
#define TESSEL_ACCESS_PACKAGE_ZIP_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tessel/config.h"

namespace tessel {
namespace access {

// Engine results; 0 is success. The package turns them into text.
enum : uint32_t {
  ZR_OK = 0,
  ZR_NOFILE = 1,
  ZR_NOALLOC = 2,
  ZR_WRITE = 3,
  ZR_NOTFOUND = 4,
  ZR_MORE = 5,
  ZR_CORRUPT = 6,
  ZR_READ = 7,
  ZR_NOTSUPPORTED = 8,
  ZR_ARGS = 9,
  ZR_NOTMMAP = 10,
  ZR_MEMSIZE = 11,
  ZR_FAILED = 12,
  ZR_ENDED = 13,
  ZR_MISSIZE = 14,
  ZR_ZMODE = 15,
  ZR_SEEK = 16,
  ZR_NOCHANGE = 17,
  ZR_FLATE = 18,
  ZR_PASSWORD = 19,
};

// One item as the engine describes it. index -1 asks GetItem for the count.
struct ZIPENTRY {
  uint32_t index;
  uint32_t attributes;  // platform file attributes; 0x10 = directory
  uint64_t accessTime;  // platform file times (100 ns since 1601)
  uint64_t createTime;
  uint64_t modifyTime;
  uint32_t compressedSize;
  uint32_t uncompressedSize;
  wchar_t name[260];
};

enum : uint32_t { kZipAttrDirectory = 0x10, kZipAttrArchive = 0x20, kZipAttrNormal = 0x80 };

// Traditional PKWARE encryption state.
class ZipCryptoKeys {
 public:
  explicit ZipCryptoKeys(const std::string& password);
  uint8_t DecryptByte(uint8_t c);
  uint8_t EncryptByte(uint8_t c);

 private:
  void Update(uint8_t c);
  uint8_t StreamByte() const;
  uint32_t m_k0, m_k1, m_k2;
};

// Builds an archive on a path, a handle or a memory block of fixed capacity.
class CZipWriter {
 public:
  CZipWriter();
  ~CZipWriter();
  CZipWriter(const CZipWriter&) = delete;
  CZipWriter& operator=(const CZipWriter&) = delete;

  // password may be null or empty (no encryption); privateSignature writes
  // "VT" in place of "PK" in every record signature.
  uint32_t CreateOnPath(const wchar_t* path, const char* password, bool privateSignature);
  uint32_t CreateOnHandle(void* hFile, const char* password, bool privateSignature);
  uint32_t CreateInMemory(uint32_t capacity, const char* password, bool privateSignature);

  uint32_t AddBuffer(const wchar_t* name, const void* data, uint32_t length);
  uint32_t AddFile(const wchar_t* name, const wchar_t* path);
  uint32_t AddFolder(const wchar_t* name);

  // Ends a memory archive (writes its directory) and gives its bytes, valid
  // until Close or destruction. ZR_NOTMMAP for file archives.
  uint32_t GetMemory(const void** data, uint32_t* length);
  // Ends the archive (unless GetMemory did) and releases everything.
  uint32_t Close();

  bool IsCreated() const { return m_mode != kNone; }
  // zlib level 0..9 (default 6).
  void SetLevel(int level) { m_level = level; }
  // Files larger than this are deflated as they are read and followed by a
  // data descriptor; smaller ones are read whole and may be stored when
  // deflating does not shrink them.
  void SetStreamThreshold(uint64_t bytes) { m_streamThreshold = bytes; }
  // Threads compressing items of a file archive (0: one per core; 1: the
  // caller's only). Items are still written in the order added; errors of
  // an item compressed behind the caller's back come from a later call.
  void SetThreads(unsigned threads) { m_threads = threads; }

 private:
  enum Mode { kNone, kOwnFile, kHandle, kMemory };
  struct Record {
    std::string name;
    uint16_t flags, method, time, date;
    uint32_t crc, csize, usize, extAttr;
    uint64_t offset;
  };

  uint32_t Begin(const char* password, bool privateSignature);
  bool ReserveBuffer();
  uint32_t CanAdd() const;
  uint32_t Emit(const void* data, size_t size);
  uint32_t EmitEncrypted(const uint8_t* data, size_t size, ZipCryptoKeys* keys);
  uint32_t FlushOut();
  uint32_t Finish();
  uint32_t EncodeName(const wchar_t* name, bool folder, std::string* out, uint16_t* flags) const;
  uint32_t WriteLocalHeader(const Record& r);
  uint32_t AddRecordChecked(Record& r);
  struct Packed;
  struct Job;
  class Pipeline;
  uint32_t AddData(const wchar_t* name, const uint8_t* data, uint32_t length, uint16_t time,
                   uint16_t date, std::unique_ptr<uint8_t[]> owned);
  uint32_t WritePacked(Record& r, const uint8_t* data, uint32_t length, Packed& p);
  uint32_t WriteDone(bool wait);
  uint32_t Drain();
  uint32_t AddStreamed(const wchar_t* name, platform::FileHandle h, uint16_t time, uint16_t date);
  void Sig(uint8_t* p, uint8_t a, uint8_t b) const;
  void Reset();

  Mode m_mode;
  platform::FileHandle m_file;
  std::vector<uint8_t> m_out;  // write buffer (files) or the archive (memory)
  uint64_t m_capacity;
  uint64_t m_offset;  // bytes of the archive written so far
  bool m_ended;
  bool m_broken;  // the output holds a partial item: later calls fail
  bool m_private;
  std::string m_password;
  int m_level;
  uint64_t m_streamThreshold;
  uint16_t m_time, m_date;
  std::vector<Record> m_records;
  unsigned m_threads;
  std::unique_ptr<Pipeline> m_pipe;
};

// Reads an archive from a path, a handle or a memory block.
class CZipReader {
 public:
  CZipReader();
  ~CZipReader();
  CZipReader(const CZipReader&) = delete;
  CZipReader& operator=(const CZipReader&) = delete;

  uint32_t OpenPath(const wchar_t* path, const char* password);
  // The handle stays the caller's.
  uint32_t OpenHandle(void* hFile, const char* password);
  // The memory stays the caller's and must outlive the reader.
  uint32_t OpenMemory(const void* data, uint64_t length, const char* password);
  void Close();
  bool IsOpen() const { return m_open; }

  // Folder that UnzipToFile resolves names under (empty: the current one).
  uint32_t SetBaseDir(const wchar_t* dir);
  uint32_t Count() const { return static_cast<uint32_t>(m_items.size()); }
  // ze->index = -1 gives the count in ze->index.
  uint32_t GetItem(ZIPENTRY* ze) const;
  uint32_t FindItem(const wchar_t* name, bool ignoreCase, ZIPENTRY* ze) const;
  // Extracts into the caller's buffer; ZR_MORE when it is smaller than the
  // item (the buffer then holds the item's first bytes).
  uint32_t UnzipToBuffer(uint32_t index, void* buffer, uint32_t length);
  // Extracts to a file (a directory item makes a folder) under the base
  // folder. target null or empty: the item's own name. Names that would
  // leave the base folder are refused with ZR_ARGS.
  uint32_t UnzipToFile(uint32_t index, const wchar_t* target);
  // False when the item's declared sizes cannot be true: more stored bytes
  // than the archive holds, or more output than its data can give (deflate
  // expands at most 1032 times). Callers check before allocating for it.
  bool IsPlausible(uint32_t index) const;
  // Item i's full name ('/' turned into '\').
  const std::wstring& ItemName(uint32_t index) const { return m_items[index].name; }

  // True when a relative item name stays under its base folder: no absolute
  // name, "..", drive letter, stream name or device name.
  static bool IsSafeRelativeName(const std::wstring& name);

 private:
  struct Item {
    std::wstring name;
    uint16_t flags, method, time, date, madeBy;
    uint32_t crc, csize, usize, extAttr;
    uint64_t offset;  // of the local header, in source bytes
    uint64_t mtime;   // platform file time
    bool isDir;
  };
  class Sink;
  class BufferSink;
  class FileSink;

  uint32_t Parse();
  bool ReadAt(uint64_t offset, void* buffer, size_t size) const;
  uint32_t Extract(const Item& item, Sink* sink) const;
  // Inflates a deflated item in one call when it fits the sink's room and a
  // bounded buffer; kNotWhole leaves it to the streaming path untouched.
  static const uint32_t kNotWhole = 0xFFFFFFFFu;
  uint32_t InflateWhole(const Item& item, uint64_t dataPos, uint64_t left, ZipCryptoKeys* keys,
                        Sink* sink) const;
  void FillEntry(uint32_t index, ZIPENTRY* ze) const;

  bool m_open;
  const uint8_t* m_mem;
  uint64_t m_size;
  platform::FileHandle m_file;
  bool m_ownFile;
  platform::Mapping m_map;
  std::string m_password;
  std::wstring m_baseDir;
  std::vector<Item> m_items;
};

// DOS date and time (local) of now; and their conversion to a file time.
void ZipDosNow(uint16_t* time, uint16_t* date);
uint64_t ZipDosToFileTime(uint16_t time, uint16_t date);

}  // namespace access
}  // namespace tessel

#endif
