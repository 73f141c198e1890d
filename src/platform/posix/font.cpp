// Fonts on POSIX: no desktop font to ask; callers fall back to regular metrics.
#include "platform/platform.h"

namespace tessel {
namespace platform {

bool DefaultGuiFont(FontRecord*) { return false; }

}  // namespace platform
}  // namespace tessel
