/*
 * Builds an XMDX binary document on a random-write stream. The document writer first writes a
 * placeholder header, then hands out pooled element writers, each bound to a node in a
 * block-allocated node table. A node is linked under its parent as it is created. Each element
 * collects a name, an optional value and typed attributes, then serializes them as one record.
 * close writes the root record and the node table, then rewrites the header with the final counts
 * and offsets. If any write fails, close throws.
 */
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "access/xml/xmdx_elements.h"
#include "access/xml/xmdx_internal.h"
#include "tessel/access/xml/xmdx.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

using namespace xmdx;

namespace {

// Marks a writer bound to no node; getNode returns null for it, so write and writeElement refuse
// such a writer.
const uint32_t kNoNode = 0xFFFFFFFFu;

// Count hint for the pool: many small values share a block, large ones do not.
unsigned int CountHint(uint32_t size) { return size < 10000 ? 512 : 10; }

// Name bytes kept: at most 259, cut where longer.
size_t NameLength(const char* name) {
  // Stops at the first zero or at XMDX_MAX_NAME, so the caller's bytes are never read past that
  // bound.
  size_t n = 0;
  while (n < XMDX_MAX_NAME && name[n]) ++n;
  return n;
}

}  // namespace

// ------------------------------------------------------------------ element writer

CXmdxElementWriter::CXmdxElementWriter(CXmdxDocumentWriter* document)
    : m_document(document),
      m_free(false),
      m_nodeId(kNoNode),
      m_value(nullptr),
      m_valueLength(0),
      m_nameLength(1),
      m_attrCount(0),
      m_attrDataLength(0) {
  // An empty name still counts its terminator, so a stored name length is 1, never 0.
  m_name[0] = 0;
}

CXmdxElementWriter::~CXmdxElementWriter() { releaseMemory(); }

void CXmdxElementWriter::reset() {
  m_attrCount = 0;
  m_attrDataLength = 0;
  // The value goes back to the pool, but m_attrData keeps its capacity so a recycled writer can
  // reuse it; only releaseMemory gives that capacity up.
  if (m_value) m_document->m_pool.Free(m_value, 0);
  m_value = nullptr;
  m_valueLength = 0;
  m_name[0] = 0;
  m_nameLength = 1;
  m_nodeId = kNoNode;
}

void CXmdxElementWriter::releaseMemory() {
  reset();
  std::vector<unsigned char>().swap(m_attrData);
}

XMDXNODE* CXmdxElementWriter::getNode() { return m_document->getNode(m_nodeId); }

IXmdxDocumentWriter* CXmdxElementWriter::getWriter() { return m_document; }

const char* CXmdxElementWriter::getName() { return m_name; }

// A null name gives an empty name. The length includes the terminator, so "item" gives
// m_nameLength 5.
void CXmdxElementWriter::setName(const char* name) {
  size_t n = name ? NameLength(name) : 0;
  if (n) std::memcpy(m_name, name, n);
  m_name[n] = 0;
  m_nameLength = static_cast<uint16_t>(n + 1);
}

const char* CXmdxElementWriter::getValue(unsigned int* length) {
  if (length) *length = m_valueLength;
  return m_value;
}

// A null or empty value leaves the previous one in place. The copy is made before the old value is
// freed, so a failed allocation also keeps the old value.
void CXmdxElementWriter::setValue(const char* data, unsigned short length) {
  if (!data || length == 0) return;
  char* copy = static_cast<char*>(m_document->m_pool.Alloc(length, CountHint(length), 1));
  if (!copy) return;
  std::memcpy(copy, data, length);
  if (m_value) m_document->m_pool.Free(m_value, 0);
  m_value = copy;
  m_valueLength = length;
}

// Copies the name and its terminator to the end of the attribute data and returns where the value
// must go. Nothing is counted until commitAttr, so an uncommitted attribute is overwritten by the
// next beginAttr.
unsigned char* CXmdxElementWriter::beginAttr(const char* name, size_t maxValue, size_t* nameLength) {
  if (!name || !*name || m_attrCount >= static_cast<int>(XMDX_MAX_ATTRS)) return nullptr;
  // Each attribute's offset from the start of the attribute data is 16 bits.
  if (m_attrDataLength > 0xFFFFu) return nullptr;
  // Room for the longest name: it is measured while it is copied.
  const size_t need = m_attrDataLength + XMDX_MAX_NAME + 1 + maxValue;
  // Growth at least doubles, with a floor of 1024. An empty buffer needing 300 bytes becomes 1024
  // bytes.
  if (m_attrData.size() < need) {
    try {
      m_attrData.resize(std::max<size_t>(need, std::max<size_t>(1024, m_attrData.size() * 2)));
    } catch (...) {  // std::bad_alloc or the library's out-of-memory exception
      return nullptr;
    }
  }
  unsigned char* p = m_attrData.data() + m_attrDataLength;
  size_t n = 0;
  for (; n < XMDX_MAX_NAME; ++n) {
    const char c = name[n];  // a caller's name never lies in the writer's buffer
    if (!c) break;
    p[n] = static_cast<unsigned char>(c);
  }
  p[n] = 0;
  *nameLength = n;
  return p + n + 1;
}

