/*
 * Owning handles over element writers and readers taken from a document writer or reader, plus
 * iterators over a node's children. A writer handle submits its element when it is reassigned or
 * destroyed: writeElement, then freeElement. A reader handle only frees its element. Assignment
 * takes the other handle's element before releasing its own, so each element has one owner.
 * Attributes are read by name through the element's own getters, or by index through getAttrValue
 * and the conversions in AttrNumber and AttrDouble. Child iteration opens a find handle on the
 * first call and closes it in the destructor.
 */
#include "tessel/access/xml/xmdx_cursor.h"

#include <cstring>

#include "access/xml/xmdx_internal.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

using namespace xmdx;

namespace {

// Writes and frees a child element; the root stays for the document's close.
void SubmitWriter(IXmdxElementWriter* e) {
  if (!e) return;
  IXmdxDocumentWriter* doc = e->getWriter();
  // The document's root element is not written here; it is left for the document's close.
  if (!doc || doc->rootElement() == e) return;
  try {
    doc->writeElement(e);
  } catch (...) {
    doc->freeElement(e);
    throw;
  }
  doc->freeElement(e);
}

void SubmitReader(IXmdxElementReader* e) {
  if (!e) return;
  if (IXmdxDocumentReader* doc = e->getReader()) doc->freeElement(e);
}

// The stored bytes as they are (a value set through the element need not end
// with a zero byte; its length is the element's); empty when there are none.
const char* AsText(const char* value, unsigned int length) { return value && length ? value : ""; }

}  // namespace

// ------------------------------------------------------------------ CXmdxElmWriter

CXmdxElmWriter& CXmdxElmWriter::operator=(CXmdxElmWriter& other) {
  if (this != &other) {
    // The other handle is emptied before this one submits, so an element is never owned by both
    // handles while the submit runs.
    IXmdxElementWriter* e = other.Detach();
    Submit();
    m_element = e;
  }
  return *this;
}

// Forwards to the lvalue assignment, which already transfers ownership.
CXmdxElmWriter& CXmdxElmWriter::operator=(CXmdxElmWriter&& other) { return *this = other; }

CXmdxElmWriter::~CXmdxElmWriter() {
  // Submitting can throw from writeElement, so the destructor swallows the exception rather than
  // letting it leave.
  try {
    Submit();
  } catch (...) {
  }
}

void CXmdxElmWriter::Submit() { SubmitWriter(Detach()); }

CXmdxElmWriter CXmdxElmWriter::NewElement(const char* name) {
  if (!m_element) return CXmdxElmWriter();
  IXmdxDocumentWriter* doc = m_element->getWriter();
  return CXmdxElmWriter(doc ? doc->newElement(m_element, name) : nullptr);
}

void CXmdxElmWriter::SetName(const char* name) {
  if (m_element) m_element->setName(name);
}

const char* CXmdxElmWriter::GetName() const { return m_element ? m_element->getName() : ""; }

bool CXmdxElmWriter::SetValue(const char* text) {
  if (!m_element || !text) return false;
  // Counts the terminating zero: "abc" is stored with length 4, and texts whose length with
  // terminator exceeds XMDX_MAX_VALUE are refused.
  const size_t n = std::strlen(text) + 1;
  if (n > XMDX_MAX_VALUE) return false;
  m_element->setValue(text, static_cast<unsigned short>(n));
  return true;
}

const char* CXmdxElmWriter::GetValue() const {
  if (!m_element) return "";
  unsigned int length = 0;
  const char* v = m_element->getValue(&length);
  return AsText(v, length);
}

bool CXmdxElmWriter::AddTextAttr(const char* name, const wchar_t* value) {
  // The element's add calls report success with a positive result.
  return m_element && m_element->addAttrText(name, value) > 0;
}
bool CXmdxElmWriter::AddTextAttr(const char* name, const char* value) {
  return m_element && m_element->addAttrText(name, value) > 0;
}
bool CXmdxElmWriter::AddDoubleAttr(const char* name, double value) {
  return m_element && m_element->addAttrDouble(name, value) > 0;
}
bool CXmdxElmWriter::AddIntAttr(const char* name, long value) {
  // A negative value is stored by its bits as an unsigned long.
  return m_element && m_element->addAttrLong(name, static_cast<unsigned long>(value)) > 0;
}
bool CXmdxElmWriter::AddShortAttr(const char* name, unsigned short value) {
  return m_element && m_element->addAttrShort(name, value) > 0;
}
bool CXmdxElmWriter::AddByteAttr(const char* name, unsigned char value) {
  return m_element && m_element->addAttrByte(name, value) > 0;
}
bool CXmdxElmWriter::AddAttrBuffer(const char* name, unsigned char* data, int length) {
  return m_element && m_element->addAttrBuffer(name, data, length) > 0;
}

