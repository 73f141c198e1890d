// Stream helpers shared by the packages.
#include "access/package/package_util.h"

#include <algorithm>
#include <new>

#include "platform/file_attributes.h"
#include "platform/platform.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

namespace {
// The most that a single Read or Write call is given, so that sizes fit the streams' unsigned long
// counts.
const size_t kCopyChunk = 1u << 20;
// Bytes written between two write-back hints: large enough for few calls,
// small enough that the disk starts early.
const uint64_t kWriteBackStep = 8u << 20;
}

void WriteBackPacer::Reached(uint64_t end) {
  // No hint until at least 8 MiB have been written since the last one. With m_started at 0, an end
  // of 5 MiB does nothing, while 9 MiB hints bytes 0 to 9 MiB and moves m_started to 9 MiB. The
  // first test keeps the subtraction from wrapping when end goes back.
  if (end <= m_started || end - m_started < kWriteBackStep) return;
  platform::StartWriteBack(m_file, static_cast<int64_t>(m_started), static_cast<int64_t>(end - m_started));
  m_started = end;
}

bool ReadExact(IRandomReadStream* s, uint64_t offset, void* buf, size_t size) {
  if (size == 0) return true;
  uint64_t length = s->GetLength();
  // Written as size > length - offset so that offset + size cannot overflow. Reading past the end
  // fails before any bytes are read.
  if (offset > length || size > length - offset) return false;
  if (!s->SetPosition(static_cast<unsigned long>(offset))) return false;
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (size > 0) {
    unsigned long want = static_cast<unsigned long>(std::min<size_t>(size, kCopyChunk));
    unsigned long got = 0;
    s->Read(p, want, got);
    // A zero count or one above the request means the stream cannot give the remaining bytes, and
    // it fails the whole read.
    if (got == 0 || got > want) return false;
    p += got;
    size -= got;
  }
  return true;
}

void WriteAll(IRandomWriteStream* out, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    unsigned long n = static_cast<unsigned long>(std::min<size_t>(size, kCopyChunk));
    // The first failed write throws with the platform's error text; the bytes written before it
    // stay written.
    if (!out->Write(p, n))
      throw Exception((L"写入文件失败：" + platform::ErrorText(platform::LastError())).c_str());
    p += n;
    size -= n;
  }
}

void CopyEntryData(IRandomReadStream* s, uint64_t length, IRandomWriteStream* out,
                   const std::vector<uint8_t>* key, const wchar_t* name, std::vector<uint8_t>* chunk) {
  CMemoryDataReadStream* m = dynamic_cast<CMemoryDataReadStream*>(s);
  // Scrambled entries always take the chunked path below, because their bytes must change before
  // they are written.
  if (m != nullptr && key == nullptr) {
    // Plain bytes already in memory go out without a copy: straight to the
    // file (after what the stream holds) when there is one.
    if (m->GetLength() < length) throw Exception(Format(L"%s 数据读取失败。", name).c_str());
    CFileDataWriteStream* f = dynamic_cast<CFileDataWriteStream*>(out);
    // Anything the stream's buffer would only copy in pieces goes straight
    // to the file.
    if (f != nullptr && length >= CFileDataWriteStream::kBufferSize) {
      // Bytes still in the stream's buffer go out first, so the direct write lands after them in
      // file order.
      if (!f->FlushStream())
        throw Exception((L"写入文件失败：" + platform::ErrorText(platform::LastError())).c_str());
      const uint8_t* p = static_cast<const uint8_t*>(m->getOriginalBuffer());
      uint64_t left = length;
      while (left > 0) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, 1u << 30));
        uint32_t written = 0;
        // Each call writes at most 1 GiB and the loop advances by the count actually written, so
        // partial writes go on; only a write of zero bytes fails.
        if (!platform::WriteFile(static_cast<void*>(*f), p, n, &written) || written == 0)
          throw Exception((L"写入文件失败：" + platform::ErrorText(platform::LastError())).c_str());
        p += written;
        left -= written;
      }
      return;
    }
    WriteAll(out, m->getOriginalBuffer(), static_cast<size_t>(length));
    return;
  }
  // The caller's buffer is reused across entries. It holds at most 1 MiB, and at least one byte
  // even for an empty entry, whose loop never runs.
  chunk->resize(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(length, 1), kCopyChunk)));
  uint64_t done = 0;
  while (done < length) {
    unsigned long want = static_cast<unsigned long>(std::min<uint64_t>(length - done, chunk->size()));
    unsigned long got = 0;
    s->Read(chunk->data(), want, got);
    if (got == 0 || got > want) throw Exception(Format(L"%s 数据读取失败。", name).c_str());
    // The chunk's offset within the entry is passed, so the scrambling carries on across chunk
    // boundaries.
    if (key != nullptr) ScrambleBytes(chunk->data(), got, *key, done);
    WriteAll(out, chunk->data(), got);
    done += got;
  }
}

