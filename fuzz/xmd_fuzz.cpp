// XMD from hostile bytes: loading never fails hard; a memory stream (read in
// place) and a plain stream (read field by field) load the same tree as a
// plain reading of the format through the public element API, and stop at the
// same position; what loads saves and loads back to the same tree in both
// string forms.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tessel/foundation/text.h"
#include "xml_tree_check.h"
#include "plain_streams.h"

using namespace tessel;
using namespace tessel::access;

namespace {

using fuzz_support::PlainRandomStream;

// The format read field by field with the library's text conversions: from
// the first short read on, counts are zero and strings empty.
struct Reference {
  IDataReadStream* s;
  bool ended;

  uint32_t Bytes(void* out, uint32_t n) {
    if (ended || n == 0) return 0;
    unsigned long got = 0;
    if (!s->Read(out, n, got) || got < n) ended = true;
    return static_cast<uint32_t>(got > n ? n : got);
  }
  uint32_t U32() {
    unsigned char b[4] = {0, 0, 0, 0};
    Bytes(b, 4);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }
  std::wstring String() {
    const uint32_t h = U32();
    const uint16_t type = h & 0xFFFF, length = h >> 16;
    if (length == 0) return std::wstring();
    std::string buf(length, '\0');
    const uint32_t got = Bytes(&buf[0], length);
    if (type == 1) {
      size_t units = 0;
      while (units < got / 2 && (buf[2 * units] || buf[2 * units + 1])) ++units;
      return FromUtf16LE(buf.data(), units * 2);
    }
    size_t n = 0;
    while (n < got && buf[n]) ++n;
    return AnsiToWide(buf.data(), n);
  }
};

bool HeaderIs(const std::wstring& text, const char* expected) {
  if (text.size() != std::strlen(expected)) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    if (c >= L'a' && c <= L'z') c -= 32;
    if (c != static_cast<wchar_t>(expected[i])) return false;
  }
  return true;
}

int ReferenceLoad(IDataReadStream* s, CXmlDocument& doc) {
  Reference r{s, false};
  const uint32_t h = r.U32();
  if ((h >> 16) > 20) return 0;
  // The header text is read with the header's type and length.
  std::string buf(h >> 16, '\0');
  const uint32_t got = r.Bytes(buf.empty() ? nullptr : &buf[0], static_cast<uint32_t>(buf.size()));
  std::wstring header;
  if ((h & 0xFFFF) == 1) {
    size_t units = 0;
    while (units < got / 2 && (buf[2 * units] || buf[2 * units + 1])) ++units;
    header = FromUtf16LE(buf.data(), units * 2);
  } else {
    size_t n = 0;
    while (n < got && buf[n]) ++n;
    header = AnsiToWide(buf.data(), n);
  }
  if (HeaderIs(header, "<XMD 2.0>"))
    r.U32();
  else if (!HeaderIs(header, "<XMD 1.0>"))
    return 0;
  Reference body{s, false};
  auto head = [&body](CXmlElement* e) -> long {
    e->SetElementName(body.String().c_str());
    e->SetElementText(body.String().c_str());
    const long attrs = static_cast<int32_t>(body.U32());
    if (attrs > 0 && !body.ended) {
      for (long i = 0; i < attrs && !body.ended; ++i) {
        CXmlAttribute* a = e->GetAttributes(1)->Add();
        a->SetAttrName(body.String().c_str());
        a->SetAttrValue(body.String().c_str());
      }
    }
    const long children = static_cast<int32_t>(body.U32());
    return body.ended || children < 0 ? 0 : children;
  };
  std::vector<std::pair<CXmlElement*, long> > stack;
  CXmlElement* root = doc.GetElementRoot();
  stack.push_back(std::make_pair(root, head(root)));
  while (!stack.empty()) {
    if (stack.back().second <= 0 || body.ended) {
      stack.pop_back();
      continue;
    }
    --stack.back().second;
    CXmlElement* child = stack.back().first->GetChildElements(1)->Add();
    stack.push_back(std::make_pair(child, head(child)));
  }
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  uint8_t* p = bytes.empty() ? nullptr : bytes.data();
  PlainRandomStream refStream(p, bytes.size(), false);
  CXmlDocument ref;
  const int refOk = ReferenceLoad(&refStream, ref);

  CMemoryDataReadStream s(p, static_cast<unsigned long>(bytes.size()));
  CXmlDocument doc;
  const int ok = doc.LoadXmdFromStream(&s);
  fuzz_xml::Check(ok == refOk);
  PlainRandomStream plain(p, bytes.size(), false);
  CXmlDocument viaPlain;
  fuzz_xml::Check(viaPlain.LoadXmdFromStream(&plain) == refOk);
  // Every stream stands where the fields read ended.
  fuzz_xml::Check(plain.GetPosition() == refStream.GetPosition());
  fuzz_xml::Check(s.GetPosition() == refStream.GetPosition());
  if (!ok) return 0;
  fuzz_xml::Check(fuzz_xml::SameTree(ref.GetElementRoot(), doc.GetElementRoot()));
  fuzz_xml::Check(fuzz_xml::SameTree(ref.GetElementRoot(), viaPlain.GetElementRoot()));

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
