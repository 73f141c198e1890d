// Stream helpers shared by the packages.
#include "access/package/package_util.h"

#include <algorithm>

#include "platform/platform.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

namespace {
const size_t kCopyChunk = 1u << 20;
}

bool ReadExact(IRandomReadStream* s, uint64_t offset, void* buf, size_t size) {
  if (size == 0) return true;
  uint64_t length = s->GetLength();
  if (offset > length || size > length - offset) return false;
  if (!s->SetPosition(static_cast<unsigned long>(offset))) return false;
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (size > 0) {
    unsigned long want = static_cast<unsigned long>(std::min<size_t>(size, kCopyChunk));
    unsigned long got = 0;
    s->Read(p, want, got);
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
    if (!out->Write(p, n))
      throw Exception((L"写入文件失败：" + platform::ErrorText(platform::LastError())).c_str());
    p += n;
    size -= n;
  }
}

void CopyEntryData(IRandomReadStream* s, uint64_t length, IRandomWriteStream* out,
                   const std::vector<uint8_t>* key, const wchar_t* name, std::vector<uint8_t>* chunk) {
  CMemoryDataReadStream* m = dynamic_cast<CMemoryDataReadStream*>(s);
  if (m != nullptr && key == nullptr) {
    // Plain bytes already in memory go out without a copy: straight to the
    // file (after what the stream holds) when there is one.
    if (m->GetLength() < length) throw Exception(Format(L"%s 数据读取失败。", name).c_str());
    CFileDataWriteStream* f = dynamic_cast<CFileDataWriteStream*>(out);
    if (f != nullptr && length >= kCopyChunk) {
      if (!f->FlushStream())
        throw Exception((L"写入文件失败：" + platform::ErrorText(platform::LastError())).c_str());
      const uint8_t* p = static_cast<const uint8_t*>(m->getOriginalBuffer());
      uint64_t left = length;
      while (left > 0) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, 1u << 30));
        uint32_t written = 0;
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
  chunk->resize(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(length, 1), kCopyChunk)));
  uint64_t done = 0;
  while (done < length) {
    unsigned long want = static_cast<unsigned long>(std::min<uint64_t>(length - done, chunk->size()));
    unsigned long got = 0;
    s->Read(chunk->data(), want, got);
    if (got == 0 || got > want) throw Exception(Format(L"%s 数据读取失败。", name).c_str());
    if (key != nullptr) ScrambleBytes(chunk->data(), got, *key, done);
    WriteAll(out, chunk->data(), got);
    done += got;
  }
}

}  // namespace access
}  // namespace tessel
