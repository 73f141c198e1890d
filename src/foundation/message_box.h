// The library's message boxes (internal): the platform's dialog, and the code
// log where the platform has none to show.
#ifndef TESSEL_FOUNDATION_MESSAGE_BOX_H
#define TESSEL_FOUNDATION_MESSAGE_BOX_H

#include <cstdint>
#include <string>

namespace tessel {

int ShowMessageBox(void* parent, const std::wstring& text, const std::wstring& caption, uint32_t flags);

}  // namespace tessel

#endif
