// Small owners and iterators over the XMDX element writers and readers, and
// the converter from XML element trees (and XMD files) to XMDX.
//
// The owning types hold one element writer or reader and hand it back to its
// document when they go out of scope. Copying one transfers what it holds:
// the source is left empty.
#ifndef TESSEL_ACCESS_XML_XMDX_CURSOR_H
#define TESSEL_ACCESS_XML_XMDX_CURSOR_H

#include <cstdint>

#include "tessel/access/xml/xmdx.h"
#include "tessel/config.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace access {

class CXmlDocument;
class CXmlElement;

// Owns one element writer. Submit (and the destructor) writes and frees it,
// except the document's root element, which the document writer's close
// writes.
class TESSEL_API CXmdxElmWriter {
 public:
  CXmdxElmWriter() : m_element(nullptr) {}
  explicit CXmdxElmWriter(IXmdxElementWriter* element) : m_element(element) {}
  CXmdxElmWriter(CXmdxElmWriter& other) : m_element(other.Detach()) {}
  CXmdxElmWriter(CXmdxElmWriter&& other) : m_element(other.Detach()) {}
  CXmdxElmWriter& operator=(CXmdxElmWriter& other);
  CXmdxElmWriter& operator=(CXmdxElmWriter&& other);
  // Never throws: a write failure thrown by the stream is already in the
  // code log and is dropped here.
  ~CXmdxElmWriter();

  // A child element of this one in the same document; empty when this one is
  // empty or the document refuses.
  CXmdxElmWriter NewElement(const char* name);
  void SetName(const char* name);
  // Empty text without an element.
  const char* GetName() const;
  // Stores the text with its zero byte as the value. False without an
  // element, for a null text, or when the text does not fit the 65535-byte
  // value.
  bool SetValue(const char* text);
  // The value as stored, empty without an element or value. A value stored
  // without a zero byte is not terminated: the element gives its length.
  const char* GetValue() const;

  bool AddTextAttr(const char* name, const wchar_t* value);
  bool AddTextAttr(const char* name, const char* value);
  bool AddDoubleAttr(const char* name, double value);
  // Stored as type long (32 bits).
  bool AddIntAttr(const char* name, long value);
  bool AddShortAttr(const char* name, unsigned short value);
  bool AddByteAttr(const char* name, unsigned char value);
  bool AddAttrBuffer(const char* name, unsigned char* data, int length);

  void Submit();
  IXmdxElementWriter* Get() const { return m_element; }
  IXmdxElementWriter* Detach() {
    IXmdxElementWriter* e = m_element;
    m_element = nullptr;
    return e;
  }

 private:
  IXmdxElementWriter* m_element;
};

// Owns one element reader; Submit (and the destructor) frees it.
class TESSEL_API CXmdxElmReader {
 public:
  CXmdxElmReader() : m_element(nullptr) {}
  explicit CXmdxElmReader(IXmdxElementReader* element) : m_element(element) {}
  CXmdxElmReader(CXmdxElmReader& other) : m_element(other.Detach()) {}
  CXmdxElmReader(CXmdxElmReader&& other) : m_element(other.Detach()) {}
  // The root node's element.
  explicit CXmdxElmReader(CXmdxDocumentReader& document);
  CXmdxElmReader& operator=(CXmdxElmReader& other);
  CXmdxElmReader& operator=(CXmdxElmReader&& other);
  ~CXmdxElmReader();

  bool IsNone() const { return m_element == nullptr; }
  // Empty text without an element.
  const char* GetName() const;
  // The value as stored, empty without an element or value. A value stored
  // without a zero byte is not terminated: the element gives its length.
  const char* GetValue() const;
  int GetAttrCount() const;
  const char* GetAttrName(int index) const;
  int GetAttrType(int index) const;
  // First attribute with exactly that name, -1 when none.
  int GetAttrIndex(const char* name) const;

  // By name: the element reader's conversions. By index: the same
  // conversions of that attribute. The default when there is none.
  unsigned char GetByteAttr(const char* name, unsigned char defaultValue = 0) const;
  unsigned char GetByteAttr(int index, unsigned char defaultValue = 0) const;
  unsigned short GetShortAttr(const char* name, unsigned short defaultValue = 0) const;
  unsigned short GetShortAttr(int index, unsigned short defaultValue = 0) const;
  // Type long read back as a signed 32-bit value.
  long GetIntAttr(const char* name, long defaultValue = 0) const;
  long GetIntAttr(int index, long defaultValue = 0) const;
  double GetDoubleAttr(const char* name, double defaultValue = 0.0) const;
  double GetDoubleAttr(int index, double defaultValue = 0.0) const;
  const char* GetTextAttrA(const char* name, const char* defaultValue = "") const;
  const char* GetTextAttrA(int index, const char* defaultValue = "") const;
  const wchar_t* GetTextAttrW(const char* name, const wchar_t* defaultValue = L"") const;
  const wchar_t* GetTextAttrW(int index, const wchar_t* defaultValue = L"") const;
  unsigned char* GetAttrBuffer(const char* name, int& length,
                               unsigned char* defaultValue = nullptr) const;
  unsigned char* GetAttrBuffer(int index, int& length, unsigned char* defaultValue = nullptr) const;
  // The attribute as wide text: type 1 as "%f", types 2 to 4 as "%u", type 5
  // from the ANSI code page, type 6 as it is; otherwise the default.
  CString GetTextAttr(const char* name, CString defaultValue = CString()) const;