// ------------------------------------------------------------------ CXmdxElmReader

CXmdxElmReader::CXmdxElmReader(CXmdxDocumentReader& document) : m_element(nullptr) {
  // A document without a root node leaves this handle empty.
  if (XMDXNODE* root = document.rootNode()) m_element = document.readElement(root);
}

CXmdxElmReader& CXmdxElmReader::operator=(CXmdxElmReader& other) {
  if (this != &other) {
    IXmdxElementReader* e = other.Detach();
    Submit();
    m_element = e;
  }
  return *this;
}

CXmdxElmReader& CXmdxElmReader::operator=(CXmdxElmReader&& other) { return *this = other; }

CXmdxElmReader::~CXmdxElmReader() { Submit(); }

void CXmdxElmReader::Submit() { SubmitReader(Detach()); }

const char* CXmdxElmReader::GetName() const { return m_element ? m_element->getName() : ""; }

const char* CXmdxElmReader::GetValue() const {
  if (!m_element) return "";
  return AsText(m_element->getValue(), m_element->getValueLength());
}

int CXmdxElmReader::GetAttrCount() const { return m_element ? m_element->getAttrCount() : 0; }

const char* CXmdxElmReader::GetAttrName(int index) const {
  return m_element ? m_element->getAttrName(index) : nullptr;
}

int CXmdxElmReader::GetAttrType(int index) const {
  return m_element ? m_element->getAttrType(index) : 0;
}

int CXmdxElmReader::GetAttrIndex(const char* name) const {
  // The scan is linear and case-sensitive, and the first match wins; -1 means no such name or no
  // element.
  if (!m_element || !name) return -1;
  const int count = m_element->getAttrCount();
  for (int i = 0; i < count; ++i) {
    const char* n = m_element->getAttrName(i);
    if (n && std::strcmp(n, name) == 0) return i;
  }
  return -1;
}

bool CXmdxElmReader::Attr(int index, XMDXATTR* attr) const {
  return m_element && m_element->getAttrValue(index, attr) != 0;
}

unsigned char CXmdxElmReader::GetByteAttr(const char* name, unsigned char defaultValue) const {
  return m_element ? m_element->getAttrByte(name, defaultValue) : defaultValue;
}
unsigned char CXmdxElmReader::GetByteAttr(int index, unsigned char defaultValue) const {
  XMDXATTR a;
  bool found = false;
  // found stays false when the index gives no attribute, so the default is returned. A number is
  // cut to its low byte, so 300 reads as 44.
  uint32_t v = Attr(index, &a) ? AttrNumber(a, &found) : 0;
  return found ? static_cast<unsigned char>(v) : defaultValue;
}

unsigned short CXmdxElmReader::GetShortAttr(const char* name, unsigned short defaultValue) const {
  return m_element ? m_element->getAttrShort(name, defaultValue) : defaultValue;
}
unsigned short CXmdxElmReader::GetShortAttr(int index, unsigned short defaultValue) const {
  XMDXATTR a;
  bool found = false;
  uint32_t v = Attr(index, &a) ? AttrNumber(a, &found) : 0;
  return found ? static_cast<unsigned short>(v) : defaultValue;
}

long CXmdxElmReader::GetIntAttr(const char* name, long defaultValue) const {
  const int type = GetAttrType(GetAttrIndex(name));
  // Only types in the range from XMDX_ATTR_DOUBLE through XMDX_ATTR_TEXTW pass. The element's
  // value is then taken as signed 32-bit, so 0xFFFFFFFF reads as -1.
  if (type < XMDX_ATTR_DOUBLE || type > XMDX_ATTR_TEXTW) return defaultValue;
  return static_cast<long>(static_cast<int32_t>(m_element->getAttrLong(name, 0)));
}
long CXmdxElmReader::GetIntAttr(int index, long defaultValue) const {
  XMDXATTR a;
  bool found = false;
  uint32_t v = Attr(index, &a) ? AttrNumber(a, &found) : 0;
  return found ? static_cast<long>(static_cast<int32_t>(v)) : defaultValue;
}

