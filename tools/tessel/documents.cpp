// Sub-commands over documents: convert between XML, XMD and XMDX, and dump
// (of those and of report data files).
//
// All three go through one plain tree: an element has a name, a text value,
// attributes (name, value, and for XMDX the stored type) and children. XML
// and XMD elements map one to one onto XMDX elements: the root onto the
// XMDX root, the text onto the element value (code-page text with its zero
// byte), every attribute onto a UTF-16 text attribute, empty ones included.
// Typed XMDX attributes become decimal text in XML (buffers: hexadecimal).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "tessel/tessel.h"
#include "tool.h"

using namespace tessel::access;

namespace tool {
namespace {

// Reads a document into a Node tree, then writes that tree out as another format or prints it as
// indented text or JSON. RunConvert and RunDump both go through Load, which picks LoadXml or
// LoadXmdx by kind, and the Save and Dump functions then walk the same tree. Report data files
// bypass the tree: RunDump checks for them first and prints them straight from the report reader.
// Each recursive walk passes a depth and fails past kMaxDepth, and SetCodePage runs before any
// load so the code-page conversions use the requested page.
const int kMaxDepth = 2000;  // deeper trees are refused rather than risk the stack

struct Attr {
  std::wstring name;
  std::wstring value;
  int type;  // XmdxAttrTypeEnum; XMDX_ATTR_TEXTW for XML
};

struct Node {
  std::wstring name;
  std::wstring value;
  std::vector<Attr> attrs;
  std::vector<Node> children;
};

enum class DocKind { Xml, Xmd, Xmdx };

std::string ReadWholeFile(const std::wstring& path) {
  CFileDataReadStream in;
  if (!in.OpenFile(path.c_str())) Fail("cannot open " + U8(path));
  std::string bytes(in.GetLength(), '\0');
  unsigned long got = 0;
  // An empty file skips the read, leaving got and the size both 0, so it yields an empty string
  // instead of failing.
  if (!bytes.empty()) in.Read(&bytes[0], static_cast<unsigned long>(bytes.size()), got);
  if (got != bytes.size()) Fail("cannot read " + U8(path));
  return bytes;
}

// With sniff false, an unknown extension is a usage error. With sniff true, only a file whose
// first five bytes are "xmdx" plus a zero byte is taken as XMDX. Anything else, including a file
// that cannot be opened, is treated as XML.
DocKind KindByExtension(const std::wstring& path, bool sniff) {
  std::wstring ext = tessel::AsciiToLower(tessel::commkit::CFileToolkit::GetFileExtendName(path));
  if (ext == L".xmdx") return DocKind::Xmdx;
  if (ext == L".xmd") return DocKind::Xmd;
  if (ext == L".xml") return DocKind::Xml;
  if (sniff) {
    CFileDataReadStream in;
    char magic[5] = {};
    unsigned long got = 0;
    if (in.OpenFile(path.c_str())) in.Read(magic, 5, got);
    if (got == 5 && std::memcmp(magic, "xmdx", 5) == 0) return DocKind::Xmdx;
    return DocKind::Xml;
  }
  throw UsageError{"the format comes from the extension: .xml, .xmd or .xmdx (" + U8(path) + ")"};
}

// ------------------------------------------------------------------ XML and XMD

// The element children of e. The tree keeps what follows a declaration or a
// processing instruction as that node's children: they count as siblings.
void ElementChildren(CXmlElement* e, std::vector<CXmlElement*>* out, int depth) {
  // The depth is not raised when descending into a declaration or PI, since its children count as
  // siblings at the caller's level.
  if (depth > kMaxDepth) Fail("elements nested deeper than " + std::to_string(kMaxDepth));
  for (int i = 0; i < e->GetChildElementCount(); ++i) {
    CXmlElement* c = e->GetChildElements()->GetAt(i);
    if (c->GetType() == node_element)
      out->push_back(c);
    else if (c->GetType() == node_pi || c->GetType() == node_declaration)
      ElementChildren(c, out, depth + 1);
  }
}

void FromXml(CXmlElement* e, Node* n, int depth) {
  if (depth > kMaxDepth) Fail("elements nested deeper than " + std::to_string(kMaxDepth));
  // Every XML attribute becomes a UTF-16 text attribute, because XML carries no stored type.
  n->name = e->GetElementName();
  n->value = e->GetElementText();
  for (int i = 0; i < e->GetAttributeCount(); ++i) {
    CXmlAttribute* a = e->GetAttributes()->GetAt(i);
    n->attrs.push_back({a->GetAttrName(), a->GetStrValue(), XMDX_ATTR_TEXTW});
  }
  std::vector<CXmlElement*> children;
  // Children are gathered at the same depth, and the recursion below adds one per element level.
  ElementChildren(e, &children, depth);
  for (CXmlElement* c : children) {
    n->children.emplace_back();
    FromXml(c, &n->children.back(), depth + 1);
  }
}

Node LoadXml(const std::wstring& path, DocKind kind) {
  CXmlDocument doc;
  // Plain XML is always loaded as UTF-8; only the .xmd kind selects the XMD reader.
  if (!doc.LoadFile(path.c_str(), kind == DocKind::Xmd ? DocFormatXmd : DocFormatXmlUtf8))
    Fail("cannot load " + U8(path) + ": " + U8(doc.GetLastError()));
  std::vector<CXmlElement*> roots;
  // The document element's element children are the candidate roots. Only the first is converted,
  // so any later top-level elements are dropped.
  ElementChildren(doc.GetDocumentElement(), &roots, 0);
  if (roots.empty()) Fail(U8(path) + " has no root element");
  Node n;
  FromXml(roots.front(), &n, 0);
  return n;
}

void ToXml(const Node& n, CXmlElement* e) {
  e->SetElementName(n.name.c_str());
  // An empty value is not set, so the element gets no text rather than an empty one.
  if (!n.value.empty()) e->SetElementText(n.value.c_str());
  for (const Attr& a : n.attrs) e->AddAttrValue(a.name.c_str(), a.value.c_str());
  // Appends a new child element and fills it recursively, keeping the order of n.children.
  for (const Node& c : n.children) ToXml(c, e->GetChildElements(1)->Add());
}

void SaveXml(const Node& n, const std::wstring& path, DocKind kind, const std::wstring& encoding) {
  CXmlDocument doc;
  ToXml(n, doc.GetElementRoot());
  // XMD is the default. The encoding option and formatted (indented) saving apply only when
  // writing XML.
  DocFormatEnum format = DocFormatXmd;
  if (kind == DocKind::Xml) {
    if (encoding == L"utf8")
      format = DocFormatXmlUtf8;
    else if (encoding == L"utf16")
      format = DocFormatXml;
    else
      throw UsageError{"--encoding is utf8 or utf16"};
    doc.SetIsFormatSave(1);
  }
  if (!doc.SaveFile(path.c_str(), format)) Fail("cannot save " + U8(path) + ": " + U8(doc.GetLastError()));
}

// ------------------------------------------------------------------ XMDX

std::wstring Ansi(const char* s, size_t n) { return tessel::AnsiToWide(s, n); }
std::wstring Ansi(const char* s) { return Ansi(s, std::strlen(s)); }

std::wstring Hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::wstring s;
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, so byte 0xA7 gives "a7": 0xA7 >> 4 is 10, giving 'a', and 0xA7 & 15 is 7.
    s += static_cast<wchar_t>(digits[p[i] >> 4]);
    s += static_cast<wchar_t>(digits[p[i] & 15]);
  }
  return s;
}

