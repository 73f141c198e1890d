// McbXML writer: an element and its subtree as text, counted and written by
// the same code so that the two passes cannot disagree.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "access/xml/mcbxml_internal.h"
#include "tessel/access/xml/mcbxml.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace access {

namespace {

using mcb::NewString;

// Counts (null buffer) or writes. A line break is held until something
// follows it, so one that text takes back is never written: the writing pass
// never goes beyond the length the counting pass gave.
class Out {
 public:
  explicit Out(wchar_t* buf) : m_buf(buf), m_n(0), m_newline(false) {}
  void Put(wchar_t c) {
    Flush();
    Raw(c);
  }
  void Put(const wchar_t* s) {
    if (s)
      while (*s) Put(*s++);
  }
  void Encoded(const wchar_t* s) {
    if (!s) return;
    for (; *s; ++s) {
      switch (*s) {
        case L'<': Put(L"&lt;"); break;
        case L'>': Put(L"&gt;"); break;
        case L'&': Put(L"&amp;"); break;
        case L'"': Put(L"&quot;"); break;
        default: Put(*s); break;
      }
    }
  }
  void Tabs(int depth) {
    for (int i = 0; i < depth; ++i) Put(L'\t');
  }
  // Takes back the last character put (the space after the attributes).
  void DropLast() { --m_n; }
  // Takes back a line break that nothing has followed yet.
  void DropNewline() { m_newline = false; }
  void Newline() {
    Flush();
    m_newline = true;
  }
  // Writes a held line break; the count is final after this.
  size_t Finish() {
    Flush();
    return m_n;
  }

 private:
  void Flush() {
    if (!m_newline) return;
    m_newline = false;
    Raw(L'\r');
    Raw(L'\n');
  }
  void Raw(wchar_t c) {
    if (m_buf) m_buf[m_n] = c;
    ++m_n;
  }

  wchar_t* m_buf;
  size_t m_n;
  bool m_newline;
};

struct WFrame {
  McbXMLElement* e;
  int depth;
  int next;  // -1 before the opening tag
  bool wroteText;
  bool hasContent;
};

}  // namespace

namespace {
size_t WriteElement(McbXMLElement* element, wchar_t* buffer, int depth) {
  if (!element) return 0;
  Out out(buffer);
  const bool indent = depth >= 0;
  std::vector<WFrame> stack;
  stack.push_back(WFrame{element, depth, -1, false, false});
  while (!stack.empty()) {
    WFrame& f = stack.back();
    McbXMLElement* e = f.e;
    if (f.next < 0) {
      f.next = 0;
      for (int i = 0; i < e->nSize; ++i)
        if (e->pEntries[i].type != eNodeAttribute) f.hasContent = true;
      if (e->lpszName) {
        if (indent) out.Tabs(f.depth);
        out.Put(L'<');
        if (e->nIsDeclaration) out.Put(L'?');
        out.Encoded(e->lpszName);
        out.Put(L' ');
        for (int i = 0; i < e->nSize; ++i) {
          const McbXMLNode& n = e->pEntries[i];
          if (n.type != eNodeAttribute) continue;
          out.Encoded(n.node.pAttrib->lpszName);
          const wchar_t* v = n.node.pAttrib->lpszValue;
          if (v && *v) {
            out.Put(L"=\"");
            out.Encoded(v);
            out.Put(L'"');
          }
          out.Put(L' ');
        }
        out.DropLast();
        if (e->nIsDeclaration) {
          out.Put(L"?>");
          out.Newline();
        } else if (f.hasContent) {
          out.Put(L'>');
          out.Newline();
        } else {
          out.Put(L"/>");
          out.Newline();
        }
      }
    }
    WFrame& g = stack.back();
    if (g.next < e->nSize) {
      const McbXMLNode& n = e->pEntries[g.next++];
      int childDepth = e->lpszName ? g.depth + 1 : g.depth;
      switch (n.type) {
        case eNodeElement:
          stack.push_back(WFrame{n.node.pElement, indent ? childDepth : -1, -1, false, false});
          break;
        case eNodeText:
          out.DropNewline();
          out.Encoded(n.node.pText->lpszValue);
          g.wroteText = true;
          break;
        case eNodeClear:
          if (indent) out.Tabs(childDepth);
          out.Put(n.node.pClear->lpszOpenTag);
          out.Put(n.node.pClear->lpszValue);
          out.Put(n.node.pClear->lpszCloseTag);
          if (indent) out.Newline();
          break;
        default:
          break;
      }
      continue;
    }
    if (e->lpszName && g.hasContent) {
      if (indent && !g.wroteText) out.Tabs(g.depth);
      out.Put(L"</");
      out.Encoded(e->lpszName);
      out.Put(L'>');
      out.Newline();
    }
    stack.pop_back();
  }
  return out.Finish();
}
}  // namespace

int McbCreateXMLStringR(McbXMLElement* element, wchar_t* buffer, int depth) {
  size_t n = WriteElement(element, buffer, depth);
  return n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(n);
}

wchar_t* McbCreateXMLString(McbXMLElement* element, int format, int* length) {
  if (length) *length = 0;
  if (!element) return nullptr;
  int depth = format ? 0 : -1;
  size_t n = WriteElement(element, nullptr, depth);
  if (n == 0) return nullptr;
  if (n > static_cast<size_t>(INT32_MAX)) AtlThrow(kE_OUTOFMEMORY);  // its length would not fit
  wchar_t* s = NewString(n);
  WriteElement(element, s, depth);
  s[n] = 0;
  if (length) *length = static_cast<int>(n);
  return s;
}

wchar_t* McbdupText2XmlFormat(const wchar_t* text, bool quote) {
  const wchar_t* s = text ? text : L"";
  size_t need = quote ? 2 : 0;
  for (const wchar_t* p = s; *p; ++p) {
    switch (*p) {
      case L'<':
      case L'>': need += 4; break;
      case L'&': need += 5; break;
      case L'"': need += 6; break;
      default: need += 1; break;
    }
  }
  wchar_t* out = NewString(need);
  Out o(out);
  if (quote) o.Put(L'"');
  o.Encoded(s);
  if (quote) o.Put(L'"');
  out[need] = 0;
  return out;
}

}  // namespace access
}  // namespace tessel
