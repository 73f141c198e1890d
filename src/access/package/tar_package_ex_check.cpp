// The project package: damage checks with the recovery offer, and folder
// import and export.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "access/package/package_util.h"
#include "access/package/tar_package_ex_util.h"
#include "access/package/zip_engine.h"
#include "platform/file_attributes.h"
#include "platform/platform.h"
#include "tessel/access/package/tar_package_ex.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

namespace {

// Message shown for a damaged file, used for an empty file, for an incomplete table or data
// without check code, and for a check code mismatch.
const wchar_t kDamagedFile[] =
    L"检测到您的工程文件已损坏，无法正常打开。导致该问题可能的原因有：\r\n\n 1、文件在传输过程中被损坏。\r\n\n 2、"
    L"磁盘损坏。\r\n\n 请确认文件正确性并重新发送或从软件备份中获取。";
// Read size for the check code pass: 1 MiB per read.
const size_t kCheckBlock = 1u << 20;

// Closes a platform handle on every path out.
class HandleGuard {
 public:
  // Takes ownership of the handle, and a null handle is allowed, so the guard can wrap the result
  // of OpenFile directly.
  explicit HandleGuard(platform::FileHandle h) : m_h(h) {}
  ~HandleGuard() {
    if (m_h != nullptr) platform::CloseFile(m_h);
  }
  platform::FileHandle get() const { return m_h; }

 private:
  platform::FileHandle m_h;
};

// A short read counts as a failure, so callers never see a partly filled buffer.
bool ReadAt(platform::FileHandle h, uint64_t offset, void* buf, size_t n) {
  uint32_t got = 0;
  return platform::ReadFileAt(h, static_cast<int64_t>(offset), buf, static_cast<uint32_t>(n), &got) && got == n;
}

// A file without check code (older files, and the provisional header of a
// save cut short) counts as sound only when its table and every entry's data
// lie complete inside it.
bool TableAndDataComplete(platform::FileHandle h, uint64_t size, const TARFILEHEADER& hd, const CString& password) {
  // The table sits right after the header: a 4-byte entry count, then per entry a 16-byte record
  // (stored size at byte 4, offset at 8, name length in characters at 12) followed by the UTF-16
  // name; for example, a name of 5 characters makes the record 16 + 10 = 26 bytes.
  uint64_t tableLength = hd.tableLength;
  if (tableLength == 0) return true;
  if (tableLength < 4 || kTarHeaderSize + tableLength > size) return false;
  std::vector<uint8_t> table;
  try {
    // A huge table length from a damaged header may fail to allocate, and that failure means
    // damage rather than an error thrown out of the check.
    table.resize(static_cast<size_t>(tableLength));
  } catch (...) {
    return false;
  }
  if (!ReadAt(h, kTarHeaderSize, table.data(), table.size())) return false;
  // Scrambled tables must be unscrambled with the package password before their fields can be
  // read.
  if (hd.flags & kTarFlagScrambleHeader) ScrambleBytes(table.data(), table.size(), PackageKeyBytes(password), 0);
  uint32_t count = coding::DecodeFixed32(table.data());
  size_t pos = 4;
  for (uint32_t i = 0; i < count; ++i) {
    // Checks the space left before each record is read, so a count larger than the table ends in
    // false rather than a read past its end.
    if (table.size() - pos < 16) return false;
    const uint8_t* r = table.data() + pos;
    uint32_t stored = coding::DecodeFixed32(r + 4), offset = coding::DecodeFixed32(r + 8), nameLength = coding::DecodeFixed32(r + 12);
    if (nameLength == 0 || nameLength > 260 || table.size() - pos - 16 < 2ull * nameLength) return false;
    // Only the end of each entry's data is checked against the file size; widening to 64 bits
    // keeps offset + stored from wrapping.
    if (static_cast<uint64_t>(offset) + stored > size) return false;
    pos += 16 + 2ull * nameLength;
  }
  return true;
}

// Returns everything after the last separator, or the whole path if it has none.
CString FileNameOf(const CString& path) {
  size_t i = path.size();
  while (i > 0 && !platform::IsPathSeparator(path[i - 1])) --i;
  return path.substr(i);
}

// Makes sure a non-empty or empty folder ends in a separator before a name is appended.
CString WithSeparator(CString dir) {
  if (dir.empty() || !platform::IsPathSeparator(dir.back())) dir += L'\\';
  return dir;
}

// Entry names become file names under a folder: nothing may leave it.
bool SafeEntryPath(const CString& dir, const wchar_t* name, CString* out) {
  // A null name becomes empty and is rejected like any name the zip reader's relative-name rule
  // refuses.
  CString n = name ? name : L"";
  if (n.empty() || !CZipReader::IsSafeRelativeName(n)) return false;
  *out = WithSeparator(dir) + n;
  // Creates the parent folders of the entry, so names with subfolders can be written; the result
  // of that creation is not checked here.
  size_t slash = out->size();
  while (slash > 0 && !platform::IsPathSeparator((*out)[slash - 1])) --slash;
  if (slash > 0) platform::CreateDirectories(out->substr(0, slash));
  return true;
}

bool WriteStreamToFile(const CString& path, IRandomReadStream* s, uint32_t share) {
  platform::FileHandle h = platform::OpenFile(path, platform::kAccessWrite, share, platform::kCreateAlways);
  if (h == nullptr) return false;
  HandleGuard guard(h);
  // A null stream still leaves an empty file behind and counts as success.
  if (s == nullptr) return true;
  CMemoryDataReadStream* m = dynamic_cast<CMemoryDataReadStream*>(s);
  std::vector<uint8_t> buf;
  const uint8_t* p = nullptr;
  uint64_t length = s->GetLength();
  // A memory stream is written straight from its buffer; any other stream is first read whole into
  // memory.
  if (m != nullptr) {
    p = static_cast<const uint8_t*>(m->getOriginalBuffer());
  } else {
    buf.resize(static_cast<size_t>(length));
    if (length > 0 && !ReadExact(s, 0, buf.data(), buf.size())) return false;
    p = buf.data();
  }
  while (length > 0) {
    // Writes in chunks of at most 64 MiB (1 << 26), so the length fits the 32-bit count; a write
    // that reports zero bytes ends in failure instead of looping forever.
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(length, 1u << 26));
    uint32_t written = 0;
    if (!platform::WriteFile(h, p, want, &written) || written == 0) return false;
    p += written;
    length -= written;
  }
  return true;
}

}  // namespace

