// The XML text tokeniser: one pass over UTF-8 text that builds the
// document's tree directly, each string decoded once into the string store.
//
// Grammar, entity expansion, status codes and error offsets are those of
// pugixml's parser with the options the loaders use (processing
// instructions, escapes, declaration; no comments, CDATA or document types
// kept, no end-of-line or attribute normalisation, whitespace-only text
// dropped). Like that parser it reads the text with its last byte turned
// into the terminator (remembered as the end character, which a few
// decisions look at) and stops at the first zero byte. The only other change
// made to the text is the one a declaration's closing "?>" gets ("/>"), so
// that its pseudo-attributes end like a start tag's; both are undone before
// returning.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "access/xml/xml_internal.h"

namespace tessel {
namespace access {

namespace {

typedef unsigned char uchar;

enum : uchar { kAttrEnd = 2, kSpace = 8, kSymbol = 64, kStart = 128 };

struct CharTable {
  uchar v[256];
};

constexpr CharTable MakeCharTable() {
  CharTable t{};
  for (int c = 0; c < 256; ++c) {
    uchar v = 0;
    if (c == 0 || c == '&' || c == '"' || c == '\'') v |= kAttrEnd;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') v |= kSpace;
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c >= 128 || alpha || c == '_' || c == ':') v |= kStart | kSymbol;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') v |= kSymbol;
    t.v[c] = v;
  }
  return t;
}

constexpr CharTable kChars = MakeCharTable();

inline bool Is(uchar c, uchar cls) { return (kChars.v[c] & cls) != 0; }

const unsigned kParsePi = 0x1;
const unsigned kParseEscapes = 0x10;
const unsigned kParseDeclaration = 0x100;

// Strings up to this many bytes are decoded into room for the worst case and
// the rest handed back; longer ones are measured first (they get a page of
// their own, whose slack could not be returned).
const size_t kMeasureFrom = 4096;

// Appends the UTF-8 form pugixml writes for a character reference (no range
// check: large values are cut to four bytes as it does).
void AppendReference(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(static_cast<uchar>(0xF0 | (c >> 18)));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Expands one entity or character reference at s (which is '&'); returns the
// position after it, or s + 1 (the ampersand kept as it is) when it is not
// one. A reference may expand to a zero byte, which ends the string.
const uchar* ExpandEntity(const uchar* s, const uchar* end, std::string& out) {
  const uchar* p = s + 1;
  auto match = [&](const char* word) {
    size_t n = std::strlen(word);
    if (static_cast<size_t>(end - p) < n || std::memcmp(p, word, n) != 0) return false;
    p += n;
    return true;
  };
  if (p < end && *p == '#') {
    ++p;
    uint32_t code = 0;
    bool hex = p < end && *p == 'x';
    if (hex) ++p;
    if (p < end && *p == ';') return s + 1;
    for (;;) {
      if (p >= end) return s + 1;
      uchar c = *p;
      if (c >= '0' && c <= '9') {
        code = (hex ? 16 : 10) * code + (c - '0');
      } else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        code = 16 * code + ((c | 0x20) - 'a' + 10);
      } else if (c == ';') {
        break;
      } else {
        return s + 1;
      }
      ++p;
    }
    AppendReference(out, code);
    return p + 1;
  }
  if (match("amp;")) out += '&';
  else if (match("apos;")) out += '\'';
  else if (match("gt;")) out += '>';
  else if (match("lt;")) out += '<';
  else if (match("quot;")) out += '"';
  else return s + 1;
  return p;
}

}  // namespace

class XmlTextParser {
 public:
  XmlTextParser(CXmlElement* document, CXmlStringStore* store, unsigned options)
      : m_document(document),
        m_store(store),
        m_options(options),
        m_buf(nullptr),
        m_end(nullptr),
        m_endch(0),
        m_status(0),
        m_errorAt(nullptr),
        m_build(true),
        m_rootElement(false),
        m_late(false),
        m_lateOffset(0),
        m_attrTarget(nullptr) {}

  ~XmlTextParser() {
    for (CXmlAttribute* a : m_attrs) CXmlAttribute::DestroyItem(a);
  }

  XmlTextParser(const XmlTextParser&) = delete;
  XmlTextParser& operator=(const XmlTextParser&) = delete;

