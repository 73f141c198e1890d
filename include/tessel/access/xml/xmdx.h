// XMDX: the compact binary form of an element tree. A writer appends element
// records to a random-access stream in one pass and, on close, appends a node
// table of fixed-size records and rewrites the header in front. A reader loads
// the header, the node table and the data area (in place when the stream is a
// memory stream) and hands out element readers on demand.
//
// Layout (all integers little-endian, packed; offsets are absolute stream
// positions): a 25-byte header, the element records, the node table of 19-byte
// XMDXNODE records in node-id order. docs/formats.md has the full description.
#ifndef TESSEL_ACCESS_XML_XMDX_H
#define TESSEL_ACCESS_XML_XMDX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessel/access/stream/alloc_memory_pool.h"
#include "tessel/access/stream/streams.h"
#include "tessel/config.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace access {

enum : unsigned int {
  XMDX_VERSION = 1,
  XMDX_HEADER_SIZE = 25,
  XMDX_NODE_SIZE = 19,
  XMDX_ATTR_DIR_SIZE = 7,
  XMDX_MAX_NODES = 65535,
  XMDX_MAX_ATTRS = 255,
  XMDX_MAX_NAME = 259,     // characters of an element or attribute name
  XMDX_MAX_VALUE = 65535,  // bytes of an element value or an attribute value
};

// Attribute types as stored in the attribute directory.
enum XmdxAttrTypeEnum : uint8_t {
  XMDX_ATTR_DOUBLE = 1,  // 8 bytes, IEEE 754
  XMDX_ATTR_LONG = 2,    // 4 bytes, unsigned
  XMDX_ATTR_SHORT = 3,   // 2 bytes, unsigned
  XMDX_ATTR_BYTE = 4,    // 1 byte
  XMDX_ATTR_TEXTA = 5,   // 8-bit text with its zero byte
  XMDX_ATTR_TEXTW = 6,   // UTF-16LE with its zero unit
  XMDX_ATTR_BUFFER = 7,  // 4-byte length n, then n bytes
};

#pragma pack(push, 1)
// The file header, exactly as stored.
struct XMDXHEADER {
  char magic[5];          // "xmdx" and a zero byte
  uint8_t version;        // 1
  uint8_t reserved;       // 0
  uint16_t nodeCount;
  uint32_t dataLength;    // bytes of the element records
  uint32_t tableLength;   // nodeCount x 19
  uint32_t dataStart;     // position just after the header
  uint32_t tableStart;
};

// One node-table record, exactly as stored. Link fields use 0 for none: node 0
// is the root and can be nobody's child or sibling. The fields are unaligned:
// read them by value (a reference or pointer to one is not portable).
struct XMDXNODE {
  uint16_t nodeId;        // its index in the table
  uint16_t parentId;
  uint16_t nextId;        // next sibling
  uint16_t firstChildId;
  uint16_t lastChildId;
  uint32_t length;        // bytes of its element record
  uint8_t attrCount;
  uint32_t start;         // position of its element record, 0 while unwritten
};
#pragma pack(pop)

static_assert(sizeof(XMDXHEADER) == 25, "XMDX header is 25 packed bytes");
static_assert(sizeof(XMDXNODE) == 19, "XMDX node record is 19 packed bytes");

// An attribute as added or looked up (in memory only).
struct XMDXATTR {
  char name[XMDX_MAX_NAME + 1];
  uint8_t type;           // XmdxAttrTypeEnum
  union {
    double dblValue;      // type 1
    uint32_t lngValue;    // type 2
    uint16_t shtValue;    // type 3
    uint8_t bytValue;     // type 4
    const char* textA;    // type 5: zero-terminated
    const wchar_t* textW; // type 6: zero-terminated wide text
    const unsigned char* buffer;  // type 7: 4-byte little-endian length, then the bytes
    const void* data;
    unsigned char raw[8];
  } value;
};

// A search handle over the children of one node.
struct XMDXFIND {
  XMDXNODE* parent;
  uint16_t current;       // id of the current child
};

class IXmdxDocumentWriter;
class IXmdxDocumentReader;

// ------------------------------------------------------------------ interfaces

