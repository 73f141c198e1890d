// Child processes on POSIX.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/native.h"
#include "platform/platform.h"
#include "platform/posix/posix_util.h"
#include "tessel/foundation/text.h"

extern char** environ;

namespace tessel {
namespace platform {

bool RunProcess(const std::wstring& program, const std::vector<std::wstring>& args, int* exitCode) {
  std::vector<std::string> owned;
  owned.push_back(posix::ToNative(program));
  for (const std::wstring& a : args) owned.push_back(ToUtf8(a));
  std::vector<char*> argv;
  for (std::string& s : owned) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, owned[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  if (WIFEXITED(status))
    *exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    *exitCode = 128 + WTERMSIG(status);
  else
    *exitCode = -1;
  return true;
}

void native::KillProcess() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);
}

}  // namespace platform
}  // namespace tessel