ErrorType CTarFilePackageEx::checkFileCorrect(const wchar_t* pathText) {
  CString path = pathText ? pathText : L"";
  platform::FileHandle raw = platform::OpenFile(path, platform::kAccessRead, platform::kShareRead, platform::kOpenExisting);
  if (raw == nullptr) {
    m_lastError = Format(L"工程文件打开失败，错误原因：%s", platform::ErrorText(platform::LastError()).c_str());
    std::fputs("文件加载失败\n", stdout);
    return etOpenFailed;
  }
  HandleGuard h(raw);
  int64_t size = 0;
  if (!platform::GetFileSize(raw, &size) || size <= 0) {
    m_lastError = kDamagedFile;
    return etEmptyFile;
  }
  if (size < static_cast<int64_t>(kTarHeaderSize)) return etNone;  // open refuses it later
  uint8_t hdr[kTarHeaderSize];
  TARFILEHEADER hd;
  if (!ReadAt(raw, 0, hdr, sizeof hdr) || !DecodeProjectHeader(hdr, m_password, &hd)) {
    m_lastError = L"检测到您的文件不是Velto工程文件，无法正常打开，请确认文件是否正确。";
    return etNotProjectFile;
  }
  // An all-zero check code means the file carries none, so only the table and entry bounds can be
  // tested.
  if (hd.checkCode[0] == 0 && hd.checkCode[1] == 0) {
    if (!TableAndDataComplete(raw, static_cast<uint64_t>(size), hd, m_password)) {
      m_lastError = kDamagedFile;
      return etCheckCodeMismatch;
    }
    return etNone;
  }
  std::vector<uint8_t> block(kCheckBlock);
  uint64_t sum = 0;
  uint64_t pos = kTarHeaderSize;
  // Sums every byte after the header. A failed or empty read stops the loop early, and the pos
  // test below then reports a mismatch.
  while (pos < static_cast<uint64_t>(size)) {
    uint32_t got = 0;
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(block.size(), static_cast<uint64_t>(size) - pos));
    if (!platform::ReadFileAt(raw, static_cast<int64_t>(pos), block.data(), want, &got) || got == 0) break;
    sum += ByteSum(block.data(), got);
    pos += got;
  }
  // Compared as NUL-terminated byte strings, as older readers did.
  uint8_t computed[9];
  // The 64-bit sum is laid out little-endian; for example, a sum of 0x0102 gives bytes 02 01 00.
  // The comparison then checks the first three stored bytes and stops at the zero.
  for (int i = 0; i < 8; ++i) computed[i] = static_cast<uint8_t>(sum >> (8 * i));
  computed[8] = 0;
  bool same = pos >= static_cast<uint64_t>(size);
  for (int i = 0; same && i < 9; ++i) {
    uint8_t stored = i < 30 ? hd.checkCode[i] : 0;
    if (computed[i] != stored) same = false;
    if (computed[i] == 0) break;
  }
  if (!same) {
    m_lastError = kDamagedFile;
    return etCheckCodeMismatch;
  }
  return etNone;
}

