// Files, the file system and mappings on Windows.
#include "platform/native.h"
#include "platform/platform.h"
#include "platform/win32/win32_util.h"

#include <algorithm>

namespace tessel {
namespace platform {

namespace {
HANDLE ToHandle(FileHandle h) { return static_cast<HANDLE>(h); }
}  // namespace

// access, share and disposition go straight to CreateFileW as Win32 values, and kFileWriteThrough
// is the only flag read. Failure gives null rather than INVALID_HANDLE_VALUE, with the reason left
// in GetLastError.
FileHandle native::OpenFile(const std::wstring& path, uint32_t access, uint32_t share, uint32_t disposition,
                            uint32_t flags) {
  DWORD attributes = FILE_ATTRIBUTE_NORMAL | ((flags & kFileWriteThrough) ? FILE_FLAG_WRITE_THROUGH : 0);
  HANDLE h = ::CreateFileW(NativePath(path).c_str(), access, share, nullptr, disposition, attributes, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

bool native::CloseFile(FileHandle h) { return ::CloseHandle(ToHandle(h)) != 0; }

// Repeats reads until size bytes arrive or a read returns 0 at end of file. A short read at end of
// file still returns true, and on failure *read holds the bytes read so far.
bool ReadFile(FileHandle h, void* buf, uint32_t size, uint32_t* read) {
  if (read) *read = 0;
  uint32_t done = 0;
  while (done < size) {
    DWORD n = 0;
    if (!::ReadFile(ToHandle(h), static_cast<char*>(buf) + done, size - done, &n, nullptr)) {
      if (read) *read = done;
      return false;
    }
    if (n == 0) break;
    done += n;
  }
  if (read) *read = done;
  return true;
}

// The current position is saved first and restored afterwards, even on failure, with the error
// code of the failing step kept.
bool ReadFileAt(FileHandle h, int64_t offset, void* buf, uint32_t size, uint32_t* read) {
  LARGE_INTEGER zero, old, at;
  zero.QuadPart = 0;
  if (!::SetFilePointerEx(ToHandle(h), zero, &old, FILE_CURRENT)) return false;
  at.QuadPart = offset;
  bool ok = ::SetFilePointerEx(ToHandle(h), at, nullptr, FILE_BEGIN) && ReadFile(h, buf, size, read);
  DWORD err = ::GetLastError();
  ::SetFilePointerEx(ToHandle(h), old, nullptr, FILE_BEGIN);
  ::SetLastError(err);
  return ok;
}

bool native::WriteFile(FileHandle h, const void* buf, uint32_t size, uint32_t* written) {
  uint32_t done = 0;
  while (done < size) {
    DWORD n = 0;
    // A write of 0 bytes counts as failure, so the loop can't spin without progress.
    if (!::WriteFile(ToHandle(h), static_cast<const char*>(buf) + done, size - done, &n, nullptr) || n == 0) {
      if (written) *written = done;
      return false;
    }
    done += n;
  }
  if (written) *written = done;
  return true;
}

bool native::FlushFile(FileHandle h) {
  return ::FlushFileBuffers(ToHandle(h)) != 0;
}

// The save files are opened write-through: their bytes are on their way
// to the disk already.
void StartWriteBack(FileHandle, int64_t, int64_t) {}

// Any origin other than kSeekBegin or kSeekCurrent seeks from the end.
bool SeekFile(FileHandle h, int64_t offset, SeekOrigin origin, int64_t* newPos) {
  LARGE_INTEGER li, out;
  li.QuadPart = offset;
  DWORD how = origin == kSeekBegin ? FILE_BEGIN : origin == kSeekCurrent ? FILE_CURRENT : FILE_END;
  if (!::SetFilePointerEx(ToHandle(h), li, &out, how)) return false;
  if (newPos) *newPos = out.QuadPart;
  return true;
}

bool GetFileSize(FileHandle h, int64_t* size) {
  LARGE_INTEGER li;
  if (!::GetFileSizeEx(ToHandle(h), &li)) return false;
  *size = li.QuadPart;
  return true;
}

bool native::SetEndOfFile(FileHandle h) { return ::SetEndOfFile(ToHandle(h)) != 0; }

bool PathExists(const std::wstring& path) {
  if (path.empty()) return false;
  WIN32_FIND_DATAW fd;
  HANDLE f = ::FindFirstFileW(NativePath(path).c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) {
    // A root or a folder named with a trailing separator is found this way.
    return ::GetFileAttributesW(NativePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  ::FindClose(f);
  return true;
}

bool IsDirectory(const std::wstring& path) {
  DWORD a = ::GetFileAttributesW(NativePath(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Tests by making path the process-wide current directory and then changing back. The old
// directory is restored only after a successful change, and only when it fit in the buffer.
bool CanEnterDirectory(const std::wstring& path) {
  if (path.empty()) return false;
  wchar_t old[MAX_PATH * 4];
  DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 4, old);
  bool ok = ::SetCurrentDirectoryW(NativePath(path).c_str()) != 0;
  if (ok && n > 0 && n < MAX_PATH * 4) ::SetCurrentDirectoryW(old);
  return ok;
}

bool CreateDirectory(const std::wstring& path) { return ::CreateDirectoryW(NativePath(path).c_str(), nullptr) != 0; }

// Trailing separators are trimmed down to three characters, so "C:\" survives. Each prefix ending
// before a separator is then created in turn: for "C:\a\b\" the prefixes are "C:" (skipped as a
// drive), "C:\a" and "C:\a\b". A part that already exists is not an error.
bool CreateDirectories(const std::wstring& path) {
  std::wstring p = NativePath(path);
  while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  if (p.empty()) return false;
  if (IsDirectory(p)) return true;
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == L'\\' || p[i] == L'/') {
      std::wstring part = p.substr(0, i);
      if (part.size() == 2 && part[1] == L':') continue;  // drive
      if (part.empty() || IsDirectory(part)) continue;
      if (!::CreateDirectoryW(part.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
  }
  return IsDirectory(p);
}

bool RemoveDirectory(const std::wstring& path) { return ::RemoveDirectoryW(NativePath(path).c_str()) != 0; }
bool native::DeleteFile(const std::wstring& path) { return ::DeleteFileW(NativePath(path).c_str()) != 0; }

// Always succeeds without doing anything.
bool native::SyncDirectory(const std::wstring&) { return true; }

// An existing target is replaced, and MOVEFILE_WRITE_THROUGH makes the call return only after the
// move reaches the disk.
bool native::RenameFile(const std::wstring& from, const std::wstring& to) {
  return ::MoveFileExW(NativePath(from).c_str(), NativePath(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// An empty backup path asks ReplaceFileW for no backup copy.
bool native::ReplaceFile(const std::wstring& target, const std::wstring& replacement, const std::wstring& backup) {
  std::wstring b = NativePath(backup);
  return ::ReplaceFileW(NativePath(target).c_str(), NativePath(replacement).c_str(), b.empty() ? nullptr : b.c_str(),
                        REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
}

bool CopyFile(const std::wstring& from, const std::wstring& to, bool failIfExists) {
  return ::CopyFileW(NativePath(from).c_str(), NativePath(to).c_str(), failIfExists) != 0;
}

// The size joins the high and low 32-bit halves; high 1 and low 0 give 4294967296.
bool GetPathSize(const std::wstring& path, int64_t* size) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!::GetFileAttributesExW(NativePath(path).c_str(), GetFileExInfoStandard, &d)) return false;
  *size = (static_cast<int64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  return true;
}

// Only the read-only bit changes; the other attributes are written back as read.
bool SetReadOnly(const std::wstring& path, bool readOnly) {
  DWORD a = ::GetFileAttributesW(NativePath(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  a = readOnly ? (a | FILE_ATTRIBUTE_READONLY) : (a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  return ::SetFileAttributesW(NativePath(path).c_str(), a) != 0;
}

// Works from a stack of directories still to scan, so subfolders are visited last-found-first and
// the results are not sorted. Each entry carries both the full path and the bare name. Folders
// that can't be opened are skipped, "." and ".." are left out, and reparse points are listed but
// not entered.
std::vector<DirEntry> ListDirectory(const std::wstring& dir, bool recursive) {
  std::vector<DirEntry> out;
  std::vector<std::wstring> pending{NativePath(dir)};
  while (!pending.empty()) {
    std::wstring d = pending.back();
    pending.pop_back();
    if (!d.empty() && d.back() != L'\\' && d.back() != L'/') d += L'\\';
    WIN32_FIND_DATAW fd;
    HANDLE f = ::FindFirstFileW((d + L"*").c_str(), &fd);
    if (f == INVALID_HANDLE_VALUE) continue;
    do {
      std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      bool isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      out.push_back(DirEntry{d + name, name, isDir});
      if (isDir && recursive && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) pending.push_back(d + name);
    } while (::FindNextFileW(f, &fd));
    ::FindClose(f);
  }
  return out;
}

// The result always ends in a backslash, which is appended when missing.
std::wstring TempDirectory() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  std::wstring d(buf, n);
  if (d.empty() || d.back() != L'\\') d += L'\\';
  return d;
}

// A return of the buffer size or more means the buffer was too small, which gives an empty result.
// Otherwise a trailing backslash is ensured.
std::wstring CurrentDirectory() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 4, buf);
  std::wstring d(buf, n < MAX_PATH * 4 ? n : 0);
  if (!d.empty() && d.back() != L'\\') d += L'\\';
  return d;
}

// Only the backslash counts as a separator here, and NativePath passes paths through unchanged.
wchar_t PathSeparator() { return L'\\'; }
bool IsPathSeparator(wchar_t c) { return c == L'\\'; }
std::wstring NativePath(const std::wstring& path) { return path; }

// Maps the whole file read-only. size is stored in m as given, not read from the file, and sizes
// above SIZE_MAX are rejected because a pointer can't span them. The mapping handle is kept in
// m->impl for UnmapFile.
bool native::MapFile(FileHandle h, uint64_t size, Mapping* m) {
  if (size > SIZE_MAX) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  HANDLE map = ::CreateFileMappingW(ToHandle(h), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!map) return false;
  void* p = ::MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0);
  if (!p) {
    DWORD e = ::GetLastError();
    ::CloseHandle(map);
    ::SetLastError(e);
    return false;
  }
  m->data = static_cast<const uint8_t*>(p);
  m->size = static_cast<uint64_t>(size);
  m->impl = map;
  return true;
}

// Resets m to empty, so a second call does nothing.
void UnmapFile(Mapping* m) {
  if (m->size) ::UnmapViewOfFile(m->data);
  if (m->impl) ::CloseHandle(static_cast<HANDLE>(m->impl));
  m->data = nullptr;
  m->size = 0;
  m->impl = nullptr;
}

bool SafeCopyMapped(const Mapping& m, uint64_t offset, void* dst, size_t size) {
  // The bounds are checked without adding offset and size, a sum that could overflow. With m.size
  // 100, offset 90 and size 20, the copy fails because 20 > 100 - 90.
  if (offset > m.size || size > m.size - offset) return false;
  // ReadProcessMemory reports pages that can no longer be read (a shrunk
  // file, a lost network drive) instead of raising an in-page error.
  SIZE_T n = 0;
  return ::ReadProcessMemory(::GetCurrentProcess(), m.data + offset, dst, size, &n) && n == size;
}

// A size of 0 is requested as 1 byte, and the system rounds the allocation up to whole pages.
void* VirtualAllocate(size_t size) {
  return ::VirtualAlloc(nullptr, size ? size : 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

// MEM_RELEASE frees the whole allocation and takes no size, so the size argument is unused.
void VirtualRelease(void* p, size_t) {
  if (p) ::VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace platform
}  // namespace tessel