  // See DropXmlTree. Nodes and arrays of a tree with a store live in its
  // pages: forgetting the top's items is all. A tree without one is walked
  // without recursion or allocation, as reset does, freeing heap arrays only.
  static void DropTree(CXmlElement* top) {
    if (top->m_store) {
      if (top->m_childs) top->m_childs->Forget();
      return;
    }
    CXmlElement* cur = top;
    for (;;) {
      CXmlElements* kids = cur->m_childs;
      if (kids && kids->m_count) {
        CXmlElement* c = kids->m_items[kids->m_count - 1];
        kids->PopLast();
        if (c->m_childs && c->m_childs->m_count) {
          c->m_parent = cur;
          cur = c;
        } else {
          ReleaseArrays(c);
        }
        continue;
      }
      if (cur == top) break;
      CXmlElement* up = cur->m_parent;
      ReleaseArrays(cur);
      cur = up;
    }
  }

  XmlParseResult Parse(char* text, size_t size) {
    XmlParseResult r = {0, 0};
    if (size == 0) {
      r.status = kXmlNoDocumentElement;
      return r;
    }
    m_buf = reinterpret_cast<uchar*>(text);
    m_end = m_buf + size - 1;
    m_endch = m_buf[size - 1];
    m_buf[size - 1] = 0;
    struct Restore {
      XmlTextParser* p;
      size_t last;
      ~Restore() {
        p->m_buf[last] = p->m_endch;
        for (uchar* q : p->m_slashes) *q = '?';
      }
    } restore = {this, size - 1};

    uchar* s = m_buf;
    if (s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF) s += 3;
    m_frames.push_back(Frame{m_document, m_document, nullptr, 0, nullptr, nullptr, nullptr, false, false, nullptr});
    if (Tree(s)) {
      if (m_endch == '<') {
        r.status = kXmlUnrecognizedTag;
        r.offset = size - 1;
      } else if (!m_rootElement) {
        r.status = kXmlNoDocumentElement;
        r.offset = size - 1;
      } else if (m_late) {
        r.status = kXmlBadPi;
        r.offset = m_lateOffset;
      }
    } else {
      r.status = m_status;
      r.offset = static_cast<size_t>(m_errorAt - m_buf);
      if (r.offset > 0 && r.offset == size - 1 && m_endch == 0) --r.offset;
    }
    return r;
  }

 private:
  // An open element (or declaration) of the token stream. node is the tree
  // element its content goes to (null when nothing is built there); cur is
  // where the next node is appended: a processing instruction or declaration
  // holds what follows it. The last text run waits in text* until the node
  // changes or closes.
  struct Frame {
    CXmlElement* node;
    CXmlElement* cur;
    const uchar* name;  // null for the document
    size_t nameLen;
    CXmlElement* textNode;
    const uchar* textBegin;
    const uchar* textEnd;
    bool textEscaped;
    // A declaration left open by a ">" before its "?>": whatever processing
    // instruction is read inside it, the pseudo-attributes that follow go on
    // to its node (declNode; null when nothing is built).
    bool declaration;
    CXmlElement* declNode;
  };

  bool Fail(int status, const uchar* at) {
    m_status = status;
    m_errorAt = at;
    return false;
  }
  uchar* FailAt(int status, const uchar* at) {
    Fail(status, at);
    return nullptr;
  }
  bool EndsWith(uchar c, uchar e) const { return c == e || (c == 0 && m_endch == e); }

  bool Tree(uchar* s);
  uchar* Attributes(uchar* s);
  uchar* Question(uchar* s);
  uchar* Exclamation(uchar* s);
  uchar* DoctypePrimitive(uchar* s);
  uchar* DoctypeIgnore(uchar* s);
  uchar* DoctypeGroup(uchar* s);

  // ---------------------------------------------------------------- tree

  static void ReleaseArrays(CXmlElement* e) {
    if (e->m_childs) ReleaseArray(e->m_childs);
    if (e->m_attrs) ReleaseArray(e->m_attrs);
  }
  template <class C>
  static void ReleaseArray(C* c) {
    XmlArrayFree(nullptr, c->m_items, c->m_capacity * sizeof(*c->m_items));
    c->m_items = nullptr;
    c->m_count = 0;
    c->m_capacity = 0;
  }