  // The first child element whose name equals name exactly; empty when none.
  CXmdxElmReader FindChildElement(const char* name) const;

  void Submit();
  IXmdxElementReader* Get() const { return m_element; }
  IXmdxElementReader* Detach() {
    IXmdxElementReader* e = m_element;
    m_element = nullptr;
    return e;
  }

 private:
  bool Attr(int index, XMDXATTR* attr) const;

  IXmdxElementReader* m_element;
};

// Walks the children of one element: FindNext reads the next child (the first
// on the first call) into the cursor and returns false at the end.
class TESSEL_API CXmdxElmFind {
 public:
  explicit CXmdxElmFind(CXmdxElmReader& parent);
  ~CXmdxElmFind();
  CXmdxElmFind(const CXmdxElmFind&) = delete;
  CXmdxElmFind& operator=(const CXmdxElmFind&) = delete;

  // A child whose record cannot be read still counts: the cursor is then
  // empty (IsNone) for it.
  bool FindNext();
  CXmdxElmReader* operator->() { return &m_child; }
  CXmdxElmReader& Current() { return m_child; }
  // Children visited so far.
  int NextIndex() const { return m_index; }
  // Hands the current child's element reader to the caller, who frees it.
  IXmdxElementReader* DetachReader() { return m_child.Detach(); }

 private:
  IXmdxDocumentReader* m_reader;
  XMDXNODE* m_parent;
  XMDXFIND* m_find;
  bool m_started;
  int m_index;
  CXmdxElmReader m_child;
};

// Walks the child nodes of one node without reading their records.
class TESSEL_API CXmdxFindChildren {
 public:
  CXmdxFindChildren(IXmdxDocumentReader* reader, XMDXNODE* parent);
  explicit CXmdxFindChildren(IXmdxElementReader* parent);
  ~CXmdxFindChildren();
  CXmdxFindChildren(const CXmdxFindChildren&) = delete;
  CXmdxFindChildren& operator=(const CXmdxFindChildren&) = delete;

  // 1 and the next child (the first on the first call); 0 at the end.
  int findNext(XMDXNODE** child);
  // Children found so far: the index the next one will have.
  unsigned short nextIndex() const { return m_count; }

 private:
  IXmdxDocumentReader* m_reader;
  XMDXNODE* m_parent;
  XMDXFIND* m_find;
  bool m_started;
  uint16_t m_count;
};

// Owns one element writer; submit (and the destructor) writes and frees it
// through its document writer.
class TESSEL_API CXmdxAutoWriteElement {
 public:
  explicit CXmdxAutoWriteElement(IXmdxElementWriter* element) : m_element(element) {}
  CXmdxAutoWriteElement(CXmdxAutoWriteElement& other) : m_element(other.m_element) {
    other.m_element = nullptr;
  }
  CXmdxAutoWriteElement& operator=(CXmdxAutoWriteElement& other);
  ~CXmdxAutoWriteElement();

  IXmdxElementWriter* get() const { return m_element; }
  IXmdxElementWriter* operator->() const { return m_element; }
  void submit();

 private:
  IXmdxElementWriter* m_element;
};

// Reads a node's element when it is first asked for; submit (and the
// destructor) frees it.
class TESSEL_API CXmdxAutoReadElement {
 public:
  CXmdxAutoReadElement(IXmdxDocumentReader* reader, XMDXNODE* node)
      : m_reader(reader), m_node(node), m_element(nullptr) {}
  CXmdxAutoReadElement(CXmdxAutoReadElement& other);
  CXmdxAutoReadElement& operator=(CXmdxAutoReadElement& other);
  ~CXmdxAutoReadElement();

  // Null when the node's element cannot be read.
  IXmdxElementReader* get();
  IXmdxElementReader* operator->() { return get(); }
  void submit();

 private:
  IXmdxDocumentReader* m_reader;
  XMDXNODE* m_node;
  IXmdxElementReader* m_element;
};

// Conversion of XML element trees and XMD files to XMDX. Non-zero on success.
class TESSEL_API CXmdxHelper {
 public:
  // The element's name and text (ANSI), its attributes as wide texts (empty
  // values are left out) and, recursively, its children, each written and
  // freed once converted. Fails (0) when an element does not fit the format:
  // a text beyond the 65535-byte value, an attribute the writer refuses, too
  // many nodes.
  static int xmd2xmdx(CXmlElement* source, IXmdxElementWriter* target);
  // The document's root element into the writer's root element, then close().
  static int xmd2xmdx(CXmlDocument* source, IXmdxDocumentWriter* target);
  // Loads the XMD file, creates or truncates the XMDX file and converts.
  static int xmd2xmdx(const wchar_t* xmdPath, const wchar_t* xmdxPath);
};

}  // namespace access
}  // namespace tessel

#endif
