// McbParseXML over hostile UTF-16 text: parse, write in both layouts (the
// counting pass must agree with the writing pass), parse the output again,
// search and free.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tessel/tessel.h"

using namespace tessel::access;

static void Check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring text = tessel::FromUtf16LE(data, size);
  text = text.c_str();
  McbXMLResults r;
  McbXMLElement* root = McbParseXML(text.c_str(), &r);
  if (!root) {
    Check(r.error >= eXMLErrorMissingTagName && r.error <= eXMLErrorUnexpectedToken);
    Check(r.nLine >= 1 && r.nColumn >= 1);
    return 0;
  }
  Check(r.error == eXMLErrorNone);
  for (int format : {0, 1}) {
    int len = 0;
    wchar_t* s = McbCreateXMLString(root, format, &len);
    if (s) {
      Check(static_cast<size_t>(len) == std::wcslen(s));
      McbXMLElement* again = McbParseXML(s, nullptr);
      McbDeleteRoot(again);
      std::free(s);
    }
  }
  int index = 0;
  while (McbXMLElement* e = McbEnumElements(root, &index)) {
    if (e->lpszName) McbFindElement(root, e->lpszName);
    int ai = 0;
    while (McbXMLAttribute* a = McbEnumAttributes(e, &ai)) McbFindAttribute(e, a->lpszName ? a->lpszName : L"");
  }
  McbDeleteRoot(root);
  return 0;
}
