/*
 * Forwards the application directory to the platform layer, returns the built-in version text, and
 * turns an HRESULT into a thrown CAtlException.
 */
#include "tessel/foundation/settings.h"

#include "platform/platform.h"
#include "tessel/foundation/types.h"

namespace tessel {

std::wstring GetApplicationDirectory() { return platform::ApplicationDirectory(); }
void SetApplicationDirectory(const std::wstring& dir) { platform::SetApplicationDirectory(dir); }
const wchar_t* LibraryVersion() { return TESSEL_VERSION_TEXT; }

void AtlThrow(HRESULT hr) { throw CAtlException(hr); }

}  // namespace tessel