void FromXmdx(CXmdxElmReader& e, Node* n, int depth) {
  if (depth > kMaxDepth) Fail("elements nested deeper than " + std::to_string(kMaxDepth));
  IXmdxElementReader* r = e.Get();
  n->name = Ansi(r->getName());
  unsigned int length = r->getValueLength();
  const char* value = r->getValue();
  // strnlen stops at the stored zero byte. A value of length 4 holding "abc\0" becomes "abc", and
  // a value with no zero byte is cut at length.
  if (value && length) n->value = Ansi(value, strnlen(value, length));
  for (int i = 0; i < r->getAttrCount(); ++i) {
    XMDXATTR a;
    if (!r->getAttrValue(i, &a)) Fail("damaged attribute " + std::to_string(i) + " of " + U8(n->name));
    Attr out{Ansi(a.name), std::wstring(), a.type};
    switch (a.type) {
      case XMDX_ATTR_DOUBLE: out.value = W(NumberText(a.value.dblValue)); break;
      case XMDX_ATTR_LONG: out.value = std::to_wstring(a.value.lngValue); break;
      case XMDX_ATTR_SHORT: out.value = std::to_wstring(a.value.shtValue); break;
      case XMDX_ATTR_BYTE: out.value = std::to_wstring(a.value.bytValue); break;
      case XMDX_ATTR_TEXTA: out.value = Ansi(a.value.textA); break;
      case XMDX_ATTR_TEXTW: out.value = a.value.textW; break;
      case XMDX_ATTR_BUFFER: {
        // The buffer starts with a 4-byte little-endian length. Bytes 03 00 00 00 mean three data
        // bytes follow, which print as six hex digits.
        uint32_t len = static_cast<uint32_t>(a.value.buffer[0]) | static_cast<uint32_t>(a.value.buffer[1]) << 8 |
                       static_cast<uint32_t>(a.value.buffer[2]) << 16 | static_cast<uint32_t>(a.value.buffer[3]) << 24;
        out.value = Hex(a.value.buffer + 4, len);
        break;
      }
      default: Fail("unknown attribute type " + std::to_string(a.type) + " in " + U8(n->name));
    }
    n->attrs.push_back(out);
  }
  // Visits each child element in turn, and a child that cannot be read stops the whole load.
  CXmdxElmFind find(e);
  while (find.FindNext()) {
    if (find.Current().IsNone()) Fail("damaged child element of " + U8(n->name));
    n->children.emplace_back();
    FromXmdx(find.Current(), &n->children.back(), depth + 1);
  }
}

