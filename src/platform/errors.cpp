// The portable names of the error codes the library tests for.
#include "platform/native.h"
#include "platform/platform.h"

namespace tessel {
namespace platform {

uint32_t ErrorDiskFull() { return native::kErrorCodes.diskFull; }
uint32_t ErrorShareViolation() { return native::kErrorCodes.shareViolation; }
uint32_t ErrorFileNotFound() { return native::kErrorCodes.fileNotFound; }
uint32_t ErrorIo() { return native::kErrorCodes.io; }
uint32_t ErrorAccessDenied() { return native::kErrorCodes.accessDenied; }

}  // namespace platform
}  // namespace tessel
