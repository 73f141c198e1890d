// Which item names may be extracted: relative names that stay below the
// base folder on both targets.
#include <string>

#include "access/package/zip_engine.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

// Accepts a name only if it is non-empty, starts with neither slash nor backslash, and every
// component between either separator passes: no control character or any of : * ? " < > |, which
// also rules out drive letters; no component other than "." or an empty one that is only dots and
// spaces once trailing dots and spaces go, so "..", "... " and " " fail; and no component whose
// text before its first dot, minus trailing spaces, matches a kDevices entry, so "nul", "Con.txt"
// and "LPT1 .log" fail while "a//b" and "./x" pass.
bool CZipReader::IsSafeRelativeName(const std::wstring& name) {
  if (name.empty()) return false;
  if (name[0] == L'\\' || name[0] == L'/') return false;
  static const wchar_t* const kDevices[] = {L"CON",  L"PRN",  L"AUX",  L"NUL",  L"COM1",   L"COM2",
                                            L"COM3", L"COM4", L"COM5", L"COM6", L"COM7",   L"COM8",
                                            L"COM9", L"LPT1", L"LPT2", L"LPT3", L"LPT4",   L"LPT5",
                                            L"LPT6", L"LPT7", L"LPT8", L"LPT9", L"CONIN$", L"CONOUT$",
                                            // Windows also reserves the superscript digits.
                                            L"COM\u00B9", L"COM\u00B2", L"COM\u00B3", L"LPT\u00B9",
                                            L"LPT\u00B2", L"LPT\u00B3"};
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && name[end] != L'\\' && name[end] != L'/') ++end;
    std::wstring part = name.substr(start, end - start);
    for (wchar_t c : part) {
      if (c < 0x20 || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' || c == L'>' ||
          c == L'|')
        return false;
    }
    // Windows drops trailing dots and spaces: ".. " is "..".
    std::wstring trimmed = part;
    while (!trimmed.empty() && (trimmed.back() == L'.' || trimmed.back() == L' ')) trimmed.pop_back();
    if (!part.empty() && part != L".") {
      if (trimmed.empty()) return false;
      std::wstring base = trimmed.substr(0, trimmed.find(L'.'));
      while (!base.empty() && base.back() == L' ') base.pop_back();
      for (const wchar_t* d : kDevices)
        if (AsciiEqualNoCase(base.c_str(), d)) return false;
    }
    if (end >= name.size()) break;
    start = end + 1;
  }
  return true;
}

}  // namespace access
}  // namespace tessel