Node LoadXmdx(const std::wstring& path) {
  // The whole file is held in bytes, which must outlive the memory stream and reader built on it
  // below.
  std::string bytes = ReadWholeFile(path);
  CMemoryDataReadStream in(&bytes[0], static_cast<unsigned long>(bytes.size()));
  CXmdxDocumentReader reader(&in);
  if (!reader.rootNode()) Fail(U8(path) + " is not an XMDX document");
  CXmdxElmReader root(reader);
  if (root.IsNone()) Fail("cannot read the root element of " + U8(path));
  Node n;
  FromXmdx(root, &n, 0);
  return n;
}

std::string AnsiName(const std::wstring& name) {
  // Names are converted to the code page because the XMDX writer takes narrow names; an empty name
  // fails the conversion.
  if (name.empty()) Fail("an element or attribute without a name");
  return tessel::WideToAnsi(name);
}

void ToXmdx(const Node& n, IXmdxElementWriter* e, IXmdxDocumentWriter* w) {
  e->setName(AnsiName(n.name).c_str());
  if (!n.value.empty()) {
    std::string v = tessel::WideToAnsi(n.value);
    // The stored length counts the trailing zero byte, hence the + 1 here and in setValue.
    if (v.size() + 1 > XMDX_MAX_VALUE) Fail("the text of " + U8(n.name) + " is over 65535 bytes");
    e->setValue(v.c_str(), static_cast<unsigned short>(v.size() + 1));
  }
  for (const Attr& a : n.attrs) {
    std::string name = AnsiName(a.name);
    double d = 0;
    char* end = nullptr;
    std::string text = U8(a.value);
    int ok;
    // Numeric text is parsed back with strtod or strtoul, and text that does not parse gives 0.
    // The casts keep only the low bits, so 300 stored as a byte becomes 44.
    switch (a.type) {
      case XMDX_ATTR_DOUBLE:
        d = std::strtod(text.c_str(), &end);
        ok = e->addAttrDouble(name.c_str(), d);
        break;
      case XMDX_ATTR_LONG: ok = e->addAttrLong(name.c_str(), std::strtoul(text.c_str(), &end, 10)); break;
      case XMDX_ATTR_SHORT:
        ok = e->addAttrShort(name.c_str(), static_cast<unsigned short>(std::strtoul(text.c_str(), &end, 10)));
        break;
      case XMDX_ATTR_BYTE:
        ok = e->addAttrByte(name.c_str(), static_cast<unsigned char>(std::strtoul(text.c_str(), &end, 10)));
        break;
      case XMDX_ATTR_TEXTA: ok = e->addAttrText(name.c_str(), tessel::WideToAnsi(a.value).c_str()); break;
      // Types other than the four numbers and TEXTA, buffer included, reach this branch and are
      // written as text.
      default:
        // The writer refuses empty UTF-16 texts: an empty value is stored as
        // an empty code-page text.
        ok = a.value.empty() ? e->addAttrText(name.c_str(), "") : e->addAttrText(name.c_str(), a.value.c_str());
    }
    if (!ok) Fail("attribute " + U8(a.name) + " of " + U8(n.name) + ": " + U8(w->getLastError()));
  }
  for (const Node& c : n.children) {
    // Each child is created, filled with its own subtree, written, then freed, so a child is
    // written only after everything below it.
    IXmdxElementWriter* child = w->newElement(e, AnsiName(c.name).c_str());
    if (!child) Fail("element " + U8(c.name) + ": " + U8(w->getLastError()));
    try {
      ToXmdx(c, child, w);
    } catch (...) {
      // Frees the child before the error propagates from deeper in the tree.
      w->freeElement(child);
      throw;
    }
    unsigned int written = w->writeElement(child);
    w->freeElement(child);
    if (!written) Fail("element " + U8(c.name) + ": " + U8(w->getLastError()));
  }
}

