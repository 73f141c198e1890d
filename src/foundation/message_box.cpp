#include "foundation/message_box.h"

#include "platform/platform.h"
#include "tessel/foundation/log.h"

namespace tessel {

int ShowMessageBox(void* parent, const std::wstring& text, const std::wstring& caption, uint32_t flags) {
  // Without a dialog the text would only reach standard error: keep it in the code log too.
  if (!platform::MessageBoxShowsDialog()) access::CBLog::WriteLog(access::CBLog::eCodeLog, caption + L": " + text);
  return platform::MessageBox(parent, text, caption, flags);
}

}  // namespace tessel
