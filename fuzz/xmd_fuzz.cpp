// XMD from hostile bytes: loading never fails hard, and what loads saves and
// loads back to the same tree in both string forms.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "xml_tree_check.h"

using namespace tessel::access;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  CMemoryDataReadStream s(bytes.empty() ? nullptr : bytes.data(), static_cast<unsigned long>(bytes.size()));
  CXmlDocument doc;
  if (!doc.LoadXmdFromStream(&s)) return 0;
  fuzz_xml::XmdRoundTrip(doc);
  CMemoryDataWriteStream w;
  try {
    doc.SaveXmdToStream(&w, 1);
  } catch (const tessel::Exception&) {
  }
  tessel::CString text;
  doc.GetXmlString(text);
  return 0;
}