  wchar_t* StoreRaw(const uchar* p, size_t n) {
    if (n == 0) return nullptr;
    const char* c = reinterpret_cast<const char*>(p);
    if (n >= kMeasureFrom) {
      size_t units = Utf8WideLength(c, n);
      wchar_t* out = m_store->Allocate(units + 1);
      Utf8ToWide(c, n, out);
      out[units] = 0;
      return out;
    }
    // A byte never gives more than one wide character.
    wchar_t* out = m_store->Allocate(n + 1);
    size_t i = 0;
    while (i < n && p[i] < 0x80) {
      out[i] = static_cast<wchar_t>(p[i]);
      ++i;
    }
    size_t k = i < n ? i + Utf8ToWide(c + i, n - i, out + i) : n;
    out[k] = 0;
    m_store->GiveBack(out, n + 1, k + 1);
    return out;
  }

  wchar_t* StoreEscaped(const uchar* p, const uchar* end) {
    m_scratch.clear();
    while (p < end) {
      const uchar* amp = static_cast<const uchar*>(std::memchr(p, '&', static_cast<size_t>(end - p)));
      if (!amp) {
        m_scratch.append(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));
        break;
      }
      m_scratch.append(reinterpret_cast<const char*>(p), static_cast<size_t>(amp - p));
      size_t before = m_scratch.size();
      p = ExpandEntity(amp, end, m_scratch);
      if (m_scratch.size() == before) m_scratch += '&';
      if (m_scratch.back() == 0) {
        m_scratch.pop_back();
        break;
      }
    }
    return StoreRaw(reinterpret_cast<const uchar*>(m_scratch.data()), m_scratch.size());
  }

  wchar_t* StoreValue(const uchar* p, const uchar* end, bool escaped) {
    if (escaped && (m_options & kParseEscapes)) return StoreEscaped(p, end);
    return StoreRaw(p, static_cast<size_t>(end - p));
  }

  CXmlElement* Append(CXmlElement* parent, xml_node_type type, const uchar* name, size_t nameLen) {
    CXmlElement* e = CXmlElement::CreateItem(parent);
    e->m_type = type;
    try {
      parent->GetChildElements(1)->Append(e);
    } catch (...) {
      CXmlElement::DestroyItem(e);
      throw;
    }
    e->m_name = StoreRaw(name, nameLen);
    return e;
  }

  void OpenElement(const uchar* name, size_t nameLen) {
    Frame& f = m_frames.back();
    if (m_frames.size() == 1) m_rootElement = true;
    CXmlElement* e = m_build && f.node ? Append(f.cur, node_element, name, nameLen) : nullptr;
    m_attrTarget = e;
    m_frames.push_back(Frame{e, e, name, nameLen, nullptr, nullptr, nullptr, false, false, nullptr});
  }

  void CloseFrame() {
    Frame& f = m_frames.back();
    if (f.textNode && m_build) f.textNode->m_text = StoreValue(f.textBegin, f.textEnd, f.textEscaped);
    m_frames.pop_back();
  }

  void Text(const uchar* begin, const uchar* end, bool escaped) {
    Frame& f = m_frames.back();
    if (!m_build || !f.node) return;
    if (f.textNode && f.textNode != f.cur) f.textNode->m_text = StoreValue(f.textBegin, f.textEnd, f.textEscaped);
    f.textNode = f.cur;
    f.textBegin = begin;
    f.textEnd = end;
    f.textEscaped = escaped;
  }

  void AddAttribute(const uchar* name, size_t nameLen, const uchar* value, const uchar* valueEnd, bool escaped) {
    if (!m_attrTarget) return;
    CXmlAttribute* a = CXmlAttribute::CreateItem(m_attrTarget);
    try {
      m_attrs.push_back(a);
    } catch (const std::bad_alloc&) {
      CXmlAttribute::DestroyItem(a);
      AtlThrow(kE_OUTOFMEMORY);
    }
    a->m_name = StoreRaw(name, nameLen);
    a->m_value = StoreValue(value, valueEnd, escaped);
  }

  // The start tag is complete: its attributes go to the element at once,
  // in room of the exact size.
  void EndStartTag() {
    if (m_attrTarget && !m_attrs.empty()) {
      CXmlAttributes* attrs = m_attrTarget->GetAttributes(1);
      attrs->Reserve(static_cast<size_t>(attrs->GetCount()) + m_attrs.size());
      for (CXmlAttribute* a : m_attrs) attrs->AppendReserved(a);
      m_attrs.clear();
    }
    m_attrTarget = nullptr;
  }

