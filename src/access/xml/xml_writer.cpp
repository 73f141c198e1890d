// The text writer: escaping, layout (tabs, CR LF) and the byte sinks.
#include <vector>

#include "access/xml/xml_internal.h"
#include "platform/platform.h"
#include "tessel/access/stream/streams.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

// ------------------------------------------------------------------ sinks

xml_writer::~xml_writer() {}

// Writes in pieces of at most 0x40000000 bytes because WriteFile takes a 32-bit count; a 2.5 GiB
// block goes out as 1 GiB, 1 GiB, then 0.5 GiB. A failed call or a short write throws, and the
// bytes already written stay written.
void xml_writer_file::write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    uint32_t chunk = size > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(size);
    uint32_t written = 0;
    if (!platform::WriteFile(m_file, p, chunk, &written) || written != chunk)
      throw Exception(L"文件写入失败");
    p += chunk;
    size -= chunk;
  }
}

// A zero-length write returns before the stream is checked. A missing stream, or a size that does
// not fit the unsigned long count, throws instead of being cut short.
void xml_writer_buffer::write(const void* data, size_t size) {
  if (size == 0) return;
  if (!m_stream || size > 0xFFFFFFFFu || !m_stream->Write(data, static_cast<unsigned long>(size)))
    throw Exception(L"内存写入失败");
}

// ------------------------------------------------------------------ output

XmlOutput::XmlOutput(xml_writer* writer, XmlTextEncoding encoding)
    : m_writer(writer), m_target(nullptr), m_encoding(encoding), m_used(0) {}

// Output to a string stays wide: the encoding is fixed to UTF-16 and Flush appends the buffered
// characters directly, with no byte conversion.
XmlOutput::XmlOutput(CString* target)
    : m_writer(nullptr), m_target(target), m_encoding(kEncodingUtf16), m_used(0) {}

XmlOutput::~XmlOutput() {}

// A non-final flush holds back a trailing high surrogate, and only when wchar_t is two bytes. It
// then goes out with its low surrogate on the next flush. A final flush writes everything that is
// buffered.
void XmlOutput::Flush(bool final) {
  size_t n = m_used;
  // Never split a surrogate pair between two conversions.
  wchar_t held = 0;
  if (!final && sizeof(wchar_t) == 2 && n > 0 && m_buf[n - 1] >= 0xD800 && m_buf[n - 1] <= 0xDBFF) {
    held = m_buf[--n];
  }
  if (m_target) {
    m_target->append(m_buf, n);
  } else if (n > 0) {
    m_bytes.clear();
    XmlTextEncoding enc = m_encoding;
    // When the ANSI code page is UTF-8 (65001), ANSI output is sent through the UTF-8 converter.
    if (enc == kEncodingAnsi && GetAnsiCodePage() == 65001) enc = kEncodingUtf8;
    switch (enc) {
      case kEncodingUtf16:
        AppendUtf16LE(m_bytes, m_buf, n);
        break;
      case kEncodingUtf8:
        m_bytes = ToUtf8(std::wstring(m_buf, n));
        break;
      // Any encoding other than UTF-16 or UTF-8 is converted with WideToAnsi.
      default:
        m_bytes = WideToAnsi(std::wstring(m_buf, n));
        break;
    }
    m_writer->write(m_bytes.data(), m_bytes.size());
  }
  m_used = 0;
  // The held surrogate becomes the first buffered character, so the next Put lands right after it.
  if (held) m_buf[m_used++] = held;
}

// ------------------------------------------------------------------ escaping

namespace {

const wchar_t kHex[] = L"0123456789ABCDEF";

// '&', '<' and '>' are always escaped, while '"' and CR are escaped only in attributes. Tab passes
// through, and every other character below 0x20 becomes "&#x" plus two hex digits. For example, LF
// (0x0A) is written as "&#x0A;" even in element text.
void PutEscaped(XmlOutput& out, const wchar_t* s, bool attribute) {
  for (; *s; ++s) {
    wchar_t c = *s;
    switch (c) {
      case L'&':
        out.Put(L"&amp;");
        continue;
      case L'<':
        out.Put(L"&lt;");
        continue;
      case L'>':
        out.Put(L"&gt;");
        continue;
      case L'"':
        if (attribute) {
          out.Put(L"&quot;");
          continue;
        }
        break;
      case L'\t':
        break;
      case L'\r':
        if (attribute) {
          out.Put(L"&#x0D;");
          continue;
        }
        break;
      default:
        if (c < 0x20) {
          out.Put(L"&#x");
          out.Put(kHex[(c >> 4) & 0xF]);
          out.Put(kHex[c & 0xF]);
          out.Put(L';');
          continue;
        }
        break;
    }
    out.Put(c);
  }
}

// An empty name is written as ":anonymous" so that the tag still has a name.
void PutName(XmlOutput& out, const wchar_t* name) { out.Put(*name ? name : L":anonymous"); }

// A null attribute array counts as no attributes.
void PutAttributes(XmlOutput& out, CXmlElement* e) {
  CXmlAttributes* attrs = e->GetAttributes(0);
  int n = attrs ? attrs->GetCount() : 0;
  for (int i = 0; i < n; ++i) {
    CXmlAttribute* a = attrs->GetAt(i);
    out.Put(L' ');
    PutName(out, a->GetAttrName());
    out.Put(L"=\"");
    PutEscaped(out, a->GetStrValue(), true);
    out.Put(L'"');
  }
}

// next is the index of the next child to visit; -1 means the node's opening markup has not been
// written yet.
struct Frame {
  CXmlElement* node;
  int depth;
  int next;  // -1 before the node was opened
};

}  // namespace

