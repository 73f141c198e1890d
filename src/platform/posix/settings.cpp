// The dump-type setting on POSIX: a file in the user's configuration folder.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "util/utf.h"

namespace tessel {
namespace platform {

namespace {
// The base folder is $XDG_CONFIG_HOME if set and non-empty, otherwise $HOME/.config, and
// /tmp/.config when HOME is unset too. A fixed subfolder and file name are appended.
std::string SettingsPath() {
  const char* xdg = ::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = ::getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.config";
  }
  return base + "/Velto软件/DmpType";
}
}  // namespace

bool ReadDumpTypeSetting(uint32_t* value) {
  FILE* f = std::fopen(SettingsPath().c_str(), "r");
  if (!f) return false;
  unsigned long v = 0;
  char key[32] = {0};
  // The file must begin with "DmpType=<decimal>". The key is read up to '=', at most 31
  // characters. "DmpType=2" gives 2, while another key or a missing number gives false.
  bool ok = std::fscanf(f, "%31[^=]=%lu", key, &v) == 2 && std::strcmp(key, "DmpType") == 0;
  std::fclose(f);
  // *value is left untouched on failure, and a number wider than 32 bits is truncated.
  if (ok) *value = static_cast<uint32_t>(v);
  return ok;
}

bool WriteDumpTypeSetting(uint32_t value) {
  std::string path = SettingsPath();
  // fopen does not create folders, so the parent folder is made first.
  if (!CreateDirectories(utf::Utf8ToWide(path.substr(0, path.rfind('/'))))) return false;
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "DmpType=%u\n", value);
  return std::fclose(f) == 0;
}

// A file that is already missing counts as deleted.
bool DeleteDumpTypeSetting() { return ::unlink(SettingsPath().c_str()) == 0 || errno == ENOENT; }

}  // namespace platform
}  // namespace tessel
