// Files, the file system and mappings on POSIX.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/native.h"
#include "platform/platform.h"
#include "platform/posix/posix_util.h"
#include "util/utf.h"

namespace tessel {
namespace platform {
namespace posix {

// Backslashes become slashes before UTF-8 encoding, so L"a\\b.txt" becomes "a/b.txt".
std::string ToNative(const std::wstring& path) {
  std::wstring p(path);
  for (wchar_t& c : p)
    if (c == L'\\') c = L'/';
  return utf::WideToUtf8(p);
}

std::wstring FromNative(const std::string& path) { return utf::Utf8ToWide(path); }

}  // namespace posix

namespace {

using posix::ToNative;

struct File {
  int fd;
  // Not O_DSYNC: that would wait for the disk on every small write of a
  // buffered stream; one fsync before close gives the same promise for the
  // finished file at a fraction of the cost.
  bool writeThrough;
};

// Share modes: each open holds read locks (open-file-description locks, so
// two opens in one process see each other) on reserved bytes naming the
// access it has and the sharing it refuses. An open conflicts when its access
// meets another's refusal or its refusal meets another's access.
const off_t kLockBase = static_cast<off_t>(0x7FFFFFFF00000000LL);
// Each slot is the one byte at kLockBase plus its index. This offset lies far beyond the size of
// ordinary files, so the locks never cover file content.
enum LockSlot { kHasRead = 0, kHasWrite, kDenyRead, kDenyWrite, kGate, kSlotCount };

struct flock SlotLock(off_t off, short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + off;
  fl.l_len = 1;
  return fl;
}

bool LockByte(int fd, off_t off, short type, bool wait) {
  struct flock fl = SlotLock(off, type);
  int rc;
  do {
    // wait selects F_OFD_SETLKW, which blocks until the byte is free. EINTR repeats the call.
    rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// True when some other open holds a lock on the slot.
bool SlotTaken(int fd, off_t off) {
  struct flock fl = SlotLock(off, F_WRLCK);
  // F_WRLCK asks about any lock, read locks included. Locks held by this same open file
  // description never count, so the open's own gate lock is not seen.
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;  // no lock support: no emulation
  return fl.l_type != F_UNLCK;
}

bool ApplyShareMode(int fd, uint32_t access, uint32_t share) {
  bool wantRead = (access & kAccessRead) != 0;
  bool wantWrite = (access & kAccessWrite) != 0;
  bool denyRead = (share & kShareRead) == 0;
  bool denyWrite = (share & kShareWrite) == 0;
  // The gate byte makes check-and-take atomic among cooperating processes.
  if (!LockByte(fd, kGate, F_WRLCK, true)) return true;  // locks unsupported here
  // Example: an open with read and write access that shares only read takes HasRead, HasWrite and
  // DenyWrite. A later read-only open sharing both then passes, but a later open wanting write
  // finds DenyWrite taken and is refused.
  bool ok = !(wantRead && SlotTaken(fd, kDenyRead)) && !(wantWrite && SlotTaken(fd, kDenyWrite)) &&
            !(denyRead && SlotTaken(fd, kHasRead)) && !(denyWrite && SlotTaken(fd, kHasWrite));
  if (ok) {
    // Read locks let any number of opens hold the same slot at once. They go away when their open
    // file description is closed.
    if (wantRead) LockByte(fd, kHasRead, F_RDLCK, false);
    if (wantWrite) LockByte(fd, kHasWrite, F_RDLCK, false);
    if (denyRead) LockByte(fd, kDenyRead, F_RDLCK, false);
    if (denyWrite) LockByte(fd, kDenyWrite, F_RDLCK, false);
  }
  // The gate is released on both outcomes; otherwise other opens would wait forever in
  // F_OFD_SETLKW.
  LockByte(fd, kGate, F_UNLCK, false);
  return ok;
}

int ToFd(FileHandle h) { return static_cast<File*>(h)->fd; }

}  // namespace

FileHandle native::OpenFile(const std::wstring& path, uint32_t access, uint32_t share, uint32_t disposition,
                            uint32_t fileFlags) {
  std::string native = ToNative(path);
  if (native.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  int flags = O_CLOEXEC;
  // Read-write whenever allowed: read locks need a readable descriptor.
  flags |= O_RDWR;
  // kOpenExisting and kTruncateExisting leave out O_CREAT, so a missing file makes the open fail.
  // Truncation for kCreateAlways and kTruncateExisting waits until after the share check.
  switch (disposition) {
    case kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case kCreateAlways: flags |= O_CREAT; break;
    case kOpenExisting: break;
    case kOpenAlways: flags |= O_CREAT; break;
    case kTruncateExisting: break;
    default: errno = EINVAL; return nullptr;
  }
  int fd = ::open(native.c_str(), flags, 0666);
  // Retries with fewer rights. It opens read-only when no write was asked for, which also opens a
  // directory that is then refused below. It opens write-only when no read was asked for and
  // EACCES was the cause.
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EISDIR)) {
    if ((access & kAccessWrite) == 0) {
      fd = ::open(native.c_str(), (flags & ~O_RDWR) | O_RDONLY, 0666);
    } else if ((access & kAccessRead) == 0 && errno == EACCES) {
      fd = ::open(native.c_str(), (flags & ~O_RDWR) | O_WRONLY, 0666);
    }
  }
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return nullptr;
  }
  if (!ApplyShareMode(fd, access, share)) {
    ::close(fd);
    errno = EBUSY;
    return nullptr;
  }
  // Truncating only after ApplyShareMode keeps a refused open from emptying a file that another
  // open protects.
  if (disposition == kCreateAlways || disposition == kTruncateExisting) {
    if (ftruncate(fd, 0) != 0) {
      int e = errno;
      ::close(fd);
      errno = e;
      return nullptr;
    }
  }
  try {
    return new File{fd, (fileFlags & kFileWriteThrough) != 0};
  } catch (...) {
    ::close(fd);  // the caller sees the allocation failure, not a lost descriptor
    throw;
  }
}

bool native::CloseFile(FileHandle h) {
  File* f = static_cast<File*>(h);
  // Only write-through files are synced here, and EINVAL (a file that cannot be synced) counts as
  // success. Closing releases the share-mode locks unless a duplicate made by MapFile still holds
  // the description.
  bool synced = !f->writeThrough || ::fsync(f->fd) == 0 || errno == EINVAL;
  int rc = ::close(f->fd);
  delete f;
  return rc == 0 && synced;
}

namespace {
// Reads until `size` bytes or the end of the file; a negative offset reads at
// the file pointer, another leaves the pointer alone.
bool ReadLoop(FileHandle h, int64_t offset, void* buf, uint32_t size, uint32_t* read) {
  if (read) *read = 0;
  if (!h) {
    errno = EBADF;
    return false;
  }
  uint32_t done = 0;
  while (done < size) {
    char* at = static_cast<char*>(buf) + done;
    // With offset >= 0, pread reads at offset + done and leaves the file pointer alone. With a
    // negative offset, read advances the pointer.
    ssize_t n = offset < 0 ? ::read(ToFd(h), at, size - done) : ::pread(ToFd(h), at, size - done, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (read) *read = done;
      return false;
    }
    // End of file ends the loop with success even when done is below size. For example, 10 bytes
    // left and size 100 give *read 10.
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  if (read) *read = done;
  return true;
}
}  // namespace

bool ReadFile(FileHandle h, void* buf, uint32_t size, uint32_t* read) { return ReadLoop(h, -1, buf, size, read); }

bool ReadFileAt(FileHandle h, int64_t offset, void* buf, uint32_t size, uint32_t* read) {
  // ReadLoop treats a negative offset as "read at the file pointer", so one is rejected here.
  if (offset < 0) {
    if (read) *read = 0;
    errno = EINVAL;
    return false;
  }
  return ReadLoop(h, offset, buf, size, read);
}

bool native::WriteFile(FileHandle h, const void* buf, uint32_t size, uint32_t* written) {
  if (!h) {
    errno = EBADF;
    return false;
  }
  uint32_t done = 0;
  while (done < size) {
    // Short writes continue from done until all size bytes are out. On error, *written tells how
    // many bytes made it.
    ssize_t n = ::write(ToFd(h), static_cast<const char*>(buf) + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (written) *written = done;
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  if (written) *written = done;
  return true;
}

bool native::FlushFile(FileHandle h) {
  if (!h) {
    errno = EBADF;
    return false;
  }
  return ::fsync(ToFd(h)) == 0 || errno == EINVAL;
}

void StartWriteBack(FileHandle h, int64_t offset, int64_t length) {
#if defined(SYNC_FILE_RANGE_WRITE)
  // Starts writeback of the range without waiting for it to finish. Where sync_file_range is
  // unavailable, the call does nothing.
  if (h && offset >= 0 && length > 0) ::sync_file_range(ToFd(h), offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)h;
  (void)offset;
  (void)length;
#endif
}

bool SeekFile(FileHandle h, int64_t offset, SeekOrigin origin, int64_t* newPos) {
  if (!h) {
    errno = EBADF;
    return false;
  }
  int whence = origin == kSeekBegin ? SEEK_SET : origin == kSeekCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(ToFd(h), static_cast<off_t>(offset), whence);
  if (r < 0) return false;
  if (newPos) *newPos = r;
  return true;
}

bool GetFileSize(FileHandle h, int64_t* size) {
  struct stat st;
  if (!h || fstat(ToFd(h), &st) != 0) return false;
  *size = st.st_size;
  return true;
}

bool native::SetEndOfFile(FileHandle h) {
  if (!h) return false;
  off_t pos = ::lseek(ToFd(h), 0, SEEK_CUR);
  return pos >= 0 && ftruncate(ToFd(h), pos) == 0;
}

bool PathExists(const std::wstring& path) {
  struct stat st;
  return !path.empty() && ::stat(ToNative(path).c_str(), &st) == 0;
}

bool IsDirectory(const std::wstring& path) {
  struct stat st;
  return ::stat(ToNative(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CanEnterDirectory(const std::wstring& path) {
  // The process-wide current directory is left alone: checking is enough.
  std::string n = ToNative(path);
  struct stat st;
  return !n.empty() && ::stat(n.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(n.c_str(), X_OK) == 0;
}

bool CreateDirectory(const std::wstring& path) {
  std::string n = ToNative(path);
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return ::mkdir(n.c_str(), 0777) == 0;
}

bool CreateDirectories(const std::wstring& path) {
  std::string n = ToNative(path);
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  if (n.empty()) return false;
  struct stat st;
  if (::stat(n.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // mkdir runs on each prefix that ends at a slash, and on the whole path: "a/b/c" gives "a",
  // "a/b", "a/b/c". Starting at 1 skips the empty prefix of "/x/y".
  for (size_t i = 1; i <= n.size(); ++i) {
    if (i == n.size() || n[i] == '/') {
      std::string part = n.substr(0, i);
      if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
  }
  // The loop above accepts EEXIST even when a prefix is a file, so this final stat decides the
  // result.
  return ::stat(n.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveDirectory(const std::wstring& path) { return ::rmdir(ToNative(path).c_str()) == 0; }

bool native::DeleteFile(const std::wstring& path) { return ::unlink(ToNative(path).c_str()) == 0; }

namespace {
bool SyncFolder(const std::string& dir) {
  // An empty path syncs the current directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  // errno from fsync is kept across close, so callers see why syncing failed.
  int e = errno;
  ::close(fd);
  errno = e;
  return ok;
}

bool SyncParent(const std::string& path) {
  size_t slash = path.rfind('/');
  // "f" gives ".", "/f" gives "/", and "d/f" gives "d".
  return SyncFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}
}  // namespace

bool native::SyncDirectory(const std::wstring& dir) { return SyncFolder(ToNative(dir)); }

bool native::RenameFile(const std::wstring& from, const std::wstring& to) {
  std::string t = ToNative(to);
  if (::rename(ToNative(from).c_str(), t.c_str()) != 0) return false;
  // The parent of the new name is synced so the rename survives a crash. Its result does not
  // change the return value.
  SyncParent(t);
  return true;
}

bool native::ReplaceFile(const std::wstring& target, const std::wstring& replacement, const std::wstring& backup) {
  std::string t = ToNative(target), r = ToNative(replacement);
  struct stat st;
  if (::stat(t.c_str(), &st) != 0) return false;  // ReplaceFileW needs the target
  // Any old backup is unlinked and the target is hard-linked to the backup name, so the old
  // content stays reachable after the rename.
  if (!backup.empty()) {
    std::string b = ToNative(backup);
    ::unlink(b.c_str());
    if (::link(t.c_str(), b.c_str()) != 0) return false;
  }
  // The replacement's data is flushed before the rename, so the target name never points at data
  // still in cache. If the file cannot be opened here, rename reports the problem.
  int fd = ::open(r.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  if (::rename(r.c_str(), t.c_str()) != 0) return false;
  SyncParent(t);
  return true;
}

bool CopyFile(const std::wstring& from, const std::wstring& to, bool failIfExists) {
  std::string f = ToNative(from), t = ToNative(to);
  int in = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(t.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (failIfExists ? O_EXCL : 0), 0666);
  if (out < 0) {
    // errno is saved across close(in), so the caller sees why the destination failed to open.
    int e = errno;
    ::close(in);
    errno = e;
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ssize_t off = 0;
    // Short writes continue from off. An error or a zero-byte write ends the copy as failed.
    while (off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  ::close(in);
  // A failed close of the destination also counts as failure, since delayed write errors can show
  // up there.
  if (::close(out) != 0) ok = false;
  return ok;
}

bool GetPathSize(const std::wstring& path, int64_t* size) {
  struct stat st;
  if (::stat(ToNative(path).c_str(), &st) != 0) return false;
  *size = st.st_size;
  return true;
}

bool SetReadOnly(const std::wstring& path, bool readOnly) {
  std::string n = ToNative(path);
  struct stat st;
  if (::stat(n.c_str(), &st) != 0) return false;
  // Making it read-only clears all three write bits; making it writable sets only the owner's. For
  // example, 0644 becomes 0444 and then back to 0644.
  mode_t mode = readOnly ? (st.st_mode & ~static_cast<mode_t>(0222)) : (st.st_mode | 0200);
  return ::chmod(n.c_str(), mode) == 0;
}

namespace {
// Native names throughout, so folders whose names are not UTF-8 are still walked.
void ListInto(std::string dir, bool recursive, std::vector<DirEntry>* out) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  DIR* h = ::opendir(dir.c_str());
  if (!h) return;
  std::vector<std::string> folders;
  while (struct dirent* e = ::readdir(h)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string full = dir + "/" + e->d_name;
    struct stat st;
    // lstat keeps symbolic links to directories from being followed, so the walk cannot loop
    // through them.
    if (::lstat(full.c_str(), &st) != 0) continue;
    bool isDir = S_ISDIR(st.st_mode);
    out->push_back(DirEntry{utf::Utf8ToWide(full), utf::Utf8ToWide(std::string(e->d_name)), isDir});
    if (isDir && recursive) folders.push_back(full);
  }
  ::closedir(h);
  // Subfolders are walked after closedir, so only one DIR handle is open per level. All entries of
  // a folder come before those of its subfolders, and the subfolders are taken in reverse readdir
  // order.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) ListInto(*it, true, out);
}
}  // namespace

std::vector<DirEntry> ListDirectory(const std::wstring& dir, bool recursive) {
  std::vector<DirEntry> out;
  ListInto(ToNative(dir), recursive, &out);
  return out;
}

std::wstring TempDirectory() {
  const char* t = ::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. A slash is appended when missing, giving for
  // example "/tmp/".
  std::string d = (t && *t) ? t : "/tmp";
  if (d.back() != '/') d += '/';
  return utf::Utf8ToWide(d);
}

std::wstring CurrentDirectory() {
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return std::wstring();
  std::string d(buf);
  if (d.back() != '/') d += '/';
  return utf::Utf8ToWide(d);
}

wchar_t PathSeparator() { return L'/'; }
bool IsPathSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

std::wstring NativePath(const std::wstring& path) {
  std::wstring p(path);
  for (wchar_t& c : p)
    if (c == L'\\') c = L'/';
  return p;
}

bool native::MapFile(FileHandle h, uint64_t size, Mapping* m) {
  // A size that does not fit size_t, as on 32-bit systems, fails with EFBIG.
  if (size > SIZE_MAX) {
    errno = EFBIG;
    return false;
  }
  void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, ToFd(h), 0);
  if (p == MAP_FAILED) return false;
  m->data = static_cast<const uint8_t*>(p);
  m->size = static_cast<uint64_t>(size);
  // Keep a descriptor of our own so the readability check outlives the handle.
  m->impl = reinterpret_cast<void*>(static_cast<intptr_t>(::dup(ToFd(h)) + 1));
  return true;
}

void UnmapFile(Mapping* m) {
  if (m->size) ::munmap(const_cast<uint8_t*>(m->data), static_cast<size_t>(m->size));
  intptr_t fd = reinterpret_cast<intptr_t>(m->impl) - 1;
  if (fd >= 0) ::close(static_cast<int>(fd));
  m->data = nullptr;
  m->size = 0;
  m->impl = nullptr;
}

bool SafeCopyMapped(const Mapping& m, uint64_t offset, void* dst, size_t size) {
  // Written as size > m.size - offset so that offset + size cannot overflow. offset is checked
  // first so the subtraction cannot wrap.
  if (offset > m.size || size > m.size - offset) return false;
  // Pages beyond the file's current end would fault: compare with its size now.
  intptr_t fd = reinterpret_cast<intptr_t>(m.impl) - 1;
  if (fd >= 0) {
    struct stat st;
    if (fstat(static_cast<int>(fd), &st) != 0) return false;
    // Reading a mapped page past the file's current end raises SIGBUS. For example, a mapping of
    // 8192 bytes over a file cut to 4000 refuses offset 4096 with size 100, since 4196 > 4000.
    if (offset + size > static_cast<uint64_t>(st.st_size)) return false;
  }
  std::memcpy(dst, m.data + offset, size);
  return true;
}

void* VirtualAllocate(size_t size) {
  // mmap rejects a zero length, so one byte is asked for instead. VirtualRelease follows the same
  // rule.
  if (size == 0) size = 1;
  // Populated at once, nearer to VirtualAlloc's commit and cheaper than a
  // fault per page while a whole project file is read in.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void VirtualRelease(void* p, size_t size) {
  if (p) ::munmap(p, size ? size : 1);
}

}  // namespace platform
}  // namespace tessel