// Raw output drops every CR LF and all indentation; indentation applies only when raw is off. An
// element with no children is written on one line, either as "<a>text</a>" or as "<a />".
void WriteXmlNode(XmlOutput& out, CXmlElement* node, uint32_t flags) {
  const bool raw = (flags & CXmlDocument::kFormatRaw) != 0;
  const bool indent = !raw && (flags & CXmlDocument::kFormatIndent) != 0;
  auto newline = [&]() {
    if (!raw) out.Put(L"\r\n");
  };
  auto tabs = [&](int depth) {
    if (indent)
      for (int i = 0; i < depth; ++i) out.Put(L'\t');
  };

  // Depth-first without recursion: deep trees must not exhaust the stack.
  std::vector<Frame> stack;
  stack.push_back(Frame{node, 0, -1});
  while (!stack.empty()) {
    // f refers into the vector. The push_back below may reallocate it, so f is never used after
    // that push in the same pass.
    Frame& f = stack.back();
    CXmlElement* e = f.node;
    xml_node_type type = e->GetType();
    int childCount = e->GetChildElementCount();
    if (f.next < 0) {
      f.next = 0;
      switch (type) {
        case node_document:
          break;
        case node_element:
          tabs(f.depth);
          out.Put(L'<');
          PutName(out, e->GetElementName());
          PutAttributes(out, e);
          if (childCount > 0) {
            out.Put(L'>');
            newline();
          } else if (!raw && *e->GetElementText()) {
            out.Put(L'>');
            PutEscaped(out, e->GetElementText(), false);
            out.Put(L"</");
            PutName(out, e->GetElementName());
            out.Put(L'>');
            newline();
          } else {
            out.Put(L" />");
            newline();
          }
          break;
        case node_comment:
          tabs(f.depth);
          out.Put(L"<!--");
          out.Put(e->GetElementText());
          out.Put(L"-->");
          newline();
          // Comments and document types never have their children visited.
          childCount = 0;
          break;
        case node_pi:
          tabs(f.depth);
          out.Put(L"<?");
          out.Put(e->GetElementName());
          // Attributes set on an instruction (progid="...") are written as a
          // declaration's are; a parsed instruction keeps its text instead.
          PutAttributes(out, e);
          if (*e->GetElementText()) {
            out.Put(L' ');
            out.Put(e->GetElementText());
          }
          out.Put(L"?>");
          newline();
          break;
        case node_declaration:
          tabs(f.depth);
          out.Put(L"<?");
          out.Put(e->GetElementName());
          PutAttributes(out, e);
          out.Put(L"?>");
          newline();
          break;
        case node_doctype:
          tabs(f.depth);
          out.Put(L"<!DOCTYPE");
          if (*e->GetElementText()) {
            out.Put(L' ');
            out.Put(e->GetElementText());
          }
          out.Put(L'>');
          newline();
          childCount = 0;
          break;
        default:
          childCount = 0;
          break;
      }
      // A node with nothing to visit is finished at once: a self-closed or one-line element gets
      // no separate end tag.
      if (childCount == 0 || type == node_comment || type == node_doctype) {
        stack.pop_back();
        continue;
      }
    }
    if (f.next < childCount) {
      CXmlElement* child = e->GetChildElements(0)->GetAt(f.next++);
      // Only elements indent their children, so the document's children start at depth 0.
      int depth = f.depth + (type == node_element ? 1 : 0);
      stack.push_back(Frame{child, depth, -1});
      continue;
    }
    // The end tag is indented to the same depth as its start tag.
    if (type == node_element) {
      tabs(f.depth);
      out.Put(L"</");
      PutName(out, e->GetElementName());
      out.Put(L'>');
      newline();
    }
    stack.pop_back();
  }
}

void WriteElementText(CXmlElement* e, CString& out, bool indent) {
  XmlOutput o(&out);
  WriteXmlNode(o, e, indent ? static_cast<uint32_t>(CXmlDocument::kFormatIndent) : 0u);
  // The final flush also writes a trailing high surrogate that a non-final flush would hold back.
  o.Flush(true);
}

}  // namespace access
}  // namespace tessel
