// McbXML: a small tolerant XML parser over wide text that builds a tree of
// plain malloc'ed structures, with search and enumeration. The writer is in
// mcbxml_writer.cpp.
//
// The parser keeps an explicit stack of open elements instead of recursing,
// so deeply nested input cannot exhaust the stack; its results are those of
// one parse call per element.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "access/xml/mcbxml_internal.h"
#include "tessel/access/xml/mcbxml.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

namespace mcb {
// The bound keeps (chars + 1) * sizeof(wchar_t) from wrapping: any chars below SIZE_MAX /
// sizeof(wchar_t) gives chars + 1 at most that quotient, so the product stays within SIZE_MAX.
wchar_t* NewString(size_t chars) {
  if (chars >= SIZE_MAX / sizeof(wchar_t)) AtlThrow(kE_OUTOFMEMORY);
  return static_cast<wchar_t*>(CMemBaseAlloc::ExpMalloc((chars + 1) * sizeof(wchar_t)));
}
}  // namespace mcb

namespace {

using mcb::NewString;

// Smallest step for the parser's entry arrays, and the fixed step WalkPath uses for the elements
// it creates.
const int kGrowBy = 5;

// The parser grows entry arrays geometrically: a fixed step would make wide
// elements quadratic to build.
inline int ParserGrow(const McbXMLElement* e) { return e->nSize < kGrowBy ? kGrowBy : e->nSize; }

// Opening and closing text of a section whose content the parser does not scan for markup.
struct ClearTags {
  const wchar_t* open;
  const wchar_t* close;
};
// Tokenizer::Next tests these in this order and takes the first match. The index is kept in
// Token::clear and passed to AddClearOwned, and index 0 is the section McbAddCData creates.
const ClearTags kClear[] = {{L"<![CDATA[", L"]]>"},
                            {L"<PRE>", L"</PRE>"},
                            {L"<Script>", L"</Script>"},
                            {L"<!--", L"-->"},
                            {L"<!DOCTYPE", L">"}};
const int kClearCount = sizeof(kClear) / sizeof(kClear[0]);

// A request for zero bytes is turned into one byte, so ExpMalloc is never asked for zero.
void* Alloc(size_t bytes) { return CMemBaseAlloc::ExpMalloc(bytes ? bytes : 1); }


// Copies exactly n characters with no entity handling, so s need not be terminated within n. For n
// = 0 the result is an empty string and the memcpy is skipped.
wchar_t* CopyN(const wchar_t* s, size_t n) {
  wchar_t* p = NewString(n);
  if (n) std::memcpy(p, s, n * sizeof(wchar_t));
  p[n] = 0;
  return p;
}

// Case-insensitive (ASCII) comparison of n characters.
bool EqualNoCaseN(const wchar_t* a, const wchar_t* b, size_t n) {
  // When the characters agree and are the terminator, both strings ended together before n, so
  // they are equal. A string that ends earlier fails the comparison against the other's nonzero
  // character. For example, "ab" against "AB" with n = 5 returns true at i = 2.
  for (size_t i = 0; i < n; ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    if (!a[i]) return true;
  }
  return true;
}

// An empty prefix always matches. A shorter s fails on its terminator before reading past it.
bool StartsNoCase(const wchar_t* s, const wchar_t* prefix) {
  for (; *prefix; ++s, ++prefix) {
    if (!*s || AsciiLower(*s) != AsciiLower(*prefix)) return false;
  }
  return true;
}

// A name matches when it begins with the searched name (ASCII case ignored).
bool NameMatches(const wchar_t* name, const wchar_t* searched, size_t len) {
  // Only len characters are compared, so searching "ab" matches a name "abc", while "a" does not
  // match "ab". A null name never matches.
  if (!name) return false;
  return EqualNoCaseN(name, searched, len);
}

// Only these four characters count as white space; any other character is part of a token.
inline bool IsSpace(wchar_t c) { return c == L'\t' || c == L'\n' || c == L'\r' || c == L' '; }

struct Entity {
  const wchar_t* text;
  size_t len;
  wchar_t ch;
};
// Only these four entities are replaced. Any other '&' sequence, including numeric references, is
// copied as written.
const Entity kEntities[] = {{L"&lt;", 4, L'<'}, {L"&gt;", 4, L'>'}, {L"&amp;", 5, L'&'}, {L"&quot;", 6, L'"'}};

// Entities replaced; with unquote a leading double quote and its partner at
// the end are removed.
wchar_t* DecodeN(const wchar_t* s, size_t n, bool unquote) {
  // Only a double quote is stripped, and the trailing one only when a leading one was present:
  // `"a"` gives a and `"a` also gives a. Single-quoted text keeps its quotes.
  if (unquote && n >= 1 && s[0] == L'"') {
    ++s;
    --n;
    if (n >= 1 && s[n - 1] == L'"') --n;
  }
  // Each entity is replaced by one character, so the output never exceeds n characters plus the
  // terminator.
  wchar_t* out = NewString(n);
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    if (s[i] == L'&') {
      bool done = false;
      for (const Entity& e : kEntities) {
        // The length test keeps the compare inside the n characters, so a trailing "&am" is copied
        // unchanged.
        if (n - i >= e.len && std::wmemcmp(s + i, e.text, e.len) == 0) {
          out[o++] = e.ch;
          i += e.len;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out[o++] = s[i++];
  }
  out[o] = 0;
  return out;
}

// Returns the slot at nSize without counting it; callers increment nSize only after filling it, so
// a throw leaves the element unchanged. Growth adds grow slots (at least 1), and any pointer into
// pEntries is stale after a reallocation.
McbXMLNode* NewEntry(McbXMLElement* e, int grow) {
  if (e->nSize >= e->nMax) {
    int by = grow > 0 ? grow : 1;
    if (e->nMax > INT32_MAX - by) AtlThrow(kE_OUTOFMEMORY);
    int cap = e->nMax + by;
    void* p = CMemBaseAlloc::ExpRealloc(e->pEntries, static_cast<size_t>(cap) * sizeof(McbXMLNode));
    e->pEntries = static_cast<McbXMLNode*>(p);
    e->nMax = cap;
  }
  McbXMLNode* n = &e->pEntries[e->nSize];
  n->type = eNodeEmpty;
  n->node.pElement = nullptr;
  return n;
}

// Sets the element to empty without freeing anything; callers must have released or handed off the
// old contents.
void InitElement(McbXMLElement* e, McbXMLElement* parent, wchar_t* name, int isDeclaration) {
  e->lpszName = name;
  e->nSize = 0;
  e->nMax = 0;
  e->nIsDeclaration = isDeclaration;
  e->pEntries = nullptr;
  e->pParent = parent;
}

// Takes ownership of name and frees it on every failure. The slot is reserved before the element
// is allocated, so a failed malloc leaves nSize as it was.
McbXMLElement* AddElementOwned(McbXMLElement* parent, wchar_t* name, int isDeclaration, int grow) {
  McbXMLNode* slot;
  try {
    slot = NewEntry(parent, grow);
  } catch (...) {
    std::free(name);
    throw;
  }
  // Plain malloc, so null is checked here; McbDeleteElement releases it with std::free.
  McbXMLElement* e = static_cast<McbXMLElement*>(std::malloc(sizeof(McbXMLElement)));
  if (!e) {
    std::free(name);
    AtlThrow(kE_OUTOFMEMORY);
  }
  InitElement(e, parent, name, isDeclaration);
  slot->type = eNodeElement;
  slot->node.pElement = e;
  ++parent->nSize;
  return e;
}

// Takes ownership of name and value and frees both on failure. value is null for an attribute
// written without '='.
McbXMLAttribute* AddAttributeOwned(McbXMLElement* e, wchar_t* name, wchar_t* value, int grow) {
  McbXMLNode* slot;
  McbXMLAttribute* a = nullptr;
  try {
    slot = NewEntry(e, grow);
    a = static_cast<McbXMLAttribute*>(Alloc(sizeof(McbXMLAttribute)));
  } catch (...) {
    std::free(name);
    std::free(value);
    throw;
  }
  a->lpszName = name;
  a->lpszValue = value;
  slot->type = eNodeAttribute;
  slot->node.pAttrib = a;
  ++e->nSize;
  return a;
}

McbXMLText* AddTextOwned(McbXMLElement* e, wchar_t* value, int grow) {
  McbXMLNode* slot;
  McbXMLText* t = nullptr;
  try {
    slot = NewEntry(e, grow);
    t = static_cast<McbXMLText*>(Alloc(sizeof(McbXMLText)));
  } catch (...) {
    std::free(value);
    throw;
  }
  t->lpszValue = value;
  slot->type = eNodeText;
  slot->node.pText = t;
  ++e->nSize;
  return t;
}

// which indexes kClear. The tag strings are static and are not freed with the node.
McbXMLClear* AddClearOwned(McbXMLElement* e, int which, wchar_t* value, int grow) {
  McbXMLNode* slot;
  McbXMLClear* c = nullptr;
  try {
    slot = NewEntry(e, grow);
    c = static_cast<McbXMLClear*>(Alloc(sizeof(McbXMLClear)));
  } catch (...) {
    std::free(value);
    throw;
  }
  c->lpszOpenTag = kClear[which].open;
  c->lpszValue = value;
  c->lpszCloseTag = kClear[which].close;
  slot->type = eNodeClear;
  slot->node.pClear = c;
  ++e->nSize;
  return c;
}

// ------------------------------------------------------------------ tokens

enum TokenType {
  // One of the kClear openers; Token::clear gives which one.
  tClear,
  // A single- or double-quoted string, quotes included in the token.
  tQuoted,
  tShortClose,  // "/>"
  tCloseTag,    // "</"
  tDeclare,     // "<?"
  tTagStart,    // "<"
  tEquals,
  tTagEnd,      // ">"
  // A run of other characters up to white space or markup.
  tText,
  // The terminator was reached; repeated calls keep returning this.
  tEnd,
  // A quote with no closing partner before the terminator.
  tError
};

struct Token {
  TokenType type;
  size_t before;  // position before the white space that preceded it
  // Offset of the token's first character, after the white space.
  size_t start;
  size_t len;
  // Index into kClear for tClear, otherwise -1.
  int clear;
};

// Does not own the text, which must be null-terminated and outlive the tokenizer.
class Tokenizer {
 public:
  explicit Tokenizer(const wchar_t* s) : m_s(s), m_pos(0) {}

  size_t Pos() const { return m_pos; }
  void SetPos(size_t p) { m_pos = p; }
  const wchar_t* Text() const { return m_s; }

  // The order of tests matters: clear openers are tried before '<', so "<!--" and "<pre>" (case
  // ignored) do not start tags, and the two-character "</", "<?" and "/>" are tried before single
  // '<'.
  Token Next() {
    Token t;
    t.before = m_pos;
    t.clear = -1;
    while (IsSpace(m_s[m_pos])) ++m_pos;
    t.start = m_pos;
    const wchar_t* p = m_s + m_pos;
    wchar_t c = *p;
    // The position is left on the terminator, so the end is stable.
    if (!c) {
      t.type = tEnd;
      t.len = 0;
      return t;
    }
    for (int i = 0; i < kClearCount; ++i) {
      if (StartsNoCase(p, kClear[i].open)) {
        t.type = tClear;
        t.clear = i;
        t.len = std::wcslen(kClear[i].open);
        m_pos += t.len;
        return t;
      }
    }
    // The closing quote must match the opening one, so "it's" inside double quotes stays whole.
    if (c == L'"' || c == L'\'') {
      const wchar_t* q = p + 1;
      while (*q && *q != c) ++q;
      if (!*q) {
        // An unterminated quote moves to the terminator, so the error is reported at the end of
        // the text.
        m_pos += static_cast<size_t>(q - p);
        t.type = tError;
        t.len = 0;
        return t;
      }
      t.type = tQuoted;
      t.len = static_cast<size_t>(q - p) + 1;
      m_pos += t.len;
      return t;
    }
    if (c == L'/' && p[1] == L'>') return Fixed(t, tShortClose, 2);
    if (c == L'<' && p[1] == L'/') return Fixed(t, tCloseTag, 2);
    if (c == L'<' && p[1] == L'?') return Fixed(t, tDeclare, 2);
    if (c == L'<') return Fixed(t, tTagStart, 1);
    if (c == L'=') return Fixed(t, tEquals, 1);
    if (c == L'>') return Fixed(t, tTagEnd, 1);
    // A lone '/' and embedded quotes stay inside a text run; for example a"b is one token.
    const wchar_t* q = p;
    while (*q && !IsSpace(*q) && !(*q == L'/' && q[1] == L'>') && *q != L'<' && *q != L'=' && *q != L'>') ++q;
    t.type = tText;
    t.len = static_cast<size_t>(q - p);
    m_pos += t.len;
    return t;
  }

 private:
  Token Fixed(Token& t, TokenType type, size_t len) {
    t.type = type;
    t.len = len;
    m_pos += len;
    return t;
  }

  const wchar_t* m_s;
  size_t m_pos;
};

// Finds the closing text (ASCII case ignored) from position pos; returns its
// offset or SIZE_MAX.
size_t FindNoCase(const wchar_t* s, size_t pos, const wchar_t* what) {
  for (size_t i = pos; s[i]; ++i) {
    if (AsciiLower(s[i]) == AsciiLower(what[0]) && StartsNoCase(s + i, what)) return i;
  }
  return SIZE_MAX;
}

// Strips one trailing '?' (declarations); false when nothing is left.
bool StripQuestion(size_t& len, const wchar_t* s) {
  if (len > 0 && s[len - 1] == L'?') --len;
  return len > 0;
}

// One per open element on the parser's stack.
struct Frame {
  McbXMLElement* element;
  bool content;       // content mode (else tag mode)
  size_t textStart;   // start of the open text run, SIZE_MAX when none
  size_t pendStart;   // pending attribute name, SIZE_MAX when none
  size_t pendLen;
};

class Parser {
 public:
  Parser(const wchar_t* text) : m_tok(text), m_error(eXMLErrorNone) {}

  McbXMLError Run(McbXMLElement* root) {
    // The root frame starts in content mode and nothing sets it to tag mode. The CloseBy and "/>"
    // paths never pop it, so the stack empties only through Finish at the end of the text, and
    // unclosed elements are accepted.
    m_stack.push_back(Frame{root, true, SIZE_MAX, SIZE_MAX, 0});
    while (!m_stack.empty() && m_error == eXMLErrorNone) {
      if (m_stack.back().content)
        Content();
      else
        Tag();
    }
    return m_error;
  }

  size_t Pos() const { return m_tok.Pos(); }

 private:
  const wchar_t* S() const { return m_tok.Text(); }

  // A name with no '=' becomes an attribute with a null value, as in `<a checked>`.
  void AddPending(Frame& f) {
    if (f.pendStart == SIZE_MAX) return;
    AddAttributeOwned(f.element, DecodeN(S() + f.pendStart, f.pendLen, true), nullptr, ParserGrow(f.element));
    f.pendStart = SIZE_MAX;
  }

  // Tag mode: attributes up to ">" or "/>".
  void Tag() {
    // The reference stays valid because tag mode never pushes onto m_stack.
    Frame& f = m_stack.back();
    bool decl = f.element->nIsDeclaration != 0;
    Token t = m_tok.Next();
    switch (t.type) {
      case tText: {
        AddPending(f);
        size_t len = t.len;
        // A lone "?" inside a declaration is dropped and records no name.
        if (decl && !StripQuestion(len, S() + t.start)) return;
        // Only the position is kept; the name is decoded when its attribute is added.
        f.pendStart = t.start;
        f.pendLen = len;
        return;
      }
      case tEquals: {
        if (f.pendStart == SIZE_MAX) {
          m_error = eXMLErrorUnexpectedToken;
          return;
        }
        Token v = m_tok.Next();
        if (v.type == tError) {
          m_error = eXMLErrorNoMatchingQuote;
          return;
        }
        if (v.type != tText && v.type != tQuoted) {
          // End of text right after '=' ends the parse with success and the pending name is not
          // added.
          m_error = v.type == tEnd ? eXMLErrorNone : eXMLErrorUnexpectedToken;
          if (v.type == tEnd) Finish();
          return;
        }
        size_t len = v.len;
        // Strips the declaration's closing '?' from an unquoted value, as in `<?xml a=1?>` giving
        // 1.
        if (decl) StripQuestion(len, S() + v.start);
        wchar_t* name = DecodeN(S() + f.pendStart, f.pendLen, true);
        wchar_t* value;
        try {
          value = DecodeN(S() + v.start, len, true);
        } catch (...) {
          std::free(name);
          throw;
        }
        // Cleared before the add, because AddAttributeOwned frees both strings if it fails.
        f.pendStart = SIZE_MAX;
        AddAttributeOwned(f.element, name, value, ParserGrow(f.element));
        return;
      }
      // Also applies to declarations: whatever follows a declaration's '>' is parsed as its
      // content.
      case tTagEnd:
        AddPending(f);
        f.content = true;
        return;
      case tShortClose:
        AddPending(f);
        m_stack.pop_back();
        return;
      // End of text inside a tag adds any pending name and ends with success.
      case tEnd:
        AddPending(f);
        Finish();
        return;
      case tError:
        m_error = eXMLErrorNoMatchingQuote;
        return;
      default:
        m_error = eXMLErrorUnexpectedToken;
        return;
    }
  }

  // The run starts at the position before the white space of its first token, so leading white
  // space is kept. For "<a> x  y </a>" the text is " x  y".
  void EndRun(Frame& f, size_t end) {
    if (f.textStart == SIZE_MAX) return;
    size_t start = f.textStart;
    f.textStart = SIZE_MAX;
    while (end > start && IsSpace(S()[end - 1])) --end;
    if (end == start) return;
    // unquote is on, so a run that is exactly `"x"` with no leading space is stored as x.
    AddTextOwned(f.element, DecodeN(S() + start, end - start, true), ParserGrow(f.element));
  }

  void Finish() { m_stack.clear(); }

  // Content mode: text runs, child elements, clear sections, end tags.
  void Content() {
    // f is not used after the push below, which may move the vector's storage.
    Frame& f = m_stack.back();
    Token t = m_tok.Next();
    switch (t.type) {
      case tText:
      case tQuoted:
      case tEquals:
        // Text, quoted strings and '=' in content all extend one run; its end is fixed by the next
        // markup.
        if (f.textStart == SIZE_MAX) f.textStart = t.before;
        return;
      case tTagStart:
      case tDeclare: {
        EndRun(f, t.start);
        Token n = m_tok.Next();
        // The element name must follow '<' directly as a text token, so "<>" or "< =" fail.
        if (n.type != tText) {
          m_error = n.type == tError ? eXMLErrorNoMatchingQuote : eXMLErrorMissingTagName;
          return;
        }
        int decl = t.type == tDeclare ? 1 : 0;
        size_t len = n.len;
        if (decl) StripQuestion(len, S() + n.start);
        McbXMLElement* child =
            AddElementOwned(f.element, DecodeN(S() + n.start, len, true), decl, ParserGrow(f.element));
        // The child starts in tag mode to read its attributes.
        m_stack.push_back(Frame{child, false, SIZE_MAX, SIZE_MAX, 0});
        return;
      }
      case tClear: {
        EndRun(f, t.start);
        size_t from = t.start + t.len;
        // The close text is found with ASCII case ignored, starting right after the opener.
        size_t at = FindNoCase(S(), from, kClear[t.clear].close);
        if (at == SIZE_MAX) {
          // An unclosed section moves to the end of the text, where the error is reported.
          m_tok.SetPos(from + std::wcslen(S() + from));
          m_error = eXMLErrorUnmatchedEndTag;
          return;
        }
        AddClearOwned(f.element, t.clear, DecodeN(S() + from, at - from, false), ParserGrow(f.element));
        m_tok.SetPos(at + std::wcslen(kClear[t.clear].close));
        return;
      }
      // The end tag is "</", a name and ">", with white space allowed between them.
      case tCloseTag: {
        EndRun(f, t.start);
        Token n = m_tok.Next();
        if (n.type != tText) {
          m_error = n.type == tError ? eXMLErrorNoMatchingQuote : eXMLErrorMissingEndTagName;
          return;
        }
        Token close = m_tok.Next();
        if (close.type != tTagEnd) {
          m_error = close.type == tError ? eXMLErrorNoMatchingQuote : eXMLErrorMissingEndTagName;
          return;
        }
        CloseBy(S() + n.start, n.len);
        return;
      }
      case tEnd:
        EndRun(f, t.start);
        Finish();
        return;
      case tError:
        m_error = eXMLErrorNoMatchingQuote;
        return;
      default:  // ">" or "/>"
        m_error = eXMLErrorUnexpectedToken;
        return;
    }
  }

  // An end tag: closes the current element when the names agree (exactly,
  // over the element's name), otherwise closes it implicitly and lets the
  // enclosing elements match it ignoring case; the root cannot match.
  void CloseBy(const wchar_t* name, size_t len) {
    McbXMLElement* cur = m_stack.back().element;
    // A null-named element or the lone root frame skips the exact test.
    if (cur->lpszName && m_stack.size() > 1) {
      size_t own = std::wcslen(cur->lpszName);
      // The end tag name must begin with the element's name; for example an element "item" is
      // closed by "</item>" and also by "</items>".
      if (own <= len && std::wmemcmp(cur->lpszName, name, own) == 0) {
        m_stack.pop_back();
        return;
      }
    }
    if (m_stack.size() <= 1) {
      m_error = eXMLErrorUnmatchedEndTag;
      return;
    }
    // The current element is closed implicitly whether or not an outer one matches.
    m_stack.pop_back();
    while (m_stack.size() > 1) {
      McbXMLElement* e = m_stack.back().element;
      size_t own = e->lpszName ? std::wcslen(e->lpszName) : 0;
      m_stack.pop_back();
      // Each enclosing element is popped before its check, so the matching one is closed too. An
      // empty or null name matches any end tag.
      if (own <= len && EqualNoCaseN(e->lpszName ? e->lpszName : L"", name, own)) return;
    }
    m_error = eXMLErrorUnmatchedEndTag;
  }

  Tokenizer m_tok;
  McbXMLError m_error;
  std::vector<Frame> m_stack;
};

}  // namespace

// ------------------------------------------------------------------ API

const wchar_t* McbGetError(McbXMLError error) {
  // The returned strings are static and must not be freed; an unrecognised code gives "Unknown".
  switch (error) {
    case eXMLErrorNone: return L"No error";
    case eXMLErrorEmpty: return L"No XML data";
    case eXMLErrorFirstNotStartTag: return L"First token not start tag";
    case eXMLErrorMissingTagName: return L"Missing start tag name";
    case eXMLErrorMissingEndTagName: return L"Missing end tag name";
    case eXMLErrorNoMatchingQuote: return L"Unmatched quote";
    case eXMLErrorUnmatchedEndTag: return L"Unmatched end tag";
    case eXMLErrorUnexpectedToken: return L"Unexpected token found";
    case eXMLErrorInvalidTag: return L"Invalid tag found";
    case eXMLErrorNoElements: return L"No elements found";
    default: return L"Unknown";
  }
}

// The root has a null name; the writer emits only its contents.
McbXMLElement* McbCreateRoot() {
  McbXMLElement* e = static_cast<McbXMLElement*>(Alloc(sizeof(McbXMLElement)));
  InitElement(e, nullptr, nullptr, 0);
  return e;
}

// Frees everything below element but keeps element itself, reset to empty with its parent pointer
// kept. Each entry is removed by lowering nSize before it is handled, so each is freed once.
void McbDeleteElement(McbXMLElement* element) {
  if (!element) return;
  // Without recursion: walk down through the last child element, free the
  // leaves, climb back by the parent pointers.
  McbXMLElement* cur = element;
  for (;;) {
    if (cur->nSize > 0) {
      McbXMLNode n = cur->pEntries[--cur->nSize];
      switch (n.type) {
        case eNodeAttribute:
          std::free(n.node.pAttrib->lpszName);
          std::free(n.node.pAttrib->lpszValue);
          std::free(n.node.pAttrib);
          break;
        case eNodeText:
          std::free(n.node.pText->lpszValue);
          std::free(n.node.pText);
          break;
        case eNodeClear:
          std::free(n.node.pClear->lpszValue);
          std::free(n.node.pClear);
          break;
        case eNodeElement:
          // Points the child back at cur so the climb returns here whatever the child's stored
          // parent was.
          n.node.pElement->pParent = cur;
          cur = n.node.pElement;
          break;
        default:
          break;
      }
      continue;
    }
    std::free(cur->pEntries);
    std::free(cur->lpszName);
    McbXMLElement* up = cur->pParent;
    // Stops at the starting element instead of climbing above it or freeing it.
    if (cur == element) {
      InitElement(cur, up, nullptr, 0);
      break;
    }
    std::free(cur);
    cur = up;
  }
}

// root must come from McbCreateRoot or McbParseXML, since the structure itself is freed here.
void McbDeleteRoot(McbXMLElement* root) {
  if (!root) return;
  McbDeleteElement(root);
  std::free(root);
}

// Null or empty text yields an empty root and success. On success the caller owns the tree and
// releases it with McbDeleteRoot.
McbXMLElement* McbParseXML(const wchar_t* text, McbXMLResults* results) {
  if (results) {
    results->error = eXMLErrorNone;
    results->nLine = 0;
    results->nColumn = 0;
  }
  McbXMLElement* root = McbCreateRoot();
  const wchar_t* s = text ? text : L"";
  Parser parser(s);
  McbXMLError err;
  try {
    err = parser.Run(root);
  } catch (...) {
    McbDeleteRoot(root);
    throw;
  }
  if (err == eXMLErrorNone) return root;
  McbDeleteRoot(root);
  if (results) {
    results->error = err;
    size_t pos = parser.Pos();
    int line = 1;
    size_t lineStart = 0;
    for (size_t i = 0; i < pos && s[i]; ++i) {
      if (s[i] == L'\n') {
        ++line;
        lineStart = i + 1;
      }
    }
    results->nLine = line;
    // The column is 1-based and counted in wchar_t units, with a tab counting as one.
    results->nColumn = static_cast<int>(pos - lineStart) + 1;
  }
  return nullptr;
}

McbXMLElement* McbAddElement(McbXMLElement* parent, const wchar_t* name, int isDeclaration, int grow) {
  if (!parent) return nullptr;
  // The name is entity-decoded and loses one pair of surrounding double quotes; a null name stays
  // null.
  wchar_t* n = name ? DecodeN(name, std::wcslen(name), true) : nullptr;
  return AddElementOwned(parent, n, isDeclaration, grow);
}

McbXMLAttribute* McbAddAttribute(McbXMLElement* element, const wchar_t* name, const wchar_t* value, int grow,
                                 bool decode) {
  if (!element) return nullptr;
  wchar_t* n = nullptr;
  wchar_t* v = nullptr;
  // decode chooses DecodeN, with entities replaced and quotes stripped, over a plain copy.
  if (name) n = decode ? DecodeN(name, std::wcslen(name), true) : CopyN(name, std::wcslen(name));
  try {
    if (value) v = decode ? DecodeN(value, std::wcslen(value), true) : CopyN(value, std::wcslen(value));
  } catch (...) {
    std::free(n);
    throw;
  }
  return AddAttributeOwned(element, n, v, grow);
}

McbXMLText* McbAddText(McbXMLElement* element, const wchar_t* text, int grow, bool decode) {
  if (!element) return nullptr;
  wchar_t* v = nullptr;
  if (text) v = decode ? DecodeN(text, std::wcslen(text), true) : CopyN(text, std::wcslen(text));
  return AddTextOwned(element, v, grow);
}

McbXMLClear* McbAddCData(McbXMLElement* element, const wchar_t* text, int grow) {
  if (!element) return nullptr;
  wchar_t* v = text ? CopyN(text, std::wcslen(text)) : nullptr;
  // Index 0 is the CDATA entry of kClear; the text is copied unchanged.
  return AddClearOwned(element, 0, v, grow);
}

// Returns the first child element whose name begins with the len characters given.
static McbXMLElement* FindChild(McbXMLElement* e, const wchar_t* name, size_t len) {
  for (int i = 0; i < e->nSize; ++i) {
    const McbXMLNode& n = e->pEntries[i];
    if (n.type == eNodeElement && NameMatches(n.node.pElement->lpszName, name, len)) return n.node.pElement;
  }
  return nullptr;
}

// Empty segments are skipped, so "/a//b" walks like "a/b", and an empty path returns element
// itself.
static McbXMLElement* WalkPath(McbXMLElement* element, const wchar_t* path, bool create) {
  if (!element || !path) return nullptr;
  McbXMLElement* cur = element;
  const wchar_t* p = path;
  while (*p) {
    const wchar_t* slash = std::wcschr(p, L'/');
    size_t len = slash ? static_cast<size_t>(slash - p) : std::wcslen(p);
    if (len > 0) {
      McbXMLElement* next = FindChild(cur, p, len);
      if (!next) {
        if (!create) return nullptr;
        wchar_t* name = CopyN(p, len);
        // A created element's name is copied verbatim. Because matching is by prefix, creating
        // "ab" finds an existing "abc" instead of adding one.
        next = AddElementOwned(cur, name, 0, kGrowBy);
      }
      cur = next;
    }
    if (!slash) break;
    p = slash + 1;
  }
  return cur;
}

McbXMLElement* McbFindElement(McbXMLElement* element, const wchar_t* path) { return WalkPath(element, path, false); }
McbXMLElement* McbCreateElements(McbXMLElement* element, const wchar_t* path) {
  return WalkPath(element, path, true);
}

// Matching is by prefix, like element search, so "id" finds an attribute named "idx".
McbXMLAttribute* McbFindAttribute(McbXMLElement* element, const wchar_t* name) {
  if (!element || !name) return nullptr;
  size_t len = std::wcslen(name);
  for (int i = 0; i < element->nSize; ++i) {
    const McbXMLNode& n = element->pEntries[i];
    if (n.type == eNodeAttribute && NameMatches(n.node.pAttrib->lpszName, name, len)) return n.node.pAttrib;
  }
  return nullptr;
}

// *index is a cursor: start at 0 and pass it back each call. A negative value counts as 0, and it
// is left at nSize when no more elements remain.
McbXMLElement* McbEnumElements(McbXMLElement* element, int* index) {
  if (!element || !index) return nullptr;
  for (int i = *index < 0 ? 0 : *index; i < element->nSize; ++i) {
    if (element->pEntries[i].type == eNodeElement) {
      *index = i + 1;
      return element->pEntries[i].node.pElement;
    }
  }
  *index = element->nSize;
  return nullptr;
}

McbXMLAttribute* McbEnumAttributes(McbXMLElement* element, int* index) {
  if (!element || !index) return nullptr;
  for (int i = *index < 0 ? 0 : *index; i < element->nSize; ++i) {
    if (element->pEntries[i].type == eNodeAttribute) {
      *index = i + 1;
      return element->pEntries[i].node.pAttrib;
    }
  }
  *index = element->nSize;
  return nullptr;
}

// The returned pointer is into pEntries and goes stale when entries are added to element.
McbXMLNode* McbEnumNodes(McbXMLElement* element, int* index) {
  if (!element || !index) return nullptr;
  int i = *index < 0 ? 0 : *index;
  if (i >= element->nSize) return nullptr;
  *index = i + 1;
  return &element->pEntries[i];
}

// The caller frees the result; null input gives an empty string.
wchar_t* McbdupXml2TextFormat(const wchar_t* text, bool unquote) {
  const wchar_t* s = text ? text : L"";
  return DecodeN(s, std::wcslen(s), unquote);
}

wchar_t* McbStrdup(const wchar_t* text, int length) {
  if (!text) return nullptr;
  size_t n = std::wcslen(text);
  // A length of zero or less, or one beyond the string, copies the whole string.
  if (length > 0 && static_cast<size_t>(length) < n) n = static_cast<size_t>(length);
  return CopyN(text, n);
}

}  // namespace access
}  // namespace tessel
