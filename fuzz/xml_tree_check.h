// Shared by the XML fuzz targets: compares two element trees by what the
// element model keeps (names, texts, attributes, children), without recursion.
#ifndef TESSEL_FUZZ_XML_TREE_CHECK_H
#define TESSEL_FUZZ_XML_TREE_CHECK_H

#include <cstdlib>
#include <cwchar>
#include <utility>
#include <vector>

#include "tessel/tessel.h"

namespace fuzz_xml {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

inline bool SameTree(tessel::access::CXmlElement* a, tessel::access::CXmlElement* b) {
  using tessel::access::CXmlElement;
  std::vector<std::pair<CXmlElement*, CXmlElement*> > work;
  work.push_back(std::make_pair(a, b));
  while (!work.empty()) {
    CXmlElement* x = work.back().first;
    CXmlElement* y = work.back().second;
    work.pop_back();
    if (std::wcscmp(x->GetElementName(), y->GetElementName()) != 0) return false;
    if (std::wcscmp(x->GetElementText(), y->GetElementText()) != 0) return false;
    if (x->GetAttributeCount() != y->GetAttributeCount()) return false;
    for (int i = 0; i < x->GetAttributeCount(); ++i) {
      if (std::wcscmp(x->GetAttributes()->GetAt(i)->GetAttrName(), y->GetAttributes()->GetAt(i)->GetAttrName()))
        return false;
      if (std::wcscmp(x->GetAttributes()->GetAt(i)->GetStrValue(), y->GetAttributes()->GetAt(i)->GetStrValue()))
        return false;
    }
    if (x->GetChildElementCount() != y->GetChildElementCount()) return false;
    for (int i = 0; i < x->GetChildElementCount(); ++i)
      work.push_back(std::make_pair(x->GetChildElements()->GetAt(i), y->GetChildElements()->GetAt(i)));
  }
  return true;
}

// Saves the root as XMD (wide strings) and loads it back: the same tree.
inline void XmdRoundTrip(tessel::access::CXmlDocument& doc) {
  using namespace tessel::access;
  CMemoryDataWriteStream w;
  int saved = 0;
  try {
    saved = doc.SaveXmdToStream(&w, 0);
  } catch (const tessel::Exception&) {
    return;  // a string longer than the format's 16-bit length field
  }
  Check(saved == 1);
  std::vector<unsigned char> bytes(w.GetLength());
  w.CopyBuffer(bytes.data());
  CMemoryDataReadStream r(bytes.data(), static_cast<unsigned long>(bytes.size()));
  CXmlDocument back;
  Check(back.LoadXmdFromStream(&r) == 1);
  Check(SameTree(doc.GetElementRoot(), back.GetElementRoot()));
}

}  // namespace fuzz_xml

#endif
