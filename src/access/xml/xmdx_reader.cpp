/*
 * Reads XMDX documents. The document reader checks the header in its constructor, then either uses
 * a memory stream's buffer in place or copies the node table and data area, and checks that every
 * table link points forward so that walks always end. Element readers come from a pool kept under
 * a lock: readElement finds a node's record in the data area and parses it, and freeElement
 * returns the reader to the pool. Parsing checks every length against the record and keeps
 * pointers into it, so the typed getters decode values without further bounds checks. close resets
 * every reader and drops the loaded memory, so pointers taken from readers end there.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "access/xml/xmdx_elements.h"
#include "access/xml/xmdx_internal.h"
#include "tessel/access/xml/xmdx.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"
#include "util/scoped_enter.h"

namespace tessel {
namespace access {

using namespace xmdx;

namespace {

// How far past the current record, in bytes, readElement starts prefetching.
const size_t kPrefetchAhead = 1024;

const wchar_t kReadElementFailed[] = L"Xmdx文件访问CXmdxDocumentReader-readElement读取对象失败";
const wchar_t kRecordOutside[] =
    L"Xmdx文件访问CXmdxDocumentReader-getElementBuffer读取文件失败，xmdx文件损坏。";

// The value bytes an attribute type needs; 0 for the variable-length types.
uint32_t FixedSize(uint8_t type) {
  // Lets ValueMatchesType require exactly these sizes, so a LONG value must hold 4 bytes and a
  // SHORT value 2.
  switch (type) {
    case XMDX_ATTR_DOUBLE: return 8;
    case XMDX_ATTR_LONG: return 4;
    case XMDX_ATTR_SHORT: return 2;
    case XMDX_ATTR_BYTE: return 1;
    default: return 0;
  }
}

// Checks a value's stored length against its type, so the getters can decode without bounds
// checks. For example, a TEXTW value of 6 bytes ending in two zero bytes passes and holds 2 units
// and the end mark; a BUFFER value of 10 bytes passes only when its 4-byte prefix holds 6.
bool ValueMatchesType(uint8_t type, const unsigned char* v, uint32_t n) {
  switch (type) {
    case XMDX_ATTR_DOUBLE:
    case XMDX_ATTR_LONG:
    case XMDX_ATTR_SHORT:
    case XMDX_ATTR_BYTE:
      return n == FixedSize(type);
    case XMDX_ATTR_TEXTA:
      // The final zero lets the text be returned as a C string straight from the record.
      return n >= 1 && v[n - 1] == 0;
    case XMDX_ATTR_TEXTW:
      // An even length with a zero unit at the end lets wideText take (length - 2) / 2 units.
      return n >= 2 && n % 2 == 0 && v[n - 1] == 0 && v[n - 2] == 0;
    case XMDX_ATTR_BUFFER:
      // The count prefix must match the bytes that follow, so getAttrBuffer can subtract 4 without
      // wrapping.
      return n >= 4 && DecodeFixed32(v) == n - 4;
    default:
      return true;  // unknown types are kept; the getters give their defaults
  }
}

// The attribute at index i read through convert as T; the default when it is
// of a type that does not convert.
template <typename T, typename V>
T ConvertedAttr(CXmdxElementReader* r, int i, V (*convert)(const XMDXATTR&, bool*),
                T defaultValue) {
  XMDXATTR a;
  r->fillAt(i, &a);
  bool found;
  V v = convert(a, &found);
  // found is false for types the converter does not handle, and then the caller's default is
  // returned.
  return found ? static_cast<T>(v) : defaultValue;
}

// Scoped hold on m_readersLock, which guards the reader list and the free list.
typedef ScopedEnter<CPoolLock> Hold;

}  // namespace

// ------------------------------------------------------------------ element reader

CXmdxElementReader::CXmdxElementReader(CXmdxDocumentReader* document)
    : m_document(document),
      m_free(false),
      m_node(nullptr),
      m_record(nullptr),
      m_recordLength(0),
      m_owned(nullptr),
      m_name(nullptr),
      m_value(nullptr),
      m_valueLength(0),
      m_directory(nullptr),
      m_attrData(nullptr),
      m_attrCount(0) {}

// reset frees the record copied by read.
CXmdxElementReader::~CXmdxElementReader() { reset(); }

// Only the copied record is freed. The m_wide buffers stay allocated for the next element, and
// m_free and m_document are left alone. Old m_attrs entries are hidden by the count of 0.
void CXmdxElementReader::reset() {
  if (m_owned) std::free(m_owned);
  m_owned = nullptr;
  m_node = nullptr;
  m_record = nullptr;
  m_recordLength = 0;
  m_name = nullptr;
  m_value = nullptr;
  m_valueLength = 0;
  m_directory = nullptr;
  m_attrData = nullptr;
  m_attrCount = 0;
}

// Record layout: a 16-bit name length that counts the zero byte, the name, a 16-bit value length,
// the value, then one directory entry per attribute, then the attribute data. Each entry holds the
// type at byte 0 and the name length, value length and data offset at bytes 1, 3 and 5. For
// example, the name "a" gives a length of 2 and 2 bytes, so with no value the directory starts at
// byte 6.
int CXmdxElementReader::parse(const unsigned char* rec, uint32_t length) {
  // Nothing of an earlier record survives a failed parse.
  m_attrCount = 0;
  // Cleared first, so a failed parse leaves an empty reader behind.
  m_record = nullptr;
  m_recordLength = 0;
  m_name = nullptr;
  m_value = nullptr;
  m_valueLength = 0;
  m_directory = nullptr;
  m_attrData = nullptr;
  if (!m_node || (!rec && length)) return 0;
  // Every length is checked against what is left of the record before use.
  uint64_t pos = 0;
  // The record must at least hold the name length field.
  if (length < 2) return 0;
  const uint32_t nameLength = DecodeFixed16(rec);
  pos = 2;
  // The name's last byte must be zero so m_name can be used as a C string; an earlier zero byte
  // inside the name is allowed.
  if (nameLength == 0 || pos + nameLength > length || rec[pos + nameLength - 1] != 0) return 0;
  const char* name = reinterpret_cast<const char*>(rec + pos);
  pos += nameLength;
  if (pos + 2 > length) return 0;
  const uint32_t valueLength = DecodeFixed16(rec + pos);
  pos += 2;
  if (pos + valueLength > length) return 0;
  // An empty value gives null, as getValue promises.
  const char* value = valueLength ? reinterpret_cast<const char*>(rec + pos) : nullptr;
  pos += valueLength;
  // The attribute count is taken from the node table, not from the record, so the node must be set
  // before parsing.
  const uint32_t count = m_node->attrCount;
  // The product is taken in 64 bits so a large count cannot wrap past the check.
  const uint64_t directorySize = static_cast<uint64_t>(count) * XMDX_ATTR_DIR_SIZE;
  if (pos + directorySize > length) return 0;
  const unsigned char* directory = rec + pos;
  pos += directorySize;
  const unsigned char* data = rec + pos;
  // Attribute offsets are counted from here, and each name and value must fit within the rest of
  // the record.
  const uint64_t dataLength = length - pos;
  // The fixed m_attrs array cannot hold more than this, and the check comes before the loop writes
  // into it.
  if (count > XMDX_MAX_ATTRS) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* d = directory + i * XMDX_ATTR_DIR_SIZE;
    const uint8_t type = d[0];
    // n counts the name's zero byte, v is the value length, and offset is measured from the start
    // of the data.
    const uint32_t n = DecodeFixed16(d + 1), v = DecodeFixed16(d + 3), offset = DecodeFixed16(d + 5);
    if (n == 0 || static_cast<uint64_t>(offset) + n + v > dataLength ||
        data[offset + n - 1] != 0 || !ValueMatchesType(type, data + offset + n, v)) {
      return 0;  // none of a damaged record's attributes is kept
    }
    AttrRef& a = m_attrs[i];
    a.name = reinterpret_cast<const char*>(data + offset);
    a.value = data + offset + n;
    // Stored without the zero byte.
    a.nameLength = static_cast<uint16_t>(n - 1);
    a.valueLength = static_cast<uint16_t>(v);
    a.type = type;
    // Kept beside the reference for findAttr's quick first-byte test.
    a.first = static_cast<char>(data[offset]);
    // Cleared on every parse, so a reused reader decodes its wide texts again.
    a.wideDone = false;
  }
  // The fields are set only after every attribute has passed its checks.
  m_record = rec;
  m_recordLength = length;
  m_name = name;
  m_value = value;
  m_valueLength = static_cast<uint16_t>(valueLength);
  m_directory = directory;
  m_attrData = data;
  m_attrCount = static_cast<int>(count);
  return 1;
}

XMDXNODE* CXmdxElementReader::getNode() { return m_node; }

IXmdxDocumentReader* CXmdxElementReader::getReader() { return m_document; }

// Never null: an empty reader gives empty text.
const char* CXmdxElementReader::getName() { return m_name ? m_name : ""; }

unsigned int CXmdxElementReader::getValueLength() { return m_valueLength; }

const char* CXmdxElementReader::getValue() { return m_value; }

int CXmdxElementReader::getAttrCount() { return m_attrCount; }

const char* CXmdxElementReader::getAttrName(int index) {
  if (index < 0 || index >= m_attrCount) return nullptr;
  return m_attrs[index].name;
}

int CXmdxElementReader::getAttrType(int index) {
  if (index < 0 || index >= m_attrCount) return 0;
  return m_attrs[index].type;
}

// Precondition: the index is in range and the attribute has type TEXTW. m_wide grows to the
// attribute count and never shrinks, and each entry's buffer is replaced only when it is too
// small. For example, a 6-byte value gives 2 units and needs room for 3 wchar_t.
const wchar_t* CXmdxElementReader::wideText(int index) {
  // resize value-initializes new entries, so they start with no buffer and a capacity of 0.
  if (m_wide.size() < static_cast<size_t>(m_attrCount)) m_wide.resize(m_attrCount);
  AttrRef& a = m_attrs[index];
  WideText& w = m_wide[index];
  if (!a.wideDone) {
    // Decoded into the kept string so its buffer is reused from element to
    // element; pairs are joined where wchar_t is 32 bits, and a lone
    // surrogate becomes U+FFFD there (as FromUtf16LE does).
    const size_t units = (a.valueLength - 2u) / 2u;
    if (w.capacity < units + 1) {
      w.text.reset(new wchar_t[units + 1]);
      w.capacity = units + 1;
    }
    wchar_t* out = w.text.get();
    size_t n = 0;
    for (size_t k = 0; k < units; ++k) {
      uint32_t c = DecodeFixed16(a.value + 2 * k);
      // Surrogates are joined only where wchar_t is 4 bytes; with a 2-byte wchar_t the units are
      // copied as they are.
      if (sizeof(wchar_t) == 4 && c >= 0xD800 && c < 0xE000) {
        // Past the last unit d is 0, so a high surrogate at the end becomes U+FFFD.
        const uint32_t d = k + 1 < units ? DecodeFixed16(a.value + 2 * (k + 1)) : 0;
        if (c < 0xDC00 && d >= 0xDC00 && d < 0xE000) {
          // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
          // ++k then skips the low unit.
          c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
          ++k;
        } else {
          c = 0xFFFD;
        }
      }
      out[n++] = static_cast<wchar_t>(c);
    }
    // n never exceeds units, so the end mark fits in the buffer.
    out[n] = 0;
    a.wideDone = true;
  }
  return w.text.get();
}

// The name is copied up to XMDX_MAX_NAME bytes and stops at its first zero byte, and it is always
// terminated, so attr->name needs room for XMDX_MAX_NAME + 1 bytes.
int CXmdxElementReader::getAttrValue(int index, XMDXATTR* attr) {
  if (!attr || index < 0 || index >= m_attrCount) return 0;
  const AttrRef& a = m_attrs[index];
  size_t n = 0;
  while (n < XMDX_MAX_NAME && a.name[n]) ++n;
  std::memcpy(attr->name, a.name, n);
  attr->name[n] = 0;
  fillValue(index, attr);
  return 1;
}

// The union is zeroed first, so bytes a smaller type leaves unused read as 0. Text pointers point
// into the record or into m_wide.
void CXmdxElementReader::fillValue(int index, XMDXATTR* attr) {
  const AttrRef& a = m_attrs[index];
  attr->type = a.type;
  std::memset(attr->value.raw, 0, sizeof attr->value.raw);
  switch (a.type) {
    case XMDX_ATTR_DOUBLE: attr->value.dblValue = DecodeDouble(a.value); break;
    case XMDX_ATTR_LONG: attr->value.lngValue = DecodeFixed32(a.value); break;
    case XMDX_ATTR_SHORT: attr->value.shtValue = DecodeFixed16(a.value); break;
    case XMDX_ATTR_BYTE: attr->value.bytValue = a.value[0]; break;
    case XMDX_ATTR_TEXTA: attr->value.textA = reinterpret_cast<const char*>(a.value); break;
    case XMDX_ATTR_TEXTW: attr->value.textW = wideText(index); break;
    // For type 7 the pointer is at the 4-byte count, not at the bytes after it.
    default: attr->value.data = a.value; break;  // type 7 and unknown types: the stored bytes
  }
}

// The first match wins; duplicate names can exist because the writer only appends.
int CXmdxElementReader::findAttr(const char* name) const {
  if (!name) return -1;
  // As strcmp, without a call per attribute: a stored name may hold a zero
  // byte before its end, and it always has one at its end, so the walk stops
  // inside it. The first bytes, kept beside the references, sort out most
  // attributes without touching the record.
  const char first = name[0];
  for (int i = 0; i < m_attrCount; ++i) {
    const AttrRef& a = m_attrs[i];
    if (a.first != first) continue;
    size_t k = 0;
    while (name[k] && a.name[k] == name[k]) ++k;
    if (name[k] == 0 && a.name[k] == 0) return i;
  }
  return -1;
}

int CXmdxElementReader::fillNamed(const char* name, XMDXATTR* attr) {
  const int i = findAttr(name);
  if (i < 0) return 0;
  fillValue(i, attr);
  return 1;
}

void CXmdxElementReader::fillAt(int index, XMDXATTR* attr) { fillValue(index, attr); }

// Only a TEXTA attribute is returned; other types give the default and are not converted.
const char* CXmdxElementReader::getAttrTextA(const char* name, const char* defaultValue) {
  int i = findAttr(name);
  if (i < 0 || m_attrs[i].type != XMDX_ATTR_TEXTA) return defaultValue;
  return reinterpret_cast<const char*>(m_attrs[i].value);
}

// Only a TEXTW attribute is returned, and it is decoded on first request.
const wchar_t* CXmdxElementReader::getAttrTextW(const char* name, const wchar_t* defaultValue) {
  int i = findAttr(name);
  if (i < 0 || m_attrs[i].type != XMDX_ATTR_TEXTW) return defaultValue;
  return wideText(i);
}

// The stored numbers are decoded here; texts go the long way through
// AttrNumber/AttrDouble, which give the same results for the numbers.
template <typename T>
T CXmdxElementReader::numberNamed(const char* name, T defaultValue) {
  const int i = findAttr(name);
  if (i < 0) return defaultValue;
  const AttrRef& a = m_attrs[i];
  switch (a.type) {
    case XMDX_ATTR_DOUBLE: return static_cast<T>(TruncateDouble(DecodeDouble(a.value)));
    case XMDX_ATTR_LONG: return static_cast<T>(DecodeFixed32(a.value));
    case XMDX_ATTR_SHORT: return static_cast<T>(DecodeFixed16(a.value));
    case XMDX_ATTR_BYTE: return static_cast<T>(a.value[0]);
    // Texts and other types go through AttrNumber; a type it does not handle gives the default.
    default: return ConvertedAttr(this, i, AttrNumber, defaultValue);
  }
}

// The numeric types are widened to double; a LONG is read as unsigned.
double CXmdxElementReader::getAttrDouble(const char* name, double defaultValue) {
  const int i = findAttr(name);
  if (i < 0) return defaultValue;
  const AttrRef& a = m_attrs[i];
  switch (a.type) {
    case XMDX_ATTR_DOUBLE: return DecodeDouble(a.value);
    case XMDX_ATTR_LONG: return DecodeFixed32(a.value);
    case XMDX_ATTR_SHORT: return DecodeFixed16(a.value);
    case XMDX_ATTR_BYTE: return a.value[0];
    default: return ConvertedAttr(this, i, AttrDouble, defaultValue);
  }
}

unsigned long CXmdxElementReader::getAttrLong(const char* name, unsigned long defaultValue) {
  return numberNamed(name, defaultValue);
}

unsigned short CXmdxElementReader::getAttrShort(const char* name, unsigned short defaultValue) {
  return numberNamed(name, defaultValue);
}

unsigned char CXmdxElementReader::getAttrByte(const char* name, unsigned char defaultValue) {
  return numberNamed(name, defaultValue);
}

unsigned char* CXmdxElementReader::getAttrBuffer(const char* name, int& length,
                                                 unsigned char* defaultValue) {
  int i = findAttr(name);
  if (i < 0 || m_attrs[i].type != XMDX_ATTR_BUFFER) {
    length = 0;
    return defaultValue;
  }
  // The value length minus the 4-byte prefix, which parse has already checked to equal the stored
  // count.
  length = static_cast<int>(m_attrs[i].valueLength - 4u);
  // The interface returns a non-const pointer; it points into the record held by this reader.
  return const_cast<unsigned char*>(m_attrs[i].value + 4);
}

// Reads node->length bytes from the stream's current position. m_node must already be set, and
// readElement sets it.
int CXmdxElementReader::read(IRandomReadStream* stream) {
  XMDXNODE* node = m_node;
  if (!stream || !node) return 0;
  const uint32_t length = node->length;
  const unsigned long position = stream->GetPosition();
  const unsigned long total = stream->GetLength();
  // Position and length are checked before any allocation, and the first test keeps the
  // subtraction from wrapping.
  if (position > total || length > total - position) return 0;
  // At least 1 byte is allocated, so a zero-length record still gets its own block; the block is
  // later released with std::free.
  unsigned char* copy = static_cast<unsigned char*>(CMemBaseAlloc::ExpMalloc(length ? length : 1));
  unsigned long got = 0;
  // A failed Read of a non-empty record counts as nothing read.
  if (!stream->Read(copy, length, got) && length) got = 0;
  if (got != length) {
    std::free(copy);
    return 0;
  }
  // Parse before the old copy goes: the old record may be the one read last.
  const int ok = parse(copy, length);
  // From here m_owned holds the new copy whether or not the parse succeeded.
  std::free(m_owned);
  m_owned = copy;
  if (ok) return 1;
  // A record that does not parse leaves an empty reader on the same node.
  std::free(m_owned);
  m_owned = nullptr;
  return 0;
}

// ------------------------------------------------------------------ document reader

CXmdxDocumentReader::CXmdxDocumentReader(IRandomReadStream* stream)
    : m_stream(stream), m_nodes(nullptr), m_data(nullptr), m_inPlace(false), m_pool(32) {
  // The header is zeroed so that nodeCount is 0 when there is no stream or loading stops early.
  std::memset(&m_header, 0, sizeof m_header);
  if (!stream) {
    CodeLog(L"Xmdx文件访问CXmdxDocumentReader构造函数逻辑错误");
    return;
  }
  // load can throw for a newer version or a damaged layout.
  load();
}

// Every reader the document ever created is deleted here, including readers still handed out.
CXmdxDocumentReader::~CXmdxDocumentReader() {
  release();
  for (CXmdxElementReader* r : m_readers) delete r;
}

// Pointers used in place point into the stream's own buffer, so only copied blocks are freed.
void CXmdxDocumentReader::release() {
  if (!m_inPlace) {
    std::free(m_nodes);
    std::free(m_data);
  }
  m_nodes = nullptr;
  m_data = nullptr;
  m_inPlace = false;
}

// Order: header, size checks, then in-place mapping or copies, then checkNodeTable. A stream that
// is not XMDX gives an empty reader without throwing, while a newer version or a damaged layout
// throws.
void CXmdxDocumentReader::load() {
  IRandomReadStream* s = m_stream;
  XMDXHEADER h;
  unsigned long got = 0;
  // Five bytes are compared, so the stored magic must include a zero byte after the four letters.
  if (!s->Read(&h, sizeof h, got) || got != sizeof h || std::memcmp(h.magic, "xmdx", 5) != 0) {
    // Not an XMDX document: an empty reader that finds nothing.
    m_stream = nullptr;
    m_lastError = L"不是XMDX文件。";
    return;
  }
  if (h.version > XMDX_VERSION) {
    m_stream = nullptr;
    m_lastError = Format(L"不支持高版本“%d”的文件。", static_cast<int>(h.version));
    throw Exception(m_lastError.c_str());
  }
  // 64-bit sums: 32-bit fields cannot wrap past the checks.
  const uint64_t streamLength = s->GetLength();
  const uint64_t nodes = h.nodeCount;
  // The header, node table and data area together must fit in the stream.
  bool damaged = static_cast<uint64_t>(h.dataLength) + XMDX_HEADER_SIZE + h.tableLength > streamLength;
  if (!damaged && nodes != 0) {
    // The table must hold exactly nodeCount entries, and the table and data must each end within
    // the stream.
    damaged = h.tableLength != nodes * XMDX_NODE_SIZE ||
              static_cast<uint64_t>(h.tableStart) + h.tableLength > streamLength ||
              static_cast<uint64_t>(h.dataStart) + h.dataLength > streamLength;
  }
  if (damaged) {
    m_stream = nullptr;
    m_lastError = kDamaged;
    throw Exception(kDamaged);
  }
  m_header = h;
  // With no nodes, m_nodes stays null, so getNode and readElement find nothing.
  if (nodes == 0) return;

  // A memory stream's buffer is used in place without copying, and the position is left past the
  // data area as the copy path leaves it.
  if (CMemoryDataReadStream* memory = dynamic_cast<CMemoryDataReadStream*>(s)) {
    unsigned char* base = static_cast<unsigned char*>(memory->getOriginalBuffer());
    m_inPlace = true;
    m_nodes = reinterpret_cast<XMDXNODE*>(base + h.tableStart);
    s->SetPosition(h.tableStart + h.tableLength);
    m_data = base + h.dataStart;
    s->SetPosition(h.dataStart + h.dataLength);
  } else {
    m_nodes = static_cast<XMDXNODE*>(CMemBaseAlloc::ExpMalloc(h.tableLength));
    bool ok = s->SetPosition(h.tableStart) != 0;
    got = 0;
    ok = ok && s->Read(m_nodes, h.tableLength, got) && got == h.tableLength;
    if (ok && h.dataLength) {
      m_data = static_cast<unsigned char*>(CMemBaseAlloc::ExpMalloc(h.dataLength));
      got = 0;
      ok = s->SetPosition(h.dataStart) && s->Read(m_data, h.dataLength, got) &&
           got == h.dataLength;
    }
    // On failure any partial copies are freed before the throw.
    if (!ok) {
      release();
      m_stream = nullptr;
      m_header.nodeCount = 0;
      m_lastError = kDamaged;
      throw Exception(kDamaged, L"读取节点表或数据区失败。");
    }
  }
  checkNodeTable();
}

// Node ids grow in creation order, and a node is always linked after its
// parent and its earlier siblings: so a sound table links only forward, and
// walking it always ends.
void CXmdxDocumentReader::checkNodeTable() {
  // Entry i must hold id i, a parent before it, a sibling after it, and children from first to
  // last after it. For example, node 3 with children 5 to 9 passes when 9 < count. The root's
  // parent is not checked.
  const unsigned int count = m_header.nodeCount;
  for (unsigned int i = 0; i < count; ++i) {
    const XMDXNODE& n = m_nodes[i];
    const unsigned int next = n.nextId, first = n.firstChildId, last = n.lastChildId;
    bool ok = n.nodeId == i && (i == 0 || n.parentId < i) &&
              (next == 0 || (next > i && next < count)) &&
              ((first == 0 && last == 0) || (first > i && first <= last && last < count));
    // On a bad link all loaded memory is released and the document is emptied before the throw.
    if (!ok) {
      release();
      m_stream = nullptr;
      m_header.nodeCount = 0;
      m_lastError = kDamaged;
      throw Exception(kDamaged, Format(L"节点表第%u项的链接无效。", i).c_str());
    }
  }
}

XMDXNODE* CXmdxDocumentReader::getNode(unsigned int id) {
  return m_nodes && id < m_header.nodeCount ? &m_nodes[id] : nullptr;
}

// An id of 0 means no link, since the root is never a child or a sibling.
XMDXNODE* CXmdxDocumentReader::link(unsigned int id) { return id ? getNode(id) : nullptr; }

XMDXNODE* CXmdxDocumentReader::rootNode() { return getNode(0); }

// node->start is a stream offset and is turned into an offset within the data area. For example,
// dataStart 1000, start 1200 and length 50 give offset 200, and 250 must not exceed dataLength.
int CXmdxDocumentReader::locate(const XMDXNODE* node, const unsigned char** record,
                                uint32_t* length) {
  const int64_t offset = static_cast<int64_t>(node->start) - static_cast<int64_t>(m_header.dataStart);
  if (!m_nodes || offset < 0 ||
      static_cast<uint64_t>(offset) + node->length > m_header.dataLength) {
    CodeLog(kRecordOutside);
    return 0;
  }
  *record = m_data ? m_data + offset : nullptr;
  *length = node->length;
  return 1;
}

IXmdxElementReader* CXmdxDocumentReader::readElement(XMDXNODE* node) {
  const unsigned char* record = nullptr;
  uint32_t length = 0;
  if (!node || !m_nodes) {
    CodeLog(kReadElementFailed);
    m_lastError = L"没有可读取的节点。";
    return nullptr;
  }
  if (!locate(node, &record, &length)) {
    CodeLog(kReadElementFailed);
    m_lastError = L"元素记录不在数据区内，xmdx文件损坏。";
    return nullptr;
  }
  // Records are mostly read in the order they were written: asking for the
  // bytes a few records on hides the memory latency a walk otherwise meets
  // at every record.
  if (record) {
    // Measured from the start of the data. For example, a record at 200 with length 100 prefetches
    // the lines at 1224 and 1288, stopping at the end of the data.
    const size_t ahead = static_cast<size_t>(record - m_data) + kPrefetchAhead;
    const size_t end = ahead + length;
    for (size_t at = ahead; at < end && at < m_header.dataLength; at += 64)
      __builtin_prefetch(m_data + at);
  }
  CXmdxElementReader* r = nullptr;
  {
    Hold lock(m_readersLock);
    if (!m_freeReaders.empty()) {
      r = m_freeReaders.back();
      m_freeReaders.pop_back();
      r->m_free = false;
    } else {
      // Room is reserved before the reader is made, so push_back cannot throw after new and lose
      // the reader.
      m_readers.reserve(m_readers.size() + 1);
      r = new CXmdxElementReader(this);
      m_readers.push_back(r);
    }
  }
  // Set before parsing, because parse takes the attribute count from the node.
  r->m_node = node;
  if (!r->parse(record, length)) {
    // A reader whose record fails to parse goes back to the pool.
    freeElement(r);
    CodeLog(kReadElementFailed);
    m_lastError = L"元素记录格式错误，xmdx文件损坏。";
    return nullptr;
  }
  return r;
}

// Readers of another document are ignored, and the m_free flag makes a second free a no-op, so a
// reader never sits twice in the free list.
void CXmdxDocumentReader::freeElement(IXmdxElementReader* element) {
  if (!element || element->getReader() != this) return;
  CXmdxElementReader* r = static_cast<CXmdxElementReader*>(element);
  Hold lock(m_readersLock);
  if (r->m_free) return;
  r->reset();
  m_freeReaders.push_back(r);
  r->m_free = true;
}

XMDXFIND* CXmdxDocumentReader::findFirstChild(XMDXNODE* parent, XMDXNODE** child) {
  if (child) *child = nullptr;
  if (!parent || !m_nodes) return nullptr;
  XMDXNODE* first = link(parent->firstChildId);
  if (!first) return nullptr;
  // The handle comes from m_pool and must be given back with closeFindHandle.
  XMDXFIND* find = static_cast<XMDXFIND*>(m_pool.Alloc(sizeof(XMDXFIND), 64, 1));
  if (!find) return nullptr;
  find->parent = parent;
  find->current = first->nodeId;
  if (child) *child = first;
  return find;
}

int CXmdxDocumentReader::findNextChild(XMDXFIND* find, XMDXNODE** child) {
  if (child) *child = nullptr;
  if (!find) return 0;
  XMDXNODE* current = link(find->current);
  if (!current) return 0;
  // Siblings only link forward (checked at load); the test also stops a
  // caller's own node records from looping.
  if (current->nextId <= find->current) return 0;
  XMDXNODE* next = link(current->nextId);
  if (!next) return 0;
  // The handle now names the sibling just returned, and the next call continues from it.
  find->current = next->nodeId;
  if (child) *child = next;
  return 1;
}

void CXmdxDocumentReader::closeFindHandle(XMDXFIND* find) {
  if (find) m_pool.Free(find, 0);
}

// Every reader is emptied but stays where it is: readers still handed out remain out until
// freeElement.
void CXmdxDocumentReader::close() {
  Hold lock(m_readersLock);
  for (CXmdxElementReader* r : m_readers) r->reset();
  release();
  m_stream = nullptr;
  m_header.nodeCount = 0;
}

CString CXmdxDocumentReader::getLastError() { return m_lastError; }

IAllocMemoryPool* CXmdxDocumentReader::getMemoryPool() { return &m_pool; }

}  // namespace access
}  // namespace tessel