int CXmdxElementWriter::commitAttr(uint8_t type, size_t nameLength, size_t valueLength) {
  // The value length field is 16 bits.
  if (valueLength > XMDX_MAX_VALUE) return 0;
  // Index m_attrCount is below XMDX_MAX_ATTRS here, because beginAttr refused the attribute
  // otherwise. The stored name length includes its terminator.
  m_attrType[m_attrCount] = type;
  m_attrNameLength[m_attrCount] = static_cast<uint16_t>(nameLength + 1);
  m_attrValueLength[m_attrCount] = static_cast<uint16_t>(valueLength);
  ++m_attrCount;
  m_attrDataLength += static_cast<uint32_t>(nameLength + 1 + valueLength);
  return 1;
}

int CXmdxElementWriter::appendAttr(const char* name, uint8_t type, const void* value,
                                   uint32_t length) {
  // Checked before beginAttr so that an oversized value neither grows the buffer nor copies the
  // name.
  if (length > XMDX_MAX_VALUE) return 0;
  size_t n = 0;
  unsigned char* v = beginAttr(name, length, &n);
  if (!v) return 0;
  std::memcpy(v, value, length);
  return commitAttr(type, n, length);
}

// Reserves four bytes per character, because any character may become a surrogate pair. If pairs
// push the encoded size past XMDX_MAX_VALUE, commitAttr refuses the attribute.
int CXmdxElementWriter::addAttrText(const char* name, const wchar_t* text) {
  if (!text || !*text) return 0;
  const size_t n = std::wcslen(text);
  // Every character takes at least two bytes, and the zero unit two more.
  if (n * 2 + 2 > XMDX_MAX_VALUE) return 0;
  size_t nameLength = 0;
  unsigned char* out = beginAttr(name, n * 4 + 2, &nameLength);
  if (!out) return 0;
  // Encoded in place as AppendUtf16LE does: pairs beyond the BMP, U+FFFD
  // beyond U+10FFFF.
  size_t used = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    // With a 2-byte wchar_t, each unit stays below 0x10000, so surrogates already in the text are
    // copied as single units.
    if (sizeof(wchar_t) == 2) c &= 0xFFFF;
    if (c > 0x10FFFF) c = 0xFFFD;
    // Example: U+1F600 minus 0x10000 is 0xF600. 0xD800 + (0xF600 >> 10) gives 0xD83D, and 0xDC00 +
    // (0xF600 & 0x3FF) gives 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      EncodeFixed16(out + used, 0xD800 + (c >> 10));
      EncodeFixed16(out + used + 2, 0xDC00 + (c & 0x3FF));
      used += 4;
    } else {
      EncodeFixed16(out + used, c);
      used += 2;
    }
  }
  EncodeFixed16(out + used, 0);
  return commitAttr(XMDX_ATTR_TEXTW, nameLength, used + 2);
}

int CXmdxElementWriter::addAttrText(const char* name, const char* text) {
  if (!text) text = "";
  // The stored value includes the terminator, so a null text is kept as one zero byte.
  size_t n = std::strlen(text) + 1;
  if (n > XMDX_MAX_VALUE) return 0;
  return appendAttr(name, XMDX_ATTR_TEXTA, text, static_cast<uint32_t>(n));
}

int CXmdxElementWriter::addAttrDouble(const char* name, double value) {
  unsigned char b[8];
  EncodeDouble(b, value);
  return appendAttr(name, XMDX_ATTR_DOUBLE, b, 8);
}

int CXmdxElementWriter::addAttrLong(const char* name, unsigned long value) {
  unsigned char b[4];
  EncodeFixed32(b, static_cast<uint32_t>(value));
  return appendAttr(name, XMDX_ATTR_LONG, b, 4);
}

