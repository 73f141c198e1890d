// Private to the Windows half of the platform layer. Include after
// platform.h: <windows.h> macros that would rename the layer's functions are
// undone here.
#ifndef TESSEL_PLATFORM_WIN32_UTIL_H
#define TESSEL_PLATFORM_WIN32_UTIL_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#undef CreateDirectory
#undef RemoveDirectory
#undef DeleteFile
#undef CopyFile
#undef ReplaceFile
#undef MessageBox
#undef LoadLibrary
#undef GetCurrentDirectory
#undef SetCurrentDirectory

#include <string>

namespace tessel {
namespace platform {
namespace win32 {

// GetProcAddress typed as the function it is (through void* to keep
// -Wcast-function-type quiet: the signature is ours to get right).
template <class Fn>
inline Fn ProcAs(HMODULE lib, const char* name) {
  return lib ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(lib, name))) : nullptr;
}

}  // namespace win32
}  // namespace platform
}  // namespace tessel

#endif