class TESSEL_API IXmdxElementWriter {
 public:
  virtual ~IXmdxElementWriter() {}
  virtual XMDXNODE* getNode() = 0;
  virtual IXmdxDocumentWriter* getWriter() = 0;
  virtual const char* getName() = 0;
  virtual void setName(const char* name) = 0;
  virtual const char* getValue(unsigned int* length) = 0;
  virtual void setValue(const char* data, unsigned short length) = 0;
  virtual int addAttrText(const char* name, const wchar_t* text) = 0;
  virtual int addAttrText(const char* name, const char* text) = 0;
  virtual int addAttrDouble(const char* name, double value) = 0;
  virtual int addAttrLong(const char* name, unsigned long value) = 0;
  virtual int addAttrShort(const char* name, unsigned short value) = 0;
  virtual int addAttrByte(const char* name, unsigned char value) = 0;
  virtual int addAttrBuffer(const char* name, unsigned char* data, int length) = 0;
  virtual unsigned int write(IRandomWriteStream* stream) = 0;
};

class TESSEL_API IXmdxDocumentWriter {
 public:
  virtual ~IXmdxDocumentWriter() {}
  virtual IXmdxElementWriter* rootElement() = 0;
  virtual IXmdxElementWriter* newElement(IXmdxElementWriter* parent, const char* name) = 0;
  virtual void freeElement(IXmdxElementWriter* element) = 0;
  virtual unsigned int writeElement(IXmdxElementWriter* element) = 0;
  virtual void close() = 0;
  virtual CString getLastError() = 0;
  virtual IAllocMemoryPool* getMemoryPool() = 0;
};

class TESSEL_API IXmdxElementReader {
 public:
  virtual ~IXmdxElementReader() {}
  virtual XMDXNODE* getNode() = 0;
  virtual IXmdxDocumentReader* getReader() = 0;
  virtual const char* getName() = 0;
  virtual unsigned int getValueLength() = 0;
  virtual const char* getValue() = 0;
  virtual int getAttrCount() = 0;
  virtual const char* getAttrName(int index) = 0;
  virtual int getAttrType(int index) = 0;
  virtual int getAttrValue(int index, XMDXATTR* attr) = 0;
  virtual const char* getAttrTextA(const char* name, const char* defaultValue) = 0;
  virtual const wchar_t* getAttrTextW(const char* name, const wchar_t* defaultValue) = 0;
  virtual double getAttrDouble(const char* name, double defaultValue) = 0;
  virtual unsigned long getAttrLong(const char* name, unsigned long defaultValue) = 0;
  virtual unsigned short getAttrShort(const char* name, unsigned short defaultValue) = 0;
  virtual unsigned char getAttrByte(const char* name, unsigned char defaultValue) = 0;
  virtual unsigned char* getAttrBuffer(const char* name, int& length, unsigned char* defaultValue) = 0;
  virtual int read(IRandomReadStream* stream) = 0;
};

class TESSEL_API IXmdxDocumentReader {
 public:
  virtual ~IXmdxDocumentReader() {}
  virtual XMDXNODE* rootNode() = 0;
  virtual IXmdxElementReader* readElement(XMDXNODE* node) = 0;
  virtual void freeElement(IXmdxElementReader* element) = 0;
  virtual XMDXFIND* findFirstChild(XMDXNODE* parent, XMDXNODE** child) = 0;
  virtual int findNextChild(XMDXFIND* find, XMDXNODE** child) = 0;
  virtual void closeFindHandle(XMDXFIND* find) = 0;
  virtual void close() = 0;
  virtual CString getLastError() = 0;
  virtual IAllocMemoryPool* getMemoryPool() = 0;
};

// IXmdxStorage, the interface of business objects that store themselves as
// XMDX, is declared with the package helpers that drive it.

// ------------------------------------------------------------------ writer

// The element writer and reader the documents hand out are library
// internals; hosts see them through IXmdxElementWriter / IXmdxElementReader.
class CXmdxElementWriter;
class CXmdxElementReader;

class TESSEL_API CXmdxDocumentWriter : public IXmdxDocumentWriter {
 public:
  // Writes a provisional header at the stream's position and makes the root
  // element "xmdx" (node 0). The stream is not owned. A null stream is logged
  // and leaves a writer without a root.
  explicit CXmdxDocumentWriter(IRandomWriteStream* stream);
  ~CXmdxDocumentWriter() override;
  CXmdxDocumentWriter(const CXmdxDocumentWriter&) = delete;
  CXmdxDocumentWriter& operator=(const CXmdxDocumentWriter&) = delete;