void SaveXmdx(const Node& n, const std::wstring& path) {
  CMemoryDataWriteStream out;
  {
    // The writer is scoped so it is destroyed after close and before the buffer is copied out of
    // out.
    CXmdxDocumentWriter writer(&out);
    ToXmdx(n, writer.rootElement(), &writer);
    writer.close();
  }
  std::string bytes(out.GetLength(), '\0');
  if (!bytes.empty()) out.CopyBuffer(&bytes[0]);
  // The file is written only after the whole tree converted without error, so a failed conversion
  // leaves any existing output untouched.
  std::ofstream file(ToPath(path), std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  // Checked after close, so a failed open, write or flush all end up here.
  if (!file) Fail("cannot write " + U8(path));
}

// ------------------------------------------------------------------ dump

const char* TypeName(int type) {
  // UTF-16 text and any unknown type both print as "text".
  switch (type) {
    case XMDX_ATTR_DOUBLE: return "double";
    case XMDX_ATTR_LONG: return "long";
    case XMDX_ATTR_SHORT: return "short";
    case XMDX_ATTR_BYTE: return "byte";
    case XMDX_ATTR_TEXTA: return "ansi";
    case XMDX_ATTR_BUFFER: return "buffer";
    default: return "text";
  }
}

// Values of these types print unquoted in the text dump and as JSON numbers in DumpJson.
bool Numeric(int type) {
  return type == XMDX_ATTR_DOUBLE || type == XMDX_ATTR_LONG || type == XMDX_ATTR_SHORT || type == XMDX_ATTR_BYTE;
}

void DumpText(const Node& n, int depth, std::string* out) {
  // Two spaces per level, with attributes one level further in. At depth 1, element a prints as "
  // a" and its attribute as "    @x (long) = 5".
  std::string pad(static_cast<size_t>(depth) * 2, ' ');
  *out += pad + U8(n.name);
  if (!n.value.empty()) *out += " = " + Json::Quote(U8(n.value));
  *out += "\n";
  for (const Attr& a : n.attrs)
    *out += pad + "  @" + U8(a.name) + " (" + TypeName(a.type) + ") = " +
            (Numeric(a.type) ? U8(a.value) : Json::Quote(U8(a.value))) + "\n";
  for (const Node& c : n.children) DumpText(c, depth + 1, out);
}

void DumpJson(const Node& n, Json& j) {
  j.BeginObject().Key("name").String(n.name).Key("value").String(n.value);
  j.Key("attributes").BeginArray();
  for (const Attr& a : n.attrs) {
    j.BeginObject().Key("name").String(a.name).Key("type").String(TypeName(a.type)).Key("value");
    // The value text came from NumberText or to_wstring in FromXmdx, so it parses back to the same
    // number.
    if (Numeric(a.type))
      j.Number(std::strtod(U8(a.value).c_str(), nullptr));
    else
      j.String(a.value);
    j.EndObject();
  }
  j.EndArray().Key("children").BeginArray();
  for (const Node& c : n.children) DumpJson(c, j);
  j.EndArray().EndObject();
}


// ------------------------------------------------------------------ report data

// A report data file starts with the wide string record "<VELTO REPORTDATA>".
bool IsReportData(const std::wstring& path) {
  CFileDataReadStream in;
  unsigned char b[40] = {};
  unsigned long got = 0;
  if (in.OpenFile(path.c_str())) in.Read(b, sizeof b, got);
  // The first four bytes are a record header whose first two must be 1 and 0. The next 36 bytes
  // are the 18 UTF-16LE characters of the marker, and bytes 2 and 3 are not checked.
  if (got < 4 + 36 || b[0] != 1 || b[1] != 0) return false;
  return tessel::FromUtf16LE(b + 4, 36) == L"<VELTO REPORTDATA>";
}

const char* FieldTypeName(int type) {
  return type == CTrptDocumentBase::ftLong ? "long" : type == CTrptDocumentBase::ftDouble ? "double" : "text";
}

std::string ValueText(const CTrptDocumentBase::tagFIELDVAL& v, bool json) {
  if (v.type == CTrptDocumentBase::ftLong) return std::to_string(v.lVal);
  // With json true, NaN and infinities print as null because JSON has no literal for them. The
  // text dump passes false and prints them through NumberText.
  if (v.type == CTrptDocumentBase::ftDouble) return json && !std::isfinite(v.dblVal) ? "null" : NumberText(v.dblVal);
  return Json::Quote(U8(v.strVal ? v.strVal : L""));
}

void DumpReport(const std::wstring& path, bool json) {
  CTrptDocument doc;
  doc.LoadFromFile(path.c_str());
  std::vector<tessel::CString> types;
  // Tag types are collected up front because both the text header and the tags loop need them.
  doc.GetTagTypeArr(types);
  Json j;
  std::string text;
  if (json) {
    // The JSON output is one object whose arrays follow in the order fields, tags, records. Each
    // array is closed before the next key opens, so the three sections below must keep this order.
    j.BeginObject().Key("kind").String("report").Key("fields").BeginArray();
  } else {
    text = "report data: " + std::to_string(doc.GetFieldCount()) + " fields, " +
           std::to_string(doc.GetRecordCount()) + " records\nfields:\n";
  }
  for (int i = 0; i < doc.GetFieldCount(); ++i) {
    const CTrptDocumentBase::FIELDDEF& f = doc.GetFieldDef(i);
    if (json) {
      j.BeginObject().Key("index").Int(i).Key("name").String(f.name).Key("type").String(FieldTypeName(f.type));
      j.Key("caption").String(f.caption).EndObject();
    } else {
      text += "  " + std::to_string(i) + " " + U8(f.name) + " (" + FieldTypeName(f.type) + ")";
      // The caption is printed only when it differs from the field name.
      if (f.caption != f.name) text += " " + Json::Quote(U8(f.caption));
      text += "\n";
    }
  }
  if (json) j.EndArray().Key("tags").BeginArray();
  // The text output gets a "tags:" heading only when there are tag types, while "records:" is
  // always printed.
  if (!json && !types.empty()) text += "tags:\n";
  for (const tessel::CString& type : types) {
    std::vector<unsigned int> records;
    doc.GetTagTypeRecArr(type.c_str(), records);
    for (unsigned int r : records) {
      CTrptDocumentBase::RECORDTAG tag;
      // Records whose tag lookup fails are left out of the output.
      if (!doc.LookupRecordTag(r, type.c_str(), tag)) continue;
      if (json)
        j.BeginObject().Key("type").String(type).Key("name").String(tag.name).Key("record").Int(r).EndObject();
      else
        text += "  " + U8(type) + " " + Json::Quote(U8(tag.name)) + " -> record " + std::to_string(r) + "\n";
    }
  }
  if (json) j.EndArray().Key("records").BeginArray();
  if (!json) text += "records:\n";
  for (unsigned int i = 0; i < doc.GetRecordCount(); ++i) {
    CTrptRecord* r = doc.GetRecordItem(i);
    if (json) {
      j.BeginObject().Key("index").Int(i).Key("newPage").Bool(r->HasNewPage()).Key("pageTitle").Bool(r->IsPageTitle());
      j.Key("values").BeginArray();
    } else {
      // A record line reads like "  #3 [new page] a=1, b=\"x\"": a space before the first field
      // and commas after.
      text += "  #" + std::to_string(i) + (r->HasNewPage() ? " [new page]" : "") + (r->IsPageTitle() ? " [page title]" : "");
    }
    for (int k = 0; k < r->GetFieldCount(); ++k) {
      const CTrptDocumentBase::tagFIELDVAL& v = r->GetFieldVal(k);
      if (json) {
        j.BeginObject().Key("field").String(v.fieldName).Key("type").String(FieldTypeName(v.type)).Key("value");
        if (v.type == CTrptDocumentBase::ftLong)
          j.Int(v.lVal);
        else if (v.type == CTrptDocumentBase::ftDouble)
          j.Number(v.dblVal);
        else
          j.String(std::wstring(v.strVal ? v.strVal : L""));
        j.EndObject();
      } else {
        text += (k ? ", " : " ") + U8(v.fieldName) + "=" + ValueText(v, false);
      }
    }
    if (json)
      j.EndArray().EndObject();
    else
      text += "\n";
  }
  if (json) {
    j.EndArray().EndObject();
    Out(j.str());
  } else {
    Out(text);
  }
}

void SetCodePage(const Args& args) {
  if (!args.Has("codepage")) return;
  std::string cp = U8(args.Value("codepage"));
  char* end = nullptr;
  unsigned long n = std::strtoul(cp.c_str(), &end, 10);
  // Only a plain decimal from 1 to 65535 is accepted. "936x" fails because end stops at the 'x',
  // and an empty value fails on its own check.
  if (cp.empty() || *end || n == 0 || n > 65535) throw UsageError{"--codepage is a code page number, e.g. 936 or 65001"};
  tessel::SetAnsiCodePage(static_cast<uint32_t>(n));
}

Node Load(const std::wstring& path, DocKind kind) {
  std::error_code ec;
  // Checked first so that a missing path, or a directory, gives a plain message before any reader
  // touches it.
  if (!std::filesystem::is_regular_file(ToPath(path), ec)) Fail("no such file: " + U8(path));
  return kind == DocKind::Xmdx ? LoadXmdx(path) : LoadXml(path, kind);
}

}  // namespace