  CXmlElement* m_document;
  CXmlStringStore* m_store;
  unsigned m_options;
  uchar* m_buf;
  uchar* m_end;  // the terminator (the text's last byte)
  uchar m_endch;
  int m_status;
  const uchar* m_errorAt;
  bool m_build;        // false after a declaration found below document level
  bool m_rootElement;  // an element at document level was seen
  bool m_late;
  size_t m_lateOffset;
  CXmlElement* m_attrTarget;  // where the attributes of the tag being read go
  std::vector<Frame> m_frames;
  std::vector<CXmlAttribute*> m_attrs;
  std::vector<uchar*> m_slashes;
  std::string m_scratch;
};

bool XmlTextParser::Tree(uchar* s) {
  while (*s) {
    if (*s == '<') {
      ++s;
    } else {
      uchar* mark = s;
      while (Is(*s, kSpace)) ++s;
      if (*s == '<' || !*s) continue;  // whitespace-only text is dropped
      s = mark;
      if (m_frames.size() > 1) {
        // The run ends at the first '<' or zero byte (the terminator at the
        // latest); memchr finds both faster than a byte loop.
        size_t left = static_cast<size_t>(m_end - s);
        uchar* lt = static_cast<uchar*>(std::memchr(s, '<', left));
        uchar* end = lt ? lt : m_end;
        uchar* zero = static_cast<uchar*>(std::memchr(s, 0, static_cast<size_t>(end - s)));
        if (zero) end = zero;
        bool escaped = std::memchr(s, '&', static_cast<size_t>(end - s)) != nullptr;
        s = end;
        Text(mark, s, escaped);
        if (*s == '<') ++s;
        if (!*s) break;
      } else {
        // Text at document level is skipped.
        while (*s && *s != '<') ++s;
        if (!*s) break;
        ++s;
      }
    }

    // After '<'.
    if (Is(*s, kStart)) {
      uchar* name = s;
      while (Is(*s, kSymbol)) ++s;
      size_t nameLen = static_cast<size_t>(s - name);
      uchar ch = *s++;
      OpenElement(name, nameLen);
      if (ch == '>') {
        EndStartTag();
      } else if (Is(ch, kSpace)) {
        s = Attributes(s);
        if (!s) return false;
      } else if (ch == '/') {
        if (!EndsWith(*s, '>')) return Fail(kXmlBadStartElement, s);
        EndStartTag();
        CloseFrame();
        s += (*s == '>');
      } else if (ch == 0) {
        --s;
        if (m_endch != '>') return Fail(kXmlBadStartElement, s);
        EndStartTag();
      } else {
        return Fail(kXmlBadStartElement, s);
      }
    } else if (*s == '/') {
      ++s;
      uchar* mark = s;
      const Frame& f = m_frames.back();
      if (!f.name) return Fail(kXmlEndElementMismatch, mark);
      const uchar* n = f.name;
      const uchar* ne = f.name + f.nameLen;
      while (Is(*s, kSymbol)) {
        if (n == ne || *s != *n) return Fail(kXmlEndElementMismatch, mark);
        ++s;
        ++n;
      }
      if (n != ne) {
        if (*s == 0 && n + 1 == ne && *n == m_endch) return Fail(kXmlBadEndElement, s);
        return Fail(kXmlEndElementMismatch, mark);
      }
      CloseFrame();
      while (Is(*s, kSpace)) ++s;
      if (*s == 0) {
        if (m_endch != '>') return Fail(kXmlBadEndElement, s);
      } else {
        if (*s != '>') return Fail(kXmlBadEndElement, s);
        ++s;
      }
    } else if (*s == '?') {
      s = Question(s);
      if (!s) return false;
      if (m_frames.back().declaration) {
        m_attrTarget = m_build ? m_frames.back().declNode : nullptr;
        s = Attributes(s);
        if (!s) return false;
      }
    } else if (*s == '!') {
      s = Exclamation(s);
      if (!s) return false;
    } else if (*s == 0 && m_endch == '?') {
      return Fail(kXmlBadPi, s);
    } else {
      return Fail(kXmlUnrecognizedTag, s);
    }
  }
  if (m_frames.size() > 1) return Fail(kXmlEndElementMismatch, s);
  return true;
}

