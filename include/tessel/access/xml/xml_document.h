// The XML element tree: a document of CXmlElement nodes with attributes and
// one text value each, loaded from XML text (ANSI, UTF-8, UTF-16) or from the
// XMD binary form, and written back in the same forms.
//
// Names are matched ignoring the case of ASCII letters only. All strings of a
// tree live in its document's string store and stay valid until the document
// is cleared or the string is replaced.
#ifndef TESSEL_ACCESS_XML_XML_DOCUMENT_H
#define TESSEL_ACCESS_XML_XML_DOCUMENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessel/config.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace access {

class IDataReadStream;
class IDataWriteStream;
class IRandomReadStream;
class IRandomWriteStream;

// Node types of the tree (text is never stored as a node).
enum xml_node_type {
  node_null = 0,
  node_document = 1,
  node_element = 2,
  node_pcdata = 3,
  node_comment = 4,
  node_pi = 5,
  node_declaration = 6,
  node_doctype = 7
};

// Formats of LoadFile/SaveFile/LoadStream/SaveStream.
enum DocFormatEnum {
  DocFormatXml = 0,       // load: 8-bit text without BOM is ANSI; save: UTF-16LE with BOM
  DocFormatXmd = 1,       // XMD, wide strings
  DocFormatXmlUtf8 = 2,   // load: 8-bit text without BOM is UTF-8; save: UTF-8 with BOM
  DocFormatXmlAnsi = 3,   // save only: ANSI code page, no BOM (load fails)
  DocFormatXmdAnsi = 4    // XMD, ANSI strings
};

// The document's string store (pages of wide characters and node memory
// released together when the document is cleared); a library internal.
class CXmlStringStore;

class CXmlElement;
class CXmlAttribute;

// Room for the containers' arrays: taken from the store (released with it)
// or, without a store, from the heap. Throws CAtlException(E_OUTOFMEMORY).
TESSEL_API void* XmlArrayAlloc(CXmlStringStore* store, size_t bytes);
TESSEL_API void XmlArrayFree(CXmlStringStore* store, void* p, size_t bytes);

// An ordered array of owned items of one element. T is the owning element's
// type, E the item's; E provides CreateItem(T*) and DestroyItem(E*). The
// array lives in the owner's store (see XmlArrayAlloc).
template <class T, class E>
class CXmlContainer {
 public:
  explicit CXmlContainer(T* owner) : m_items(nullptr), m_count(0), m_capacity(0), m_owner(owner) {}
  virtual ~CXmlContainer() {
    RemoveAll();
    if (m_items) XmlArrayFree(Store(), m_items, m_capacity * sizeof(E*));
  }
  CXmlContainer(const CXmlContainer&) = delete;
  CXmlContainer& operator=(const CXmlContainer&) = delete;

  int GetCount() const { return static_cast<int>(m_count); }
  // An index outside the array throws CAtlException(E_INVALIDARG).
  E* GetAt(int index) const {
    Check(index, false);
    return m_items[index];
  }
  E* Add() { return InsertAt(GetCount()); }
  // Inserts a new item before index (index == count appends).
  E* InsertAt(int index) {
    Check(index, true);
    Grow(m_count + 1u);
    E* item = E::CreateItem(m_owner);
    for (uint32_t i = m_count; i > static_cast<uint32_t>(index); --i) m_items[i] = m_items[i - 1];
    m_items[index] = item;
    ++m_count;
    return item;
  }
  void RemoveAt(int index) {
    Check(index, false);
    E* item = m_items[index];
    for (uint32_t i = static_cast<uint32_t>(index) + 1; i < m_count; ++i) m_items[i - 1] = m_items[i];
    --m_count;
    E::DestroyItem(item);
  }
  // Destroys all items, last first.
  void RemoveAll() {
    while (m_count) {
      E* item = m_items[--m_count];
      E::DestroyItem(item);
    }
  }
  void reset() { RemoveAll(); }
  T* GetOwner() const { return m_owner; }
  // Room for n items, so that as many Add calls do not reallocate.
  void Reserve(size_t n) {
    if (n > m_capacity) Resize(n);
  }

 protected:
  // The tree builder and the element's own teardown place and drop items
  // made elsewhere.
  friend class CXmlElement;
  friend class XmlTextParser;
  // Appends an item made elsewhere (throws E_OUTOFMEMORY; no change then).
  void Append(E* item) {
    if (m_count == m_capacity) Grow(m_count + 1u);
    m_items[m_count++] = item;
  }
  // Appends where Reserve made room.
  void AppendReserved(E* item) { m_items[m_count++] = item; }
  void PopLast() { --m_count; }
  E* const* Items() const { return m_items; }
  // Forgets the items without destroying them (their memory goes with the store).
  void Forget() { m_count = 0; }

