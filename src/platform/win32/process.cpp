// Child processes on Windows.
#include "platform/native.h"
#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace tessel {
namespace platform {

void native::KillProcess() {
  // 137 is what a parent on POSIX sees for SIGKILL.
  ::TerminateProcess(::GetCurrentProcess(), 137);
  ::ExitProcess(137);
}

}  // namespace platform
}  // namespace tessel