uchar* XmlTextParser::Attributes(uchar* s) {
  for (;;) {
    while (Is(*s, kSpace)) ++s;
    if (Is(*s, kStart)) {
      uchar* name = s;
      while (Is(*s, kSymbol)) ++s;
      size_t nameLen = static_cast<size_t>(s - name);
      uchar ch = *s++;
      if (Is(ch, kSpace)) {
        while (Is(*s, kSpace)) ++s;
        ch = *s++;
      }
      if (ch != '=') return FailAt(kXmlBadAttribute, s);
      while (Is(*s, kSpace)) ++s;
      if (*s != '"' && *s != '\'') return FailAt(kXmlBadAttribute, s);
      uchar quote = *s++;
      uchar* value = s;
      bool escaped = false;
      for (;;) {
        while (!Is(*s, kAttrEnd)) ++s;
        if (*s == quote) break;
        if (*s == 0) return FailAt(kXmlBadAttribute, value);
        if (*s == '&') escaped = true;
        ++s;
      }
      uchar* valueEnd = s++;
      if (Is(*s, kStart)) return FailAt(kXmlBadAttribute, s);
      AddAttribute(name, nameLen, value, valueEnd, escaped);
    } else if (*s == '/') {
      ++s;
      if (*s == '>') {
        EndStartTag();
        CloseFrame();
        return s + 1;
      }
      if (*s == 0 && m_endch == '>') {
        EndStartTag();
        CloseFrame();
        return s;
      }
      return FailAt(kXmlBadStartElement, s);
    } else if (*s == '>') {
      EndStartTag();
      return s + 1;
    } else if (*s == 0 && m_endch == '>') {
      EndStartTag();
      return s;
    } else {
      return FailAt(kXmlBadStartElement, s);
    }
  }
}

uchar* XmlTextParser::Question(uchar* s) {
  ++s;
  uchar* target = s;
  if (!Is(*s, kStart)) return FailAt(kXmlBadPi, s);
  while (Is(*s, kSymbol)) ++s;
  if (!*s) return FailAt(kXmlBadPi, s);
  size_t targetLen = static_cast<size_t>(s - target);
  bool declaration = targetLen == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
                     (target[2] | 0x20) == 'l';
  if (!(m_options & (declaration ? kParseDeclaration : kParsePi))) {
    while (*s && !(s[0] == '?' && EndsWith(s[1], '>'))) ++s;
    if (!*s) return FailAt(kXmlBadPi, s);
    return s + (s[1] == '>' ? 2 : 1);
  }
  Frame& f = m_frames.back();
  CXmlElement* decl = nullptr;
  if (declaration) {
    if (m_frames.size() > 1) return FailAt(kXmlBadPi, s);
    if (m_build) {
      // The tree allows a declaration only directly in the document.
      if (f.cur != m_document) {
        if (!m_late) {
          m_late = true;
          m_lateOffset = static_cast<size_t>(s - m_buf);
        }
        m_build = false;
      } else {
        decl = Append(m_document, node_declaration, target, targetLen);
        f.cur = decl;
      }
    }
  }
  uchar ch = *s++;
  if (ch == '?') {
    if (!EndsWith(*s, '>')) return FailAt(kXmlBadPi, s);
    s += (*s == '>');
    if (!declaration && m_build && f.node) f.cur = Append(f.cur, node_pi, target, targetLen);
    return s;
  }
  if (!Is(ch, kSpace)) return FailAt(kXmlBadPi, s);
  while (Is(*s, kSpace)) ++s;
  uchar* value = s;
  while (*s && !(s[0] == '?' && EndsWith(s[1], '>'))) ++s;
  if (!*s) return FailAt(kXmlBadPi, s);
  if (declaration) {
    // The pseudo-attributes are read as a start tag's, ending at "/>".
    m_slashes.push_back(s);
    *s = '/';
    m_frames.push_back(Frame{nullptr, nullptr, target, targetLen, nullptr, nullptr, nullptr, false, true, decl});
    return value;
  }
  if (m_build && f.node) {
    CXmlElement* pi = Append(f.cur, node_pi, target, targetLen);
    pi->m_text = StoreRaw(value, static_cast<size_t>(s - value));
    f.cur = pi;
  }
  ++s;
  return s + (*s == '>');
}

