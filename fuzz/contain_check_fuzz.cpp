// Code lists from hostile text: Check must agree with a plain reading of the
// rules (every code of a small range spelled out), and never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessel/tessel.h"

using tessel::CString;
using tessel::commkit::CContainCheck;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Piece by piece as the rules read, with the codes written out.
bool Reference(const CString& code, const CString& list, bool* decided) {
  *decided = true;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(L',', start);
    size_t end = comma == CString::npos ? list.size() : comma;
    if (end > start) {
      CContainCheck::SeqInfo info;
      CContainCheck::PraseSeqText(list.substr(start, end - start), info);
      int c = code.compare(info.strPrefix);
      if (c == 0) return true;
      if (c > 0) {
        int64_t count = info.nStart > info.nEnd ? 0 : (int64_t(info.nEnd) - info.nStart) / info.nStep + 1;
        if (count > 5000) {
          *decided = false;
          return false;
        }
        for (int64_t v = info.nStart; v <= info.nEnd; v += info.nStep) {
          CString one = v == 0 ? info.strPrefix : info.strPrefix + std::to_wstring(v);
          if (one == code) return true;
        }
      }
    }
    if (comma == CString::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  size_t nl = bytes.find('\n');
  if (nl == std::string::npos) nl = bytes.size();
  CString code = tessel::FromUtf8(bytes.substr(0, nl));
  CString list = tessel::FromUtf8(nl < bytes.size() ? bytes.substr(nl + 1) : std::string());
  code = code.c_str();
  list = list.c_str();
  bool first = CContainCheck::Check(code, list);
  bool again = CContainCheck::Check(code, list);  // now from the cache
  Check(first == again);
  bool decided = false;
  bool expected = Reference(code, list, &decided);
  if (decided) Check(first == expected);
  CContainCheck::ClearCache();
  return 0;
}
