// Command lines from hostile text: keys are never empty, are lower case when
// the parser ignores case, and each one is found again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/tessel.h"

using tessel::CString;
using tessel::commkit::CCmdLineParser;

namespace {
void Check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool caseSensitive = data[0] & 1;
  CString text = tessel::FromUtf8(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  text = text.c_str();
  CCmdLineParser p(nullptr, caseSensitive);
  bool any = p.Parse(text.c_str());
  Check(any == !p.getVals().empty());
  Check(p.getCmdLine() == text);
  size_t n = 0;
  for (auto it = p.getFirst(); !p.isLast(it); it = p.getNext(it), ++n) {
    const CString& key = it->first;
    Check(!key.empty());
    if (!caseSensitive)
      for (wchar_t c : key) Check(!(c >= L'A' && c <= L'Z'));
    Check(p.HasKey(key.c_str()));
    Check(p.HasVal(key.c_str()) == !it->second.empty());
    Check(it->second == p.GetVal(key.c_str()));
    Check(text.find(key) != CString::npos || !caseSensitive);
  }
  Check(n == p.getVals().size());
  CCmdLineParser copy(p);
  Check(copy.getVals() == p.getVals());
  return 0;
}