int RunConvert(Args& args) {
  if (args.positional.size() != 2) throw UsageError{"an input and an output file expected"};
  SetCodePage(args);
  // Conversion goes by extension only, with no sniffing, so both names must end in .xml, .xmd or
  // .xmdx.
  DocKind from = KindByExtension(args.positional[0], false), to = KindByExtension(args.positional[1], false);
  std::wstring encoding = args.Value("encoding", L"utf8");
  // Validated before loading so a bad option fails fast; it only takes effect when the output is
  // XML.
  if (encoding != L"utf8" && encoding != L"utf16") throw UsageError{"--encoding is utf8 or utf16"};
  Node n = Load(args.positional[0], from);
  if (to == DocKind::Xmdx)
    SaveXmdx(n, args.positional[1]);
  else
    SaveXml(n, args.positional[1], to, encoding);
  return 0;
}

int RunDump(Args& args) {
  if (args.positional.size() != 1) throw UsageError{"one file expected"};
  SetCodePage(args);
  std::wstring path = args.positional[0];
  std::error_code ec;
  if (!std::filesystem::is_regular_file(ToPath(path), ec)) Fail("no such file: " + U8(path));
  // Report data is recognised by content before the extension is looked at, so it is dumped
  // whatever its name.
  if (IsReportData(path)) {
    DumpReport(path, args.Has("json"));
    return 0;
  }
  // Here an unknown extension is sniffed, falling back to XML.
  Node n = Load(path, KindByExtension(path, true));
  if (args.Has("json")) {
    Json j;
    DumpJson(n, j);
    Out(j.str());
  } else {
    std::string out;
    DumpText(n, 0, &out);
    Out(out);
  }
  return 0;
}

}  // namespace tool