double CXmdxElmReader::GetDoubleAttr(const char* name, double defaultValue) const {
  return m_element ? m_element->getAttrDouble(name, defaultValue) : defaultValue;
}
double CXmdxElmReader::GetDoubleAttr(int index, double defaultValue) const {
  XMDXATTR a;
  bool found = false;
  double v = Attr(index, &a) ? AttrDouble(a, &found) : 0.0;
  return found ? v : defaultValue;
}

const char* CXmdxElmReader::GetTextAttrA(const char* name, const char* defaultValue) const {
  return m_element ? m_element->getAttrTextA(name, defaultValue) : defaultValue;
}
const char* CXmdxElmReader::GetTextAttrA(int index, const char* defaultValue) const {
  XMDXATTR a;
  // Only 8-bit text is returned; other types give the default without any conversion.
  return Attr(index, &a) && a.type == XMDX_ATTR_TEXTA ? a.value.textA : defaultValue;
}

const wchar_t* CXmdxElmReader::GetTextAttrW(const char* name, const wchar_t* defaultValue) const {
  return m_element ? m_element->getAttrTextW(name, defaultValue) : defaultValue;
}
const wchar_t* CXmdxElmReader::GetTextAttrW(int index, const wchar_t* defaultValue) const {
  XMDXATTR a;
  return Attr(index, &a) && a.type == XMDX_ATTR_TEXTW ? a.value.textW : defaultValue;
}

unsigned char* CXmdxElmReader::GetAttrBuffer(const char* name, int& length,
                                             unsigned char* defaultValue) const {
  if (!m_element) {
    length = 0;
    return defaultValue;
  }
  return m_element->getAttrBuffer(name, length, defaultValue);
}
unsigned char* CXmdxElmReader::GetAttrBuffer(int index, int& length,
                                             unsigned char* defaultValue) const {
  XMDXATTR a;
  if (!Attr(index, &a) || a.type != XMDX_ATTR_BUFFER) {
    length = 0;
    return defaultValue;
  }
  // A buffer value holds a 4-byte length followed by the bytes, and the returned pointer starts
  // just past that length.
  length = static_cast<int>(DecodeFixed32(a.value.buffer));
  return const_cast<unsigned char*>(a.value.buffer + 4);
}

CString CXmdxElmReader::GetTextAttr(const char* name, CString defaultValue) const {
  XMDXATTR a;
  if (!Attr(GetAttrIndex(name), &a)) return defaultValue;
  switch (a.type) {
    // A double is formatted with six decimals, so 2.5 becomes "2.500000". Long, short and byte
    // values are formatted as unsigned.
    case XMDX_ATTR_DOUBLE: return Format(L"%f", a.value.dblValue);
    case XMDX_ATTR_LONG: return Format(L"%u", static_cast<unsigned int>(a.value.lngValue));
    case XMDX_ATTR_SHORT: return Format(L"%u", static_cast<unsigned int>(a.value.shtValue));
    case XMDX_ATTR_BYTE: return Format(L"%u", static_cast<unsigned int>(a.value.bytValue));
    case XMDX_ATTR_TEXTA: return AnsiToWide(a.value.textA, std::strlen(a.value.textA));
    case XMDX_ATTR_TEXTW: return a.value.textW;
    default: return defaultValue;
  }
}

CXmdxElmReader CXmdxElmReader::FindChildElement(const char* name) const {
  if (!m_element || !name) return CXmdxElmReader();
  IXmdxDocumentReader* doc = m_element->getReader();
  if (!doc) return CXmdxElmReader();
  CXmdxFindChildren children(doc, m_element->getNode());
  XMDXNODE* child = nullptr;
  // Each child is read into its own handle; a handle whose name does not match frees its element
  // when the loop turns.
  while (children.findNext(&child)) {
    CXmdxElmReader r(doc->readElement(child));
    if (!r.IsNone() && std::strcmp(r.GetName(), name) == 0) return r;
  }
  return CXmdxElmReader();
}

// ------------------------------------------------------------------ iterators

CXmdxElmFind::CXmdxElmFind(CXmdxElmReader& parent)
    : m_reader(parent.Get() ? parent.Get()->getReader() : nullptr),
      m_parent(parent.Get() ? parent.Get()->getNode() : nullptr),
      m_find(nullptr),
      m_started(false),
      m_index(0) {}

CXmdxElmFind::~CXmdxElmFind() {
  // The current child is freed before the find handle is closed.
  m_child.Submit();
  if (m_find && m_reader) m_reader->closeFindHandle(m_find);
}

