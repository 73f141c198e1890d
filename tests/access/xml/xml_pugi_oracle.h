// The reference loader of the XML differential checks: pugixml's in-place
// UTF-8 parse followed by a copy of its nodes into the element tree, the way
// the library loaded text before it had a tokeniser of its own. Shared by
// the differential test and its fuzz target; the library itself no longer
// uses pugixml.
#ifndef TESSEL_TESTS_ACCESS_XML_XML_PUGI_ORACLE_H
#define TESSEL_TESTS_ACCESS_XML_XML_PUGI_ORACLE_H

#include <pugixml.hpp>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "access/xml/xml_internal.h"
#include "tessel/tessel.h"

namespace xml_oracle {

using tessel::CString;
using tessel::access::CXmlAttributes;
using tessel::access::CXmlDocument;
using tessel::access::CXmlElement;
using tessel::access::XmlTextEncoding;

inline std::wstring Wide(const char* s) {
  size_t n = std::strlen(s);
  std::wstring w(tessel::access::Utf8WideLength(s, n), L'\0');
  if (n) tessel::access::Utf8ToWide(s, n, &w[0]);
  return w;
}

inline const wchar_t* StatusText(int status) {
  switch (status) {
    case 3: return L"内存分配失败";
    case 5: return L"标记无法识别";
    case 6: return L"无效的指令(PI)节点";
    case 7: return L"无效的注释节点";
    case 10: return L"无效的节点文本";
    case 11: return L"无效的起始节点";
    case 12: return L"无效的节点属性";
    case 14: return L"节点结束标记不匹配";
    default: return L"";
  }
}

// Copies pugixml's nodes into the tree: the last text run of an element is
// its text; a processing instruction or declaration holds what follows it;
// a declaration below document level fails with the offset after its name.
class PugiTreeBuilder {
 public:
  PugiTreeBuilder(CXmlElement* document, const char* buffer) : m_document(document), m_buffer(buffer) {}

  bool Build(const pugi::xml_document& doc, size_t& errorOffset) {
    struct Frame {
      pugi::xml_node next;
      CXmlElement* cur;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{doc.first_child(), m_document});
    while (!stack.empty()) {
      Frame& f = stack.back();
      pugi::xml_node n = f.next;
      if (!n) {
        stack.pop_back();
        continue;
      }
      f.next = n.next_sibling();
      switch (n.type()) {
        case pugi::node_element: {
          CXmlElement* e = Append(f.cur, tessel::access::node_element, n);
          pugi::xml_node first = n.first_child();
          if (first) stack.push_back(Frame{first, e});
          break;
        }
        case pugi::node_pcdata:
          if (f.cur != m_document) f.cur->SetElementText(Wide(n.value()).c_str());
          break;
        case pugi::node_pi: {
          CXmlElement* p = Append(f.cur, tessel::access::node_pi, n);
          p->SetElementText(Wide(n.value()).c_str());
          f.cur = p;
          break;
        }
        case pugi::node_declaration:
          if (f.cur != m_document) {
            errorOffset = static_cast<size_t>(n.name() - m_buffer) + std::strlen(n.name());
            return false;
          }
          f.cur = Append(f.cur, tessel::access::node_declaration, n);
          break;
        default:
          break;
      }
    }
    return true;
  }

 private:
  CXmlElement* Append(CXmlElement* parent, tessel::access::xml_node_type type, const pugi::xml_node& n) {
    CXmlElement* e = parent->GetChildElements(1)->Add();
    e->SetType(type);
    e->SetElementName(Wide(n.name()).c_str());
    if (n.first_attribute()) {
      CXmlAttributes* attrs = e->GetAttributes(1);
      for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        tessel::access::CXmlAttribute* item = attrs->Add();
        item->SetAttrName(Wide(a.name()).c_str());
        item->SetAttrValue(Wide(a.value()).c_str());
      }
    }
    return e;
  }

  CXmlElement* m_document;
  const char* m_buffer;
};