  IXmdxElementWriter* rootElement() override;
  // Appends node n as the last child of parent's node (unlinked for a null
  // parent). Null on failure, with getLastError() and a code-log line.
  IXmdxElementWriter* newElement(IXmdxElementWriter* parent, const char* name) override;
  // Hands the element writer back; the root is kept until close.
  void freeElement(IXmdxElementWriter* element) override;
  // Writes the element's record unless it has been written already. Returns
  // its record length, 0 for null, a foreign element or a failed write.
  unsigned int writeElement(IXmdxElementWriter* element) override;
  // Writes the root (when not yet written), the node table and the final
  // header. Throws tessel::Exception when the layout check fails. After close
  // the writer has no stream: element writers still held by callers stay
  // valid objects but write nothing, and newElement fails.
  void close() override;
  CString getLastError() override;
  IAllocMemoryPool* getMemoryPool() override;

  // Nodes made so far (the root included).
  unsigned int getNodeCount() const { return m_nodeCount; }
  // Node by id, null when out of range or after close.
  XMDXNODE* getNode(unsigned int id);

 private:
  friend class CXmdxElementWriter;
  enum { kBlockNodes = 512 };
  XMDXNODE* allocNode();
  CXmdxElementWriter* takeWriter();
  void fail(const wchar_t* log, const CString& lastError);
  void releaseAll();

  IRandomWriteStream* m_stream;
  XMDXHEADER m_header;
  unsigned long m_headerPosition;
  std::vector<XMDXNODE*> m_nodeBlocks;
  unsigned int m_nodeCount;
  CXmdxElementWriter* m_root;
  std::vector<CXmdxElementWriter*> m_writers;      // every element writer made
  std::vector<CXmdxElementWriter*> m_freeWriters;  // those handed back
  CAllocMemoryPool m_pool;
  CString m_lastError;
  std::vector<unsigned char> m_record;  // scratch for one element record
};

// ------------------------------------------------------------------ reader

class TESSEL_API CXmdxDocumentReader : public IXmdxDocumentReader {
 public:
  // Reads the header at the stream's position, checks it and loads the node
  // table and the data area (used in place when the stream is a
  // CMemoryDataReadStream; the stream is not owned). A null stream or a wrong
  // magic leaves an empty reader. A version above 1 or a damaged layout or
  // node table throws tessel::Exception.
  explicit CXmdxDocumentReader(IRandomReadStream* stream);
  ~CXmdxDocumentReader() override;
  CXmdxDocumentReader(const CXmdxDocumentReader&) = delete;
  CXmdxDocumentReader& operator=(const CXmdxDocumentReader&) = delete;

  // Node 0, null for an empty reader.
  XMDXNODE* rootNode() override;
  // Null, with a code-log line, when the node's record lies outside the data
  // area or is damaged.
  IXmdxElementReader* readElement(XMDXNODE* node) override;
  void freeElement(IXmdxElementReader* element) override;
  XMDXFIND* findFirstChild(XMDXNODE* parent, XMDXNODE** child) override;
  int findNextChild(XMDXFIND* find, XMDXNODE** child) override;
  void closeFindHandle(XMDXFIND* find) override;
  // Drops the data; element readers still held by callers become empty.
  void close() override;
  CString getLastError() override;
  IAllocMemoryPool* getMemoryPool() override;

  unsigned int getNodeCount() const { return m_nodes ? m_header.nodeCount : 0; }
  // Node by id, null when out of range.
  XMDXNODE* getNode(unsigned int id);
  const XMDXHEADER& getHeader() const { return m_header; }
  // True when the node table and data area are used in place.
  bool isInPlace() const { return m_inPlace; }

 private:
  friend class CXmdxElementReader;
  void load();
  void checkNodeTable();
  void release();
  // The record of a node inside the data area; 0 when it lies outside.
  int locate(const XMDXNODE* node, const unsigned char** record, uint32_t* length);
  XMDXNODE* link(unsigned int id);

  IRandomReadStream* m_stream;
  XMDXHEADER m_header;
  XMDXNODE* m_nodes;
  unsigned char* m_data;
  bool m_inPlace;
  std::vector<CXmdxElementReader*> m_readers;      // every element reader made
  std::vector<CXmdxElementReader*> m_freeReaders;  // those handed back
  CPoolLock m_readersLock;  // readers may be freed on other threads; held a few instructions
  CAllocMemoryPool m_pool;
  CString m_lastError;
};

}  // namespace access
}  // namespace tessel

#endif