bool CXmdxElmFind::FindNext() {
  // The previous child is freed first, so at most one child element is held at a time.
  m_child.Submit();
  if (!m_reader || !m_parent) return false;
  XMDXNODE* node = nullptr;
  // The first call opens the find handle. When that finds nothing, m_find can stay null and later
  // calls return false.
  if (!m_started) {
    m_started = true;
    m_find = m_reader->findFirstChild(m_parent, &node);
  } else if (m_find && !m_reader->findNextChild(m_find, &node)) {
    node = nullptr;
  }
  if (!node) return false;
  // m_index counts the children found so far.
  ++m_index;
  m_child = CXmdxElmReader(m_reader->readElement(node));
  return true;
}

CXmdxFindChildren::CXmdxFindChildren(IXmdxDocumentReader* reader, XMDXNODE* parent)
    : m_reader(reader), m_parent(parent), m_find(nullptr), m_started(false), m_count(0) {}

CXmdxFindChildren::CXmdxFindChildren(IXmdxElementReader* parent)
    : m_reader(parent ? parent->getReader() : nullptr),
      m_parent(parent ? parent->getNode() : nullptr),
      m_find(nullptr),
      m_started(false),
      m_count(0) {}

CXmdxFindChildren::~CXmdxFindChildren() {
  if (m_find && m_reader) m_reader->closeFindHandle(m_find);
}

int CXmdxFindChildren::findNext(XMDXNODE** child) {
  XMDXNODE* node = nullptr;
  if (m_reader && m_parent) {
    if (!m_started) {
      m_started = true;
      m_find = m_reader->findFirstChild(m_parent, &node);
    } else if (m_find && !m_reader->findNextChild(m_find, &node)) {
      node = nullptr;
    }
  }
  // At the end of the children, *child is set to null.
  if (child) *child = node;
  if (!node) return 0;
  ++m_count;
  return 1;
}

// ------------------------------------------------------------------ auto elements

CXmdxAutoWriteElement& CXmdxAutoWriteElement::operator=(CXmdxAutoWriteElement& other) {
  if (this != &other) {
    IXmdxElementWriter* e = other.m_element;
    // The other element is detached before this one submits, so it is not written twice.
    other.m_element = nullptr;
    submit();
    m_element = e;
  }
  return *this;
}

CXmdxAutoWriteElement::~CXmdxAutoWriteElement() {
  try {
    submit();
  } catch (...) {
  }
}

void CXmdxAutoWriteElement::submit() {
  IXmdxElementWriter* e = m_element;
  m_element = nullptr;
  // Unlike SubmitWriter, this also writes the root element when it holds it.
  if (!e) return;
  IXmdxDocumentWriter* doc = e->getWriter();
  if (!doc) return;
  try {
    doc->writeElement(e);
  } catch (...) {
    doc->freeElement(e);
    throw;
  }
  doc->freeElement(e);
}

// Ownership moves: the source keeps its reader but loses its node and element, so its get()
// returns null.
CXmdxAutoReadElement::CXmdxAutoReadElement(CXmdxAutoReadElement& other)
    : m_reader(other.m_reader), m_node(other.m_node), m_element(other.m_element) {
  other.m_element = nullptr;
  other.m_node = nullptr;
}

CXmdxAutoReadElement& CXmdxAutoReadElement::operator=(CXmdxAutoReadElement& other) {
  if (this != &other) {
    IXmdxElementReader* e = other.m_element;
    XMDXNODE* node = other.m_node;
    IXmdxDocumentReader* reader = other.m_reader;
    other.m_element = nullptr;
    other.m_node = nullptr;
    submit();
    m_reader = reader;
    m_node = node;
    m_element = e;
  }
  return *this;
}

CXmdxAutoReadElement::~CXmdxAutoReadElement() { submit(); }

IXmdxElementReader* CXmdxAutoReadElement::get() {
  // The element is read lazily. After submit the node remains, so a later get() reads the element
  // again.
  if (!m_element && m_reader && m_node) m_element = m_reader->readElement(m_node);
  return m_element;
}

void CXmdxAutoReadElement::submit() {
  IXmdxElementReader* e = m_element;
  m_element = nullptr;
  // Without a reader the element pointer is dropped without being freed.
  if (e && m_reader) m_reader->freeElement(e);
}

}  // namespace access
}  // namespace tessel