ErrorType CTarFilePackageEx::check(const wchar_t* pathText, CString& recoveryPath) {
  CString path = pathText ? pathText : L"";
  ErrorType r = checkFileCorrect(path.c_str());
  if (r == etNone) {
    // A sound file makes the numbered copies path.1, path.2 and so on useless, so they are deleted
    // until the first missing number.
    for (int n = 1;; ++n) {
      CString copy = Format(L"%s.%d", path.c_str(), n);
      if (!platform::PathExists(copy)) break;
      platform::DeleteFile(copy);
    }
    return etNone;
  }
  CString error = m_lastError;
  // Offer the newest sound numbered copy (a save cut short leaves the new data
  // in one of them; path.1 is the usual one).
  CString best;
  platform::LocalTime bestTime{};
  // The search stops at the first missing number, so copies after a gap are never considered.
  for (int n = 1;; ++n) {
    CString copy = Format(L"%s.%d", path.c_str(), n);
    if (!platform::PathExists(copy)) break;
    int64_t size = 0;
    platform::LocalTime t{};
    if (checkFileCorrect(copy.c_str()) != etNone || !platform::GetPathSize(copy, &size) ||
        size < static_cast<int64_t>(kTarHeaderSize) || !platform::GetFileLocalWriteTime(copy, &t))
      continue;
    auto key = [](const platform::LocalTime& x) {
      return std::vector<int>{x.year, x.month, x.day, x.hour, x.minute, x.second, x.millisecond};
    };
    // Compares write times field by field, from year down to millisecond; on a tie the
    // lower-numbered copy is kept.
    if (best.empty() || key(t) > key(bestTime)) {
      best = copy;
      bestTime = t;
    }
  }
  // With no sound copy, the first check's error text and code are returned unchanged.
  if (best.empty()) {
    m_lastError = error;
    return r;
  }
  CString when = Format(L"%d年%d月%d日,%d:%d:%d", bestTime.year, bestTime.month, bestTime.day, bestTime.hour,
                        bestTime.minute, bestTime.second);
  m_lastError = Format(
      L"检测到您的工程文件已损坏，无法正常打开，软件已检测最近保存的可恢复文件。\r\n\n 文件名称：%s\r\n\n "
      L"最后修改时间：%s\r\n\n 原文件会进行备份，确实要恢复吗？",
      FileNameOf(path).c_str(), when.c_str());
  // Only the path is handed back; the caller decides whether to restore it.
  recoveryPath = best;
  return etRecoverable;
}

bool CTarFilePackageEx::EnsureDirectory(const CString& dir) {
  if (platform::CanEnterDirectory(dir)) return true;
  return platform::CreateDirectories(dir);
}