uchar* XmlTextParser::Exclamation(uchar* s) {
  ++s;
  if (*s == '-') {
    ++s;
    if (*s != '-') return FailAt(kXmlBadComment, s);
    ++s;
    while (*s && !(s[0] == '-' && s[1] == '-' && EndsWith(s[2], '>'))) ++s;
    if (!*s) return FailAt(kXmlBadComment, s);
    return s + (s[2] == '>' ? 3 : 2);
  }
  if (*s == '[') {
    static const char kCdata[] = "CDATA[";
    for (int i = 0; i < 6; ++i) {
      ++s;
      if (*s != static_cast<uchar>(kCdata[i])) return FailAt(kXmlBadCdata, s);
    }
    ++s;
    while (*s && !(s[0] == ']' && s[1] == ']' && EndsWith(s[2], '>'))) ++s;
    if (!*s) return FailAt(kXmlBadCdata, s);
    ++s;
    return s + (s[1] == '>' ? 2 : 1);
  }
  if (s[0] == 'D' && s[1] == 'O' && s[2] == 'C' && s[3] == 'T' && s[4] == 'Y' && s[5] == 'P' &&
      EndsWith(s[6], 'E')) {
    s -= 2;
    if (m_frames.size() > 1) return FailAt(kXmlBadDoctype, s);
    s = DoctypeGroup(s);
    if (!s) return nullptr;
    return s + (*s ? 1 : 0);
  }
  if (*s == 0 && m_endch == '-') return FailAt(kXmlBadComment, s);
  if (*s == 0 && m_endch == '[') return FailAt(kXmlBadCdata, s);
  return FailAt(kXmlUnrecognizedTag, s);
}

// A document type is skipped, but its nesting of quoted strings, comments,
// processing instructions, markup declarations and ignored sections must hold.
uchar* XmlTextParser::DoctypePrimitive(uchar* s) {
  if (*s == '"' || *s == '\'') {
    uchar q = *s++;
    while (*s && *s != q) ++s;
    if (!*s) return FailAt(kXmlBadDoctype, s);
    return s + 1;
  }
  if (s[0] == '<' && s[1] == '?') {
    s += 2;
    while (*s && !(s[0] == '?' && s[1] == '>')) ++s;
    if (!*s) return FailAt(kXmlBadDoctype, s);
    return s + 2;
  }
  if (s[0] == '<' && s[1] == '!' && s[2] == '-' && s[3] == '-') {
    s += 4;
    while (*s && !(s[0] == '-' && s[1] == '-' && s[2] == '>')) ++s;
    if (!*s) return FailAt(kXmlBadDoctype, s);
    return s + 3;
  }
  return FailAt(kXmlBadDoctype, s);
}

uchar* XmlTextParser::DoctypeIgnore(uchar* s) {
  size_t depth = 0;
  s += 3;
  while (*s) {
    if (s[0] == '<' && s[1] == '!' && s[2] == '[') {
      s += 3;
      ++depth;
    } else if (s[0] == ']' && s[1] == ']' && s[2] == '>') {
      s += 3;
      if (depth == 0) return s;
      --depth;
    } else {
      ++s;
    }
  }
  return FailAt(kXmlBadDoctype, s);
}

uchar* XmlTextParser::DoctypeGroup(uchar* s) {
  size_t depth = 0;
  s += 2;
  while (*s) {
    if (s[0] == '<' && s[1] == '!' && s[2] != '-') {
      if (s[2] == '[') {
        s = DoctypeIgnore(s);
        if (!s) return nullptr;
      } else {
        s += 2;
        ++depth;
      }
    } else if (s[0] == '<' || s[0] == '"' || s[0] == '\'') {
      s = DoctypePrimitive(s);
      if (!s) return nullptr;
    } else if (*s == '>') {
      if (depth == 0) return s;
      --depth;
      ++s;
    } else {
      ++s;
    }
  }
  if (depth != 0 || m_endch != '>') return FailAt(kXmlBadDoctype, s);
  return s;
}

void DropXmlTree(CXmlElement* top) { XmlTextParser::DropTree(top); }

XmlParseResult ParseXmlText(char* text, size_t size, unsigned options, CXmlElement* document,
                            CXmlStringStore* store) {
  XmlTextParser parser(document, store, options);
  return parser.Parse(text, size);
}

}  // namespace access
}  // namespace tessel