void* CreateSaveFile(const CString& path) {
  // Whether the name is free is known before anything can be made under it,
  // so that a failure below removes only a file of ours.
  bool existed = true;  // until known: nothing is removed
  platform::FileHandle h = nullptr;
  try {
    existed = platform::PathExists(path);
    // kCreateNew fails when the name is already taken, so an existing file is never truncated.
    h = platform::OpenFile(path, platform::kAccessWrite, platform::kShareRead, platform::kCreateNew,
                           platform::kFileWriteThrough);
  } catch (std::bad_alloc&) {
    if (!existed) DiscardSaveFile(nullptr, path);
    AtlThrow(kE_OUTOFMEMORY);
  }
  if (h == nullptr) throw Exception(platform::ErrorText(platform::LastError()).c_str());
  try {
    platform::SetFileHidden(path, true);
  } catch (std::bad_alloc&) {
    // Only the hidden flag failed; the new file is ours, so it is closed and removed.
    DiscardSaveFile(h, path);
    AtlThrow(kE_OUTOFMEMORY);
  }
  return h;
}

void DiscardSaveFile(void* hFile, const CString& path) noexcept {
  if (hFile != nullptr) platform::CloseFile(hFile);
  try {
    // Deleting needs memory for the path; this function is noexcept, so any failure leaves the
    // file in place.
    platform::DeleteFile(path);
  } catch (...) {
    // Out of memory for the path: the file stays; nothing else can be done here.
  }
}

CString OutOfMemoryText() { return Format(L"atl异常,异常值：%x", static_cast<unsigned>(kE_OUTOFMEMORY)); }

// The three outputs are always reset, so a second call on the same view does nothing.
void UnmapView(const uint8_t** view, uint64_t* size, void** impl) {
  if (*view != nullptr) {
    platform::Mapping m;
    m.data = *view;
    m.size = *size;
    m.impl = *impl;
    platform::UnmapFile(&m);
  }
  *view = nullptr;
  *size = 0;
  *impl = nullptr;
}

void ThrowNoEntry(const FILEENTRY* entry) {
  // A null entry is named by a fixed placeholder text in the error message.
  CString name = entry ? CString(entry->name) : CString(L"entry为空");
  throw Exception((name + L" 不存在。").c_str());
}

FILEENTRY* NewStreamEntry(const wchar_t* name, std::unique_ptr<IRandomReadStream> data) {
  FILEENTRY* e = NewFileEntry(name);
  // The size comes from the stream's length, and the entry takes the stream over; DeleteFileEntry
  // deletes it later through the stream source kind.
  e->size = data->GetLength();
  e->storedSize = 0;
  e->sourceKind = kEntrySourceStream;
  e->source = data.release();
  return e;
}

std::unique_ptr<IRandomReadStream> OpenListedEntry(const EntryIndex& entries, FILEENTRY* entry,
                                                   const wchar_t* className) {
  // Only entries held by this index are read; any other entry, null included, is logged and
  // thrown.
  if (!entries.Contains(entry)) {
    LogPackage(Format(L"Tar文件访问%s-getReadStream文件信息获取失败，文件:%s", className,
                      entry ? entry->name : L"entry为空"));
    ThrowNoEntry(entry);
  }
  // Null is returned for entries that are not held as streams, leaving the caller to read them
  // some other way.
  if (entry->sourceKind != kEntrySourceStream) return nullptr;
  CMemoryDataReadStream* m = dynamic_cast<CMemoryDataReadStream*>(static_cast<IRandomReadStream*>(entry->source));
  if (m == nullptr) {
    LogPackage(Format(L"Tar文件访问%s-getReadStream文件流获取失败，文件:%s", className, entry->name));
    throw Exception(
        (CString(entry->name) + L"还在内存中，需要为CMemoryDataReadStream类型的原始数据流才能读取。").c_str());
  }
  // A separate stream object is built over the original buffer and length for each read.
  return std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(m->getOriginalBuffer(), m->GetLength()));
}

}  // namespace access
}  // namespace tessel