int CTarFilePackageEx::CompressToFile(const wchar_t* dirText, const wchar_t* packagePath, bool) {
  CString dir = dirText ? dirText : L"";
  CString target = packagePath ? packagePath : L"";
  std::vector<platform::DirEntry> items = platform::ListDirectory(dir, false);
  // An empty folder returns 0 before the target is created or opened.
  if (items.empty()) return 0;
  if (!platform::PathExists(target)) {
    platform::FileHandle h = platform::OpenFile(target, platform::kAccessRead | platform::kAccessWrite,
                                                platform::kShareRead, platform::kCreateAlways);
    if (h == nullptr) throw Exception(L"无法创建文件\n");
    // A new target is created here and given to the base open as a raw handle; an existing one is
    // opened by path only if nothing is open yet.
    IFilePackage::open(static_cast<void*>(h));
  } else if (!isOpen()) {
    open(target.c_str());
  }
  int count = 0;
  for (const platform::DirEntry& item : items) {
    if (item.isDirectory) {
      CString zipName = item.name + L".zip";
      CString zipPath = WithSeparator(dir) + zipName;
      try {
        // Each subfolder is zipped next to itself and added as one entry. The temporary zip is
        // deleted whether adding succeeds or throws.
        ZipFile(item.path, zipPath);
        putNextEntryByPath(zipName.c_str(), zipPath);
      } catch (...) {
        platform::DeleteFile(zipPath);
        throw;
      }
      platform::DeleteFile(zipPath);
    } else {
      putNextEntryByPath(item.name.c_str(), item.path);
    }
    ++count;
  }
  // Entries take effect only when submitted to the target; the count returned is the number of
  // top-level items.
  submit(target);
  return count;
}

int CTarFilePackageEx::DecompressAll(const wchar_t* dirText, bool unzip) {
  CString dir = WithSeparator(dirText ? dirText : L"");
  if (!EnsureDirectory(dir)) return 0;
  int count = 0;
  std::unique_ptr<IEntryEnumeration> en = getEntries();
  while (en->hasMoreElements()) {
    FILEENTRY* e = en->nextElement();
    CString path;
    // Stops at the first unsafe name or failed write and returns 0, even though files from earlier
    // entries stay on disk.
    if (!SafeEntryPath(dir, e->name, &path)) return 0;
    std::unique_ptr<IRandomReadStream> s = getOriginalReadStream(e);
    if (!WriteStreamToFile(path, s.get(), platform::kShareNone)) return 0;
    size_t n = std::wcslen(e->name);
    // With unzip set, a .zip entry (any case) is extracted into a folder of the same name without
    // the extension. Open or extract failures are ignored, and the zip is deleted either way.
    if (unzip && n >= 4 && AsciiEqualNoCase(e->name + n - 4, L".zip")) {
      CString base = path.substr(0, path.size() - 4);
      platform::CreateDirectories(base);
      CZipReader zip;
      if (zip.OpenPath(path.c_str(), "") == ZR_OK && zip.SetBaseDir(base.c_str()) == ZR_OK) {
        for (uint32_t i = 0; i < zip.Count(); ++i) zip.UnzipToFile(i, nullptr);
      }
      zip.Close();
      platform::DeleteFile(path);
    }
    ++count;
  }
  return count;
}

bool CTarFilePackageEx::Decompression(const wchar_t* dirText, const wchar_t* name) {
  CString dir = dirText ? dirText : L"";
  if (!EnsureDirectory(dir)) return false;
  // A null or empty name selects every entry; otherwise only exact, case-sensitive matches are
  // written.
  bool all = name == nullptr || *name == 0;
  std::unique_ptr<IEntryEnumeration> en = getEntries();
  while (en->hasMoreElements()) {
    FILEENTRY* e = en->nextElement();
    if (!all && std::wcscmp(e->name, name) != 0) continue;
    CString path;
    if (!SafeEntryPath(dir, e->name, &path)) return false;
    std::unique_ptr<IRandomReadStream> s = getReadStream(e);
    // A missing stream or failed write returns false. A name that matches no entry still returns
    // true.
    if (!s || !WriteStreamToFile(path, s.get(), platform::kShareRead)) return false;
  }
  return true;
}

}  // namespace access
}  // namespace tessel
