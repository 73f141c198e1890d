// Reading what the logs wrote.
#ifndef TESSEL_TESTS_FOUNDATION_LOG_SUPPORT_H
#define TESSEL_TESTS_FOUNDATION_LOG_SUPPORT_H

#include <ctime>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tessel/tessel.h"

namespace tessel_test {

// Local date as yyyy-mm-dd, the suffix the log file names use; tm_year counts from 1900 and tm_mon
// from 0.
inline std::wstring Today() {
  std::time_t now = std::time(nullptr);
  std::tm t = *std::localtime(&now);
  return tessel::Format(L"%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

// The texts of a log file's lines (time stamps checked and cut off).
inline std::vector<std::wstring> LogLines(const std::wstring& path, bool* wellFormed = nullptr) {
  std::string bytes = ReadFileBytes(path);
  std::vector<std::wstring> lines;
  // A missing FF FE mark makes the file ill-formed, but its bytes are still decoded as UTF-16LE.
  bool ok = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
            static_cast<unsigned char>(bytes[1]) == 0xFE;
  std::wstring text = tessel::FromUtf16LE(bytes.data() + (ok ? 2 : 0), bytes.size() - (ok ? 2 : 0));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L"\r\n", start);
    // Text after the last CRLF is an unfinished line: it is dropped and the file is marked
    // ill-formed.
    if (end == std::wstring::npos) {
      ok = false;
      break;
    }
    std::wstring line = text.substr(start, end - start);
    // "yyyy/mm/dd hh:mm:ss.mmm \t"
    if (line.size() < 25 || line[4] != L'/' || line[7] != L'/' || line[10] != L' ' || line[13] != L':' ||
        line[16] != L':' || line[19] != L'.' || line[23] != L' ' || line[24] != L'\t')
      ok = false;
    // Lines shorter than the prefix are kept whole so that a caller still sees them.
    lines.push_back(line.size() >= 25 ? line.substr(25) : line);
    start = end + 2;
  }
  if (wellFormed) *wellFormed = ok;
  return lines;
}

// Points the library's application directory at a fresh folder for one test
// and stops the background log around it.
class LogScope {
 public:
  // Stopping first lets the running worker finish under the old directory before the new one is
  // set.
  LogScope() {
    tessel::access::CBLog::StopBkLog();
    tessel::SetApplicationDirectory(m_dir.path());
  }
  // Stops the worker before the directory is reset, so no line queued during the test is written
  // afterwards.
  ~LogScope() {
    tessel::access::CBLog::StopBkLog();
    tessel::SetApplicationDirectory(L"");
  }
  const std::wstring& dir() const { return m_dir.path(); }
  std::wstring root() const { return m_dir.path() + L"ProjectLog" + Separator(); }
  std::wstring codeLog() const { return Native(root() + L"codelog\\log" + Today() + L".txt"); }
  std::wstring normalLog() const { return Native(root() + L"normallog\\log" + Today() + L".txt"); }
  // Turns both slash kinds into the platform separator, so paths written with backslashes work
  // everywhere.
  static std::wstring Native(std::wstring p) {
    for (wchar_t& c : p)
      if (c == L'\\' || c == L'/') c = Separator();
    return p;
  }

 private:
  TempDir m_dir;
};

}  // namespace tessel_test

#endif
