// Internals shared by the XML model's sources: UTF-8 conversion for the
// tokeniser bridge and the chunked text output of the writer.
#ifndef TESSEL_SRC_ACCESS_XML_XML_INTERNAL_H
#define TESSEL_SRC_ACCESS_XML_XML_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tessel/access/xml/xml_document.h"

namespace tessel {
namespace access {

// The string store: pages of wide characters released together when the
// document is cleared.
class CXmlStringStore {
 public:
  CXmlStringStore();
  ~CXmlStringStore();
  CXmlStringStore(const CXmlStringStore&) = delete;
  CXmlStringStore& operator=(const CXmlStringStore&) = delete;

  // Room for chars wide characters (terminator included). Throws
  // CAtlException(E_OUTOFMEMORY) on exhaustion.
  wchar_t* Allocate(size_t chars);
  // A terminated copy of n characters; null for n == 0.
  wchar_t* Duplicate(const wchar_t* s, size_t n);
  // Stores a copy of s in slot (null for a null or empty s), reusing the old
  // string's room when the new text fits.
  void Assign(wchar_t*& slot, const wchar_t* s);
  void Assign(wchar_t*& slot, const wchar_t* s, size_t n);
  // Hands back the unused end of the last string allocated (room for had
  // characters, of which keep are used); no effect on any other string.
  void GiveBack(wchar_t* p, size_t had, size_t keep);
  // Room for a string that many nodes share (a repeated name or value):
  // taken from pages of their own, so that Assign, which rewrites a string
  // in place when the new text fits, never writes into it.
  wchar_t* AllocateShared(size_t chars);
  bool IsShared(const wchar_t* p) const;
  // Wide characters held in pages (diagnostics).
  size_t GetReserved() const { return m_reserved; }

  // Memory for the tree's nodes (elements, attributes, containers), taken
  // from pages and recycled by size; released with the store.
  void* AllocNode(size_t size);
  void FreeNode(void* p, size_t size);
  // Room for the containers' arrays: small ones from the node pages,
  // recycled by power-of-two classes; large ones from the heap, freed at once.
  void* AllocArray(size_t bytes);
  void FreeArray(void* p, size_t bytes);

 private:
  wchar_t* NewPage(size_t chars);
  void* TakeNode(size_t size);

  enum { kArrayClasses = 10 };

  struct FreeList {
    size_t size;
    void* head;
  };

  std::vector<wchar_t*> m_pages;
  wchar_t* m_cur;
  size_t m_left;
  size_t m_pageSize;
  size_t m_reserved;
  // Pages of shared strings as [begin, end) ranges, ordered by address.
  std::vector<std::pair<wchar_t*, wchar_t*> > m_sharedPages;
  wchar_t* m_sharedCur;
  size_t m_sharedLeft;
  std::vector<char*> m_nodePages;
  char* m_nodeCur;
  size_t m_nodeLeft;
  FreeList m_free[4];
  void* m_arrayFree[kArrayClasses];  // class k: blocks of at least 8 << k bytes
  std::vector<void*> m_bigArrays;     // each with its index in this list in front
};

// Encodings of XML text as loaded and saved.
enum XmlTextEncoding { kEncodingAnsi = 0, kEncodingUtf8 = 1, kEncodingUtf16 = 2 };

// Tree nodes live in their store's node pages; without a store they come
// from the heap. Constructors of the node classes do not throw.
template <class T, class... A>
T* NewNode(CXmlStringStore* store, A... args) {
  if (!store) {
    T* p = new (std::nothrow) T(args...);
    if (!p) AtlThrow(kE_OUTOFMEMORY);
    return p;
  }
  return new (store->AllocNode(sizeof(T))) T(args...);
}

template <class T>
void FreeNodeObject(T* p, CXmlStringStore* store) {
  if (!p) return;
  if (!store) {
    delete p;
    return;
  }
  p->~T();
  store->FreeNode(p, sizeof(T));
}

// Number of wide characters the UTF-8 text needs (lenient: a bad byte is one
// U+FFFD; code points beyond the BMP take two units where wchar_t is 16-bit).
size_t Utf8WideLength(const char* s, size_t n);
// Decodes into out (room for Utf8WideLength characters); returns the count.
size_t Utf8ToWide(const char* s, size_t n, wchar_t* out);
// A terminated copy of the UTF-8 text in the store (null for empty text).
wchar_t* StoreUtf8(CXmlStringStore* store, const char* s);
// Number of UTF-16 code units of UTF-8 text (for error columns).
size_t Utf8Utf16Units(const char* s, size_t n);
// Wide text to UTF-8 appended to out; lone surrogates are kept as three-byte
// sequences so that they come back as they were where wchar_t is 16-bit.
void AppendWideAsUtf8(std::string& out, const wchar_t* s, size_t n);
// UTF-16LE bytes to UTF-8 (an odd last byte is ignored).
void AppendUtf16LEAsUtf8(std::string& out, const unsigned char* s, size_t n);

// Status codes of parsing XML text (pugixml's numbering, which the error
// texts follow).
enum XmlParseStatus {
  kXmlOk = 0,
  kXmlOutOfMemory = 3,
  kXmlUnrecognizedTag = 5,
  kXmlBadPi = 6,
  kXmlBadComment = 7,
  kXmlBadCdata = 8,
  kXmlBadDoctype = 9,
  kXmlBadPcdata = 10,
  kXmlBadStartElement = 11,
  kXmlBadAttribute = 12,
  kXmlBadEndElement = 13,
  kXmlEndElementMismatch = 14,
  kXmlNoDocumentElement = 16
};

struct XmlParseResult {
  int status;     // XmlParseStatus
  size_t offset;  // byte offset of the error in the text
};

// Parses UTF-8 text (size bytes, writable; changed while parsing and
// restored before returning) with the tokeniser option bits and appends the
// tree to document, its strings in store. The tree may be partly built when
// the status is not kXmlOk.
XmlParseResult ParseXmlText(char* text, size_t size, unsigned options, CXmlElement* document,
                            CXmlStringStore* store);

// Empties top's child array, dropping every node below it without running
// their destructors: only the containers' arrays are freed. For a tree whose
// store is released next (the nodes and strings live in its pages), which
// makes dropping a large document cheap.
void DropXmlTree(CXmlElement* top);

// Writes an element (and its subtree) as text into a wide string.
void WriteElementText(CXmlElement* e, CString& out, bool indent);

// Buffered text output: collects up to 1706 wide characters, then hands them
// to the writer in the target encoding (or appends them to a wide string).
class XmlOutput {
 public:
  enum { kChunk = 1706 };
  XmlOutput(xml_writer* writer, XmlTextEncoding encoding);
  explicit XmlOutput(CString* target);
  ~XmlOutput();

  void Put(wchar_t c) {
    if (m_used == kChunk) Flush(false);
    m_buf[m_used++] = c;
  }
  void Put(const wchar_t* s) {
    while (*s) Put(*s++);
  }
  void Put(const wchar_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(s[i]);
  }
  void Flush(bool final);

 private:
  xml_writer* m_writer;
  CString* m_target;
  XmlTextEncoding m_encoding;
  wchar_t m_buf[kChunk];
  size_t m_used;
  std::string m_bytes;
};

// Writes a node as text: document, element, comment, processing
// instruction, declaration and document type, with the given format flags.
void WriteXmlNode(XmlOutput& out, CXmlElement* node, uint32_t flags);

}  // namespace access
}  // namespace tessel

#endif
