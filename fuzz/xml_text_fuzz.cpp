// XML text from hostile bytes in every load format: the first byte picks the
// format (ANSI as UTF-8 or as code page 936, UTF-8, the UTF-16 string form).
// A loaded tree is written in every text format, copied, and must survive an
// XMD round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "xml_tree_check.h"

using namespace tessel::access;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int mode = data[0] % 4;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  tessel::SetAnsiCodePage(mode == 3 ? 936 : 0);
  CXmlDocument doc;
  int ok = 0;
  if (mode == 2) {
    std::wstring wide = tessel::FromUtf16LE(bytes.data(), bytes.size());
    wide = wide.c_str();  // the string form ends at the first zero
    ok = doc.SetXmlString(wide.c_str());
  } else {
    CMemoryDataReadStream s(&bytes[0], static_cast<unsigned long>(bytes.size()));
    ok = doc.LoadStream(&s, mode == 1 ? DocFormatXmlUtf8 : DocFormatXml);
  }
  if (!ok) {
    fuzz_xml::Check(doc.GetDocumentElement()->GetChildElementCount() == 0);
    return 0;
  }
  for (int f : {0, 2, 3}) {
    CMemoryDataWriteStream w;
    fuzz_xml::Check(doc.SaveStream(&w, static_cast<DocFormatEnum>(f)) == 1);
  }
  tessel::CString text;
  doc.GetXmlString(text);
  CXmlDocument copy;
  copy.GetElementRoot()->CopyFrom(doc.GetElementRoot());
  fuzz_xml::Check(fuzz_xml::SameTree(doc.GetElementRoot(), copy.GetElementRoot()));
  fuzz_xml::XmdRoundTrip(doc);
  return 0;
}
