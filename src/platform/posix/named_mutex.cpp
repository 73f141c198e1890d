// Named mutexes on POSIX: a lock file per name in the temporary folder, held
// with flock() so that the lock goes when its holder closes or dies.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_util.h"

namespace tessel {
namespace platform {

namespace {

struct NamedMutex {
  int fd;
};

std::string LockPath(const std::wstring& name) {
  std::wstring file = L"tessel-mutex-";
  for (wchar_t c : name) file += (c == L'/' || c == L'\\' || c == 0) ? L'_' : c;
  return posix::ToNative(TempDirectory() + file);
}

}  // namespace

void* CreateNamedMutex(const std::wstring& name, bool* existed) {
  *existed = false;
  int fd = ::open(LockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  // Every handle holds a shared lock; one that cannot be taken exclusively
  // first means another handle was already there.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) *existed = true;
  ::flock(fd, LOCK_SH);
  return new NamedMutex{fd};
}

void* OpenNamedMutex(const std::wstring& name, bool* notFound) {
  *notFound = false;
  int fd = ::open(LockPath(name).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *notFound = errno == ENOENT;
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: a file left behind, no live object.
    ::close(fd);
    *notFound = true;
    return nullptr;
  }
  ::flock(fd, LOCK_SH);
  return new NamedMutex{fd};
}

void ReleaseNamedMutex(void*) {}

void CloseNamedMutex(void* h) {
  NamedMutex* m = static_cast<NamedMutex*>(h);
  if (!m) return;
  ::close(m->fd);
  delete m;
}

}  // namespace platform
}  // namespace tessel