  void Check(int index, bool allowEnd) const {
    int count = GetCount();
    if (index < 0 || index > count || (!allowEnd && index == count)) AtlThrow(kE_INVALIDARG);
  }
  CXmlStringStore* Store() const { return m_owner ? m_owner->GetAllocator() : nullptr; }
  void Grow(size_t need) {
    if (need <= m_capacity) return;
    size_t cap = m_capacity ? static_cast<size_t>(m_capacity) * 2 : 1;
    Resize(cap < need ? need : cap);
  }
  void Resize(size_t cap) {
    if (cap > 0x3FFFFFFFu / sizeof(E*)) AtlThrow(kE_OUTOFMEMORY);
    E** items = static_cast<E**>(XmlArrayAlloc(Store(), cap * sizeof(E*)));
    for (uint32_t i = 0; i < m_count; ++i) items[i] = m_items[i];
    if (m_items) XmlArrayFree(Store(), m_items, m_capacity * sizeof(E*));
    m_items = items;
    m_capacity = static_cast<uint32_t>(cap);
  }

  E** m_items;
  uint32_t m_count;
  uint32_t m_capacity;
  T* m_owner;
};

class TESSEL_API CXmlElements : public CXmlContainer<CXmlElement, CXmlElement> {
 public:
  explicit CXmlElements(CXmlElement* owner);
  ~CXmlElements() override;
};

class TESSEL_API CXmlAttributes : public CXmlContainer<CXmlElement, CXmlAttribute> {
 public:
  explicit CXmlAttributes(CXmlElement* owner);
  ~CXmlAttributes() override;
};

class TESSEL_API CXmlAttribute {
 public:
  explicit CXmlAttribute(CXmlElement* owner);
  ~CXmlAttribute();
  CXmlAttribute(const CXmlAttribute&) = delete;
  CXmlAttribute& operator=(const CXmlAttribute&) = delete;

  static CXmlAttribute* CreateItem(CXmlElement* owner);
  static void DestroyItem(CXmlAttribute* item);

  // Never null.
  const wchar_t* GetAttrName() const;
  const wchar_t* GetStrValue() const;
  void SetAttrName(const wchar_t* name);
  void SetAttrValue(const wchar_t* value);
  void SetAttrValue(int value);     // "%d"
  void SetAttrValue(long value);    // "%d"
  void SetAttrValue(double value);  // "%f"
  // The leading decimal number of the value, 0 when there is none.
  int GetIntValue() const;
  long GetLngValue() const;
  double GetDblValue() const;
  void reset();
  CXmlElement* GetOwner() const { return m_owner; }

 protected:
  friend class CXmlElement;
  friend class XmlTextParser;
  wchar_t* m_name;
  wchar_t* m_value;
  CXmlElement* m_owner;
};

class TESSEL_API CXmlElement {
 public:
  // A child element (type element) in the parent's string store.
  explicit CXmlElement(CXmlElement* parent);
  CXmlElement(CXmlElement* parent, xml_node_type type, CXmlStringStore* store);
  virtual ~CXmlElement();
  CXmlElement(const CXmlElement&) = delete;
  CXmlElement& operator=(const CXmlElement&) = delete;

  static CXmlElement* CreateItem(CXmlElement* owner);
  static void DestroyItem(CXmlElement* item);

  // Never null (empty text for none).
  const wchar_t* GetElementName() const;
  const wchar_t* GetElementText() const;
  // Store a copy; an empty text stores none.
  void SetElementName(const wchar_t* name);
  void SetElementText(const wchar_t* text);

  xml_node_type GetType() const { return m_type; }
  void SetType(xml_node_type type) { m_type = type; }
  CXmlElement* GetParent() const { return m_parent; }
  CXmlStringStore* GetAllocator() const { return m_store; }

  int GetIsDeclaration() const { return m_type == node_declaration ? 1 : 0; }
  // On: type declaration and name "xml"; off: type element.
  void SetIsDeclaration(int on);
  int GetIsAddDoubleQuot() const { return m_addDoubleQuot; }
  void SetIsAddDoubleQuot(int on) { m_addDoubleQuot = on; }

  CXmlElements* GetChildElements(int create = 0);
  CXmlAttributes* GetAttributes(int create = 0);
  int GetChildElementCount() const;
  int GetAttributeCount() const;

