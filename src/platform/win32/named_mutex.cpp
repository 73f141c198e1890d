// Named mutexes on Windows.
#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace tessel {
namespace platform {

void* CreateNamedMutex(const std::wstring& name, bool* existed) {
  // The mutex is created unowned. When the name is already in use, the call still returns a
  // handle, to the existing mutex, and *existed reports it.
  HANDLE h = ::CreateMutexW(nullptr, FALSE, name.c_str());
  *existed = h && ::GetLastError() == ERROR_ALREADY_EXISTS;
  return h;
}

void* OpenNamedMutex(const std::wstring& name, bool* notFound) {
  // *notFound tells a name with no mutex behind it apart from other failures, such as denied
  // access. Both return null.
  HANDLE h = ::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
  *notFound = !h && ::GetLastError() == ERROR_FILE_NOT_FOUND;
  return h;
}

void ReleaseNamedMutex(void* h) {
  if (h) ::ReleaseMutex(static_cast<HANDLE>(h));
}

void CloseNamedMutex(void* h) {
  if (h) ::CloseHandle(static_cast<HANDLE>(h));
}

}  // namespace platform
}  // namespace tessel
