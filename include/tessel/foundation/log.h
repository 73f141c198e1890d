// The two log writers. Lines look like
// "2023/11/09 08:15:30.042 \t<text>\r\n" in UTF-16LE files (BOM FF FE) under
// "ProjectLog" in the application directory.
#ifndef TESSEL_FOUNDATION_LOG_H
#define TESSEL_FOUNDATION_LOG_H

#include <string>

#include "tessel/config.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace access {

// Background log: callers hand a line over and return at once; one worker
// thread appends lines to one file per category and day.
class TESSEL_API CBLog {
 public:
  enum eLgType {
    eNormalLog = 0,  // "NormalLog\Log"
    eCodeLog = 1,    // "CodeLog\Log", each exact text written at most 16 times
  };
  static void WriteLog(eLgType type, const CString& text);
  // Drains every line handed over, then destroys the writer. A later
  // WriteLog creates a new one. Call when no other thread logs any more.
  static void StopBkLog();
};

}  // namespace access

namespace commkit {

// Direct log: each call opens the file, appends one line, flushes and closes.
class TESSEL_API CLog {
 public:
  CLog() {}
  virtual ~CLog() {}
  // Log root + (name or "SoftWorkingInfo.Log") + "yyyy-mm-dd" + ".txt"; creates the root.
  static CString CreateDefaultFilePath(CString name);
  static void SetFilePath(const CString& path);
  static CString GetFilePath();
  static void WriteLog(const CString& text);
  static void showMemoryInfo(const CString&) {}
};

}  // namespace commkit

// The log root: application directory + "ProjectLog" + separator.
TESSEL_API std::wstring LogRootDirectory();
// One formatted log line for the given text at the current local time.
TESSEL_API std::wstring FormatLogLine(const std::wstring& text);

}  // namespace tessel

#endif
