// Library load and unload on Windows: the DLL's attach and detach.
#include "platform/platform.h"
#include "platform/win32/win32_util.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    tessel::platform::LibraryLoaded();
  } else if (reason == DLL_PROCESS_DETACH && !reserved) {
    // At process exit (reserved set) other modules may already be gone.
    tessel::platform::LibraryUnloading();
  }
  return TRUE;
}