int CXmdxElementWriter::addAttrShort(const char* name, unsigned short value) {
  unsigned char b[2];
  EncodeFixed16(b, value);
  return appendAttr(name, XMDX_ATTR_SHORT, b, 2);
}

int CXmdxElementWriter::addAttrByte(const char* name, unsigned char value) {
  return appendAttr(name, XMDX_ATTR_BYTE, &value, 1);
}

int CXmdxElementWriter::addAttrBuffer(const char* name, unsigned char* data, int length) {
  // The value is a 4-byte length followed by the data. The limit is four below XMDX_MAX_VALUE so
  // that the whole value fits the 16-bit field.
  if (!data || length <= 0 || static_cast<uint32_t>(length) > XMDX_MAX_VALUE - 4) return 0;
  size_t n = 0;
  unsigned char* v = beginAttr(name, 4 + static_cast<size_t>(length), &n);
  if (!v) return 0;
  EncodeFixed32(v, static_cast<uint32_t>(length));
  std::memcpy(v + 4, data, static_cast<size_t>(length));
  return commitAttr(XMDX_ATTR_BUFFER, n, 4 + static_cast<size_t>(length));
}

// The record holds: the name length and the name with its terminator, the value length and the
// value, then one directory entry per attribute, then the attribute data.
unsigned int CXmdxElementWriter::write(IRandomWriteStream* stream) {
  XMDXNODE* node = getNode();
  if (!stream || !node) return 0;
  const uint32_t directory = static_cast<uint32_t>(m_attrCount) * XMDX_ATTR_DIR_SIZE;
  // For example, name "item" (5 bytes), a 3-byte value, two attributes and 20 data bytes give
  // 2+5+2+3+2·XMDX_ATTR_DIR_SIZE+20.
  const uint32_t total = 2u + m_nameLength + 2u + m_valueLength + directory + m_attrDataLength;
  // A single buffer on the document serves every record and only grows, so it ends up the size of
  // the largest record.
  std::vector<unsigned char>& rec = m_document->m_record;
  if (rec.size() < total) rec.resize(total);
  unsigned char* p = rec.data();
  EncodeFixed16(p, m_nameLength);
  std::memcpy(p + 2, m_name, m_nameLength);
  p += 2 + m_nameLength;
  EncodeFixed16(p, m_valueLength);
  p += 2;
  if (m_valueLength) std::memcpy(p, m_value, m_valueLength);
  p += m_valueLength;
  uint32_t offset = 0;
  for (int i = 0; i < m_attrCount; ++i) {
    const uint16_t nameLength = m_attrNameLength[i];
    const uint16_t valueLength = m_attrValueLength[i];
    p[0] = m_attrType[i];
    EncodeFixed16(p + 1, nameLength);
    EncodeFixed16(p + 3, valueLength);
    // Offsets are relative to the start of the attribute data. Each one is the running sum of the
    // earlier names (with terminators) and values.
    EncodeFixed16(p + 5, offset);
    p += XMDX_ATTR_DIR_SIZE;
    offset += nameLength + valueLength;
  }
  if (m_attrDataLength) std::memcpy(p, m_attrData.data(), m_attrDataLength);
  // The position is taken before writing, so node->start is the record's offset in the stream.
  const unsigned long start = stream->GetPosition();
  if (!stream->Write(rec.data(), total)) return 0;
  node->start = static_cast<uint32_t>(start);
  node->length = total;
  node->attrCount = static_cast<uint8_t>(m_attrCount);
  return total;
}

// ------------------------------------------------------------------ document writer

CXmdxDocumentWriter::CXmdxDocumentWriter(IRandomWriteStream* stream)
    : m_stream(stream), m_headerPosition(0), m_nodeCount(0), m_root(nullptr), m_pool(32) {
  // The header is zeroed and the magic is copied with its terminator.
  std::memset(&m_header, 0, sizeof m_header);
  std::memcpy(m_header.magic, "xmdx", 5);
  m_header.version = XMDX_VERSION;
  if (!stream) {
    CodeLog(L"Xmdx文件访问CXmdxDocumentWriter构造函数逻辑错误");
    return;
  }
  // This header is a placeholder. close seeks back to m_headerPosition and rewrites it with the
  // counts and offsets.
  m_headerPosition = stream->GetPosition();
  if (!stream->Write(&m_header, sizeof m_header)) m_lastError = L"写入XMDX文件头失败。";
  m_header.dataStart = static_cast<uint32_t>(stream->GetPosition());
  // The root always takes node 0. That is why firstChildId 0 can mean "no child": node 0 is never
  // anyone's child.
  m_root = takeWriter();
  XMDXNODE* node = allocNode();
  m_root->m_nodeId = node->nodeId;
  m_root->setName("xmdx");
}