  // First child / attribute with the name (ASCII case-insensitive); made and
  // appended when missing and create is non-zero, else null.
  CXmlElement* GetChildElementAt(const wchar_t* name, int create = 0);
  CXmlAttribute* GetAttributeAt(const wchar_t* name, int create = 0);
  int FindAttribute(const wchar_t* name, int& index) const;
  const wchar_t* GetAttrValue(const wchar_t* name, const wchar_t* defaultValue = L"") const;
  // Sets the first attribute of that name or appends one.
  void SetAttrValue(const wchar_t* name, const wchar_t* value);
  // Always appends.
  void AddAttrValue(const wchar_t* name, const wchar_t* value);

  // Resets this element and copies name, text, type, the quote flag,
  // attributes and the whole subtree of source into this element's store.
  void CopyFrom(CXmlElement* source);
  // Destroys children and attributes, frees name and text.
  void reset();
  // This element written as text, without indentation. Returns 1.
  int GetXmlString(CString& out, CString* unused = nullptr);

 protected:
  friend class CXmlDocument;
  friend class CXmlAttribute;
  friend class XmlTextParser;

  CString AddDoubleQuot(const wchar_t* text);
  CString DelDoubleQuot(const wchar_t* text);
  // XMD element records (this element and its subtree).
  int CreateXmdElement(IDataWriteStream* stream, unsigned long flags);
  int ParseXmdElement(IDataReadStream* stream);

  CXmlElements* m_childs;
  CXmlAttributes* m_attrs;
  wchar_t* m_text;
  wchar_t* m_name;
  CXmlElement* m_parent;
  CXmlStringStore* m_store;
  xml_node_type m_type;
  int m_addDoubleQuot;
};

// Byte sinks of the text writer.
class TESSEL_API xml_writer {
 public:
  virtual ~xml_writer();
  virtual void write(const void* data, size_t size) = 0;
};

// Writes to a platform file handle; a failed write throws
// tessel::Exception "文件写入失败".
class TESSEL_API xml_writer_file : public xml_writer {
 public:
  explicit xml_writer_file(void* file) : m_file(file) {}
  void write(const void* data, size_t size) override;

 private:
  void* m_file;
};

// Writes to a random write stream; a failed write throws
// tessel::Exception "内存写入失败".
class TESSEL_API xml_writer_buffer : public xml_writer {
 public:
  explicit xml_writer_buffer(IRandomWriteStream* stream) : m_stream(stream) {}
  void write(const void* data, size_t size) override;

 private:
  IRandomWriteStream* m_stream;
};

class TESSEL_API CXmlDocument {
 public:
  enum : uint32_t { kFormatIndent = 0x10000, kFormatRaw = 0x40000 };

  CXmlDocument();
  ~CXmlDocument();
  CXmlDocument(const CXmlDocument&) = delete;
  CXmlDocument& operator=(const CXmlDocument&) = delete;

  // Drops the tree and the string store.
  void Clear();
  CXmlElement* GetDocumentElement() { return m_document; }
  // The cached root; else the first element child of the document node; else
  // a new element "Document" appended to it.
  CXmlElement* GetElementRoot();

  int LoadFile(const wchar_t* path, DocFormatEnum format);
  int SaveFile(const wchar_t* path, DocFormatEnum format);
  int LoadStream(IRandomReadStream* stream, DocFormatEnum format);
  int SaveStream(IRandomWriteStream* stream, DocFormatEnum format);

  // Platform file handles; the handle stays open.
  int LoadXmlFile(void* file);
  int LoadXmlUtf8File(void* file);
  int SaveXmlFile(void* file);
  int SaveXmlUtf8File(void* file);
  int SaveXmlANSIFile(void* file);

  int LoadXmdFile(void* file);
  // flags bit 0: element strings in the ANSI code page instead of UTF-16.
  int SaveXmdFile(void* file, unsigned long flags);
  int LoadXmdFromStream(IDataReadStream* stream);
  int SaveXmdToStream(IDataWriteStream* stream, unsigned long flags);

  // Loads from UTF-16 text (declaration kept, processing instructions dropped).
  int SetXmlString(const wchar_t* xml);
  // The root element as text. Returns 1.
  int GetXmlString(CString& out, CString* unused = nullptr);

  const wchar_t* GetLastError() const { return m_lastError.c_str(); }
  void SetIsFormatSave(int on);
  int GetIsFormatSave() const { return (m_flags & kFormatIndent) ? 1 : 0; }

 private:
  friend struct XmlDocumentIo;  // the loaders and writers of the library

  CXmlStringStore* m_store;
  CXmlElement* m_document;
  CXmlElement* m_root;
  CString m_lastError;
  uint32_t m_flags;
};

}  // namespace access
}  // namespace tessel

#endif