// Loads XML text bytes (4 or more) into the empty document's node as the
// library did with pugixml: returns 1, or 0 with the error text.
inline int Load(CXmlDocument& doc, const std::string& bytes, XmlTextEncoding def, unsigned options,
                CString& error) {
  using namespace tessel::access;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  XmlTextEncoding enc = def;
  if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
    enc = kEncodingUtf8;
  else if (n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == '<' && b[1] == 0)))
    enc = kEncodingUtf16;
  if (enc == kEncodingAnsi && tessel::GetAnsiCodePage() == 65001) enc = kEncodingUtf8;
  std::string text;
  if (enc == kEncodingUtf8) {
    text = bytes;
  } else if (enc == kEncodingUtf16) {
    AppendUtf16LEAsUtf8(text, b, n);
  } else {
    std::wstring wide = tessel::AnsiToWide(bytes.data(), n);
    AppendWideAsUtf8(text, wide.data(), wide.size());
  }
  std::string original = text;
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back(0);
  pugi::xml_document pdoc;
  pugi::xml_parse_result r = pdoc.load_buffer_inplace(buffer.data(), text.size(), options, pugi::encoding_utf8);
  int status = r.status;
  size_t offset = static_cast<size_t>(r.offset);
  if (r) {
    PugiTreeBuilder builder(doc.GetDocumentElement(), buffer.data());
    if (!builder.Build(pdoc, offset)) status = pugi::status_bad_pi;
  }
  if (status == pugi::status_ok) return 1;
  if (offset > original.size()) offset = original.size();
  unsigned line = 1;
  size_t lastLf = SIZE_MAX;
  for (size_t i = 0; i < offset; ++i) {
    if (original[i] == '\n') {
      ++line;
      lastLf = i;
    }
  }
  unsigned column =
      lastLf == SIZE_MAX ? 0 : static_cast<unsigned>(Utf8Utf16Units(original.data() + lastLf + 1, offset - lastLf - 1));
  error = tessel::Format(L"解析失败：%s 位置：%u行,%u列", StatusText(status), line, column);
  return 0;
}

// Where two trees differ (type, name, text, attributes, children), or empty.
inline std::string TreeDifference(CXmlElement* a, CXmlElement* b) {
  std::vector<std::pair<CXmlElement*, CXmlElement*> > work(1, std::make_pair(a, b));
  while (!work.empty()) {
    CXmlElement* x = work.back().first;
    CXmlElement* y = work.back().second;
    work.pop_back();
    std::string at = tessel::ToUtf8(x->GetElementName());
    if (x->GetType() != y->GetType()) return "type of " + at;
    if (std::wcscmp(x->GetElementName(), y->GetElementName())) return "name " + at;
    if (std::wcscmp(x->GetElementText(), y->GetElementText())) return "text of " + at;
    if (x->GetAttributeCount() != y->GetAttributeCount()) return "attribute count of " + at;
    for (int i = 0; i < x->GetAttributeCount(); ++i) {
      auto* p = x->GetAttributes()->GetAt(i);
      auto* q = y->GetAttributes()->GetAt(i);
      if (std::wcscmp(p->GetAttrName(), q->GetAttrName()) || std::wcscmp(p->GetStrValue(), q->GetStrValue()))
        return "attribute " + std::to_string(i) + " of " + at;
    }
    if (x->GetChildElementCount() != y->GetChildElementCount()) return "child count of " + at;
    for (int i = 0; i < x->GetChildElementCount(); ++i)
      work.push_back(std::make_pair(x->GetChildElements()->GetAt(i), y->GetChildElements()->GetAt(i)));
  }
  return std::string();
}

// The ways text reaches the loader: a stream read as ANSI (format 0) or as
// UTF-8 (format 2), and the wide string of SetXmlString (UTF-16LE bytes).
enum Entry { kStreamAnsi = 0, kStreamUtf8 = 1, kWideString = 2 };

// Loads the bytes through the library and through the reference; returns
// what differs (acceptance, error text, tree), or empty when they agree.
inline std::string Difference(const std::string& input, Entry entry) {
  using namespace tessel::access;
  CXmlDocument doc;
  std::string bytes = input;
  int ok;
  if (entry == kWideString) {
    std::wstring wide = tessel::FromUtf16LE(input.data(), input.size());
    wide = wide.c_str();  // the string form ends at the first zero
    ok = doc.SetXmlString(wide.c_str());
    bytes.clear();
    tessel::AppendUtf16LE(bytes, wide.data(), wide.size());
  } else {
    CMemoryDataReadStream s(&bytes[0], static_cast<unsigned long>(bytes.size()));
    ok = doc.LoadStream(&s, entry == kStreamUtf8 ? DocFormatXmlUtf8 : DocFormatXml);
  }
  if (bytes.size() < 4) return ok ? "short input accepted" : std::string();
  CXmlDocument ref;
  CString refError;
  int refOk = Load(ref, bytes, entry == kWideString ? kEncodingUtf16 : entry == kStreamUtf8 ? kEncodingUtf8 : kEncodingAnsi,
                   entry == kWideString ? 0x110u : 0x111u, refError);
  if ((ok != 0) != (refOk != 0)) return ok ? "accepted, reference: " + tessel::ToUtf8(refError) : "refused: " + tessel::ToUtf8(doc.GetLastError());
  if (!ok) {
    if (doc.GetLastError() != refError)
      return "error " + tessel::ToUtf8(doc.GetLastError()) + ", reference " + tessel::ToUtf8(refError);
    if (doc.GetDocumentElement()->GetChildElementCount()) return "failed load left a tree";
    return std::string();
  }
  return TreeDifference(doc.GetDocumentElement(), ref.GetDocumentElement());
}

}  // namespace xml_oracle

#endif