CXmdxDocumentWriter::~CXmdxDocumentWriter() {
  for (CXmdxElementWriter* w : m_writers) delete w;
  for (XMDXNODE* block : m_nodeBlocks) delete[] block;
}

XMDXNODE* CXmdxDocumentWriter::allocNode() {
  const unsigned int id = m_nodeCount;
  const size_t block = id / kBlockNodes;
  if (block == m_nodeBlocks.size()) {
    // The reserve happens before new[], so push_back cannot throw after the block exists and the
    // block cannot leak.
    m_nodeBlocks.reserve(block + 1);
    m_nodeBlocks.push_back(new XMDXNODE[kBlockNodes]());
  }
  XMDXNODE* node = &m_nodeBlocks[block][id % kBlockNodes];
  std::memset(node, 0, sizeof *node);
  node->nodeId = static_cast<uint16_t>(id);
  ++m_nodeCount;
  return node;
}

XMDXNODE* CXmdxDocumentWriter::getNode(unsigned int id) {
  // After releaseAll, the blocks are cleared and the count is 0, so every id then yields null.
  if (id >= m_nodeCount || id / kBlockNodes >= m_nodeBlocks.size()) return nullptr;
  return &m_nodeBlocks[id / kBlockNodes][id % kBlockNodes];
}

CXmdxElementWriter* CXmdxDocumentWriter::takeWriter() {
  // Freed writers are reused last-in first-out before any new one is created.
  if (!m_freeWriters.empty()) {
    CXmdxElementWriter* w = m_freeWriters.back();
    m_freeWriters.pop_back();
    w->m_free = false;
    return w;
  }
  // This reserve comes first for the same reason as in allocNode: once the writer is allocated,
  // push_back cannot throw.
  m_writers.reserve(m_writers.size() + 1);
  CXmdxElementWriter* w = new CXmdxElementWriter(this);
  m_writers.push_back(w);
  return w;
}

void CXmdxDocumentWriter::fail(const wchar_t* log, const CString& lastError) {
  CodeLog(log);
  m_lastError = lastError;
}

IXmdxElementWriter* CXmdxDocumentWriter::rootElement() { return m_root; }

IXmdxElementWriter* CXmdxDocumentWriter::newElement(IXmdxElementWriter* parent, const char* name) {
  if (!m_stream) {
    fail(L"Xmdx文件访问CXmdxDocumentWriter-newElement输出流对象为空", L"没有指定输出流对象。");
    return nullptr;
  }
  if (!name) {
    fail(L"Xmdx文件访问CXmdxDocumentWriter-newElement节点名称为空", L"节点名称空指针。");
    return nullptr;
  }
  if (m_nodeCount >= XMDX_MAX_NODES) {
    fail(L"Xmdx文件访问CXmdxDocumentWriter-newElement超出最大节点数",
         Format(L"已达到支持的最大结点数量%d。", static_cast<int>(XMDX_MAX_NODES)));
    return nullptr;
  }
  // The parent must be a live element of this document: its node is linked.
  XMDXNODE* parentNode = nullptr;
  if (parent) {
    // The parent is accepted only if it belongs to this writer and its node is still at its slot.
    // A freed writer has no node, so it is refused.
    parentNode = parent->getWriter() == this ? parent->getNode() : nullptr;
    if (!parentNode || getNode(parentNode->nodeId) != parentNode) {
      fail(L"Xmdx文件访问CXmdxDocumentWriter-newElement父节点无效", L"父节点不属于本文档。");
      return nullptr;
    }
  }
  CXmdxElementWriter* w = nullptr;
  XMDXNODE* node = nullptr;
  try {
    w = takeWriter();
    node = allocNode();
  } catch (...) {  // std::bad_alloc or the library's out-of-memory exception
    // If allocNode throws after a writer was taken, the writer goes back to the free list.
    if (w) {
      m_freeWriters.push_back(w);
      w->m_free = true;
    }
    fail(L"Xmdx文件访问CXmdxDocumentWriter-newElement内存空间不足", L"内存空间不足。");
    return nullptr;
  }
  // A new child is appended through lastChildId, so siblings keep their creation order. A node
  // created without a parent is not linked.
  if (parentNode) {
    node->parentId = parentNode->nodeId;
    if (parentNode->firstChildId == 0)
      parentNode->firstChildId = node->nodeId;
    else
      getNode(parentNode->lastChildId)->nextId = node->nodeId;
    parentNode->lastChildId = node->nodeId;
  }
  w->m_nodeId = node->nodeId;
  w->setName(name);
  return w;
}

