// Errors on POSIX: errno and its texts.
#include <errno.h>

#include <cstring>
#include <string>

#include "platform/native.h"
#include "platform/platform.h"
#include "util/utf.h"

namespace tessel {
namespace platform {

uint32_t LastError() { return static_cast<uint32_t>(errno); }
void SetLastError(uint32_t code) { errno = static_cast<int>(code); }

std::wstring ErrorText(uint32_t code) {
  char buf[256];
  buf[0] = 0;
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(static_cast<int>(code), buf, sizeof buf);
  return utf::Utf8ToWide(std::string(s ? s : buf));
}

const native::ErrorCodes native::kErrorCodes = {ENOSPC, EBUSY, ENOENT, EIO, EACCES};

}  // namespace platform
}  // namespace tessel