void CXmdxDocumentWriter::freeElement(IXmdxElementWriter* element) {
  // The root is never freed, and a second free of the same writer is ignored.
  if (!element || element == m_root || element->getWriter() != this) return;
  CXmdxElementWriter* w = static_cast<CXmdxElementWriter*>(element);
  if (w->m_free) return;
  // reset unbinds the node, so an element must be written before it is freed. Its node stays in
  // the table with the start and length it got.
  w->reset();
  m_freeWriters.push_back(w);
  w->m_free = true;
}

unsigned int CXmdxDocumentWriter::writeElement(IXmdxElementWriter* element) {
  if (!element || !m_stream || element->getWriter() != this) return 0;
  XMDXNODE* node = element->getNode();
  if (!node) return 0;
  // A nonzero start means the element was already written: records begin after the header, so none
  // starts at 0. A repeat call returns the stored length.
  if (node->start != 0) return node->length;
  unsigned int written = element->write(m_stream);
  if (!written) m_lastError = L"写入元素记录失败。";
  return written;
}

void CXmdxDocumentWriter::releaseAll() {
  // Element writers stay allocated until the destructor: callers may still
  // hold them (cursors free them after close).
  for (CXmdxElementWriter* w : m_writers) w->releaseMemory();
  for (XMDXNODE* block : m_nodeBlocks) delete[] block;
  m_nodeBlocks.clear();
  m_nodeCount = 0;
  m_stream = nullptr;
  m_pool.ClearUp();
}

void CXmdxDocumentWriter::close() {
  IRandomWriteStream* s = m_stream;
  if (!s || !m_root) {
    releaseAll();
    return;
  }
  bool ok = true;
  // The root is written last, after all its children, unless it was written explicitly.
  if (getNode(0)->start == 0 && !m_root->write(s)) ok = false;
  const unsigned long tableStart = s->GetPosition();
  m_header.nodeCount = static_cast<uint16_t>(m_nodeCount);
  m_header.dataLength = static_cast<uint32_t>(tableStart - m_header.dataStart);
  m_header.tableStart = static_cast<uint32_t>(tableStart);
  unsigned char lastByte = 0;
  for (size_t b = 0; ok && b < m_nodeBlocks.size(); ++b) {
    // The last block may be partial. For instance, with a block size of 256 and 600 nodes, the
    // blocks write 256, 256 and 88 nodes.
    const unsigned int count = std::min<unsigned int>(kBlockNodes, m_nodeCount - b * kBlockNodes);
    if (!s->Write(m_nodeBlocks[b], count * XMDX_NODE_SIZE)) ok = false;
    // The last table byte is kept for the end-repositioning fallback below.
    lastByte = reinterpret_cast<unsigned char*>(m_nodeBlocks[b])[count * XMDX_NODE_SIZE - 1];
  }
  const unsigned long end = s->GetPosition();
  m_header.tableLength = static_cast<uint32_t>(end - tableStart);
  // The position is restored to the end afterwards, so the stream ends after the node table and
  // not after the rewritten header.
  if (ok && s->SetPosition(m_headerPosition)) {
    ok = s->Write(&m_header, sizeof m_header) != 0;
    // A memory stream cannot be positioned at its end: step onto the last
    // byte and write it again instead.
    if (ok && !s->SetPosition(end))
      ok = s->SetPosition(end - 1) && s->Write(&lastByte, 1) && s->GetPosition() == end;
  } else {
    ok = false;
  }
  const uint64_t expected = static_cast<uint64_t>(m_header.dataLength) + XMDX_HEADER_SIZE +
                            m_header.tableLength;
  // The header, data and table must exactly cover the bytes from the header position to the end.
  if (expected > end || static_cast<uint64_t>(m_headerPosition) + expected != end) ok = false;
  // Resources are released before the throw, so after close the writer is empty whether or not
  // close succeeded.
  releaseAll();
  if (!ok) {
    m_lastError = kDamaged;
    throw Exception(kDamaged);
  }
}

CString CXmdxDocumentWriter::getLastError() { return m_lastError; }

IAllocMemoryPool* CXmdxDocumentWriter::getMemoryPool() { return &m_pool; }

}  // namespace access
}  // namespace tessel
