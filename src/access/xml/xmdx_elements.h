// The concrete element writer and reader of the XMDX documents. Only the
// document writer and reader make them; hosts use the interfaces.
#ifndef TESSEL_SRC_ACCESS_XML_XMDX_ELEMENTS_H
#define TESSEL_SRC_ACCESS_XML_XMDX_ELEMENTS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessel/access/xml/xmdx.h"

namespace tessel {
namespace access {

// One element being built. Made and owned by its document writer
// (newElement/rootElement); handed back with freeElement.
class CXmdxElementWriter : public IXmdxElementWriter {
 public:
  ~CXmdxElementWriter() override;
  CXmdxElementWriter(const CXmdxElementWriter&) = delete;
  CXmdxElementWriter& operator=(const CXmdxElementWriter&) = delete;

  // Null once the document writer is closed.
  XMDXNODE* getNode() override;
  IXmdxDocumentWriter* getWriter() override;
  const char* getName() override;
  // Copies at most 259 characters; null sets the empty name.
  void setName(const char* name) override;
  // Null with length 0 when there is no value.
  const char* getValue(unsigned int* length) override;
  // Ignored for null data or length 0; otherwise replaces the value with a copy.
  void setValue(const char* data, unsigned short length) override;
  // Each appends an attribute (never replacing one of the same name) and
  // returns 1; 0 when the name is null or empty, the element already has 255
  // attributes, the wide text is empty, the buffer length is 0 or less, or the
  // stored value would not fit its 16-bit length field (the attribute data is
  // also refused once it passes 65535 bytes, where the 16-bit offsets end).
  int addAttrText(const char* name, const wchar_t* text) override;
  int addAttrText(const char* name, const char* text) override;
  int addAttrDouble(const char* name, double value) override;
  // The low 32 bits are stored.
  int addAttrLong(const char* name, unsigned long value) override;
  int addAttrShort(const char* name, unsigned short value) override;
  int addAttrByte(const char* name, unsigned char value) override;
  int addAttrBuffer(const char* name, unsigned char* data, int length) override;
  // Writes the element record at the stream's position and records its start,
  // length and attribute count in the node. Returns the record length, 0 on
  // failure.
  unsigned int write(IRandomWriteStream* stream) override;

  int attrCount() const { return m_attrCount; }

 private:
  friend class CXmdxDocumentWriter;
  explicit CXmdxElementWriter(CXmdxDocumentWriter* document);
  // Returns value memory to the pool and forgets the node; the attribute
  // records stay with the element writer for its next element.
  void reset();
  // reset, and the attribute buffer is released too.
  void releaseMemory();
  // Checks the name and the limits, makes room for the name and up to
  // maxValue value bytes and writes the name: the value goes at the result.
  // Null when the attribute is refused. Nothing counts until commitAttr.
  unsigned char* beginAttr(const char* name, size_t maxValue, size_t* nameLength);
  int commitAttr(uint8_t type, size_t nameLength, size_t valueLength);
  int appendAttr(const char* name, uint8_t type, const void* value, uint32_t length);

  CXmdxDocumentWriter* m_document;
  bool m_free;        // handed back to the document's pool
  uint32_t m_nodeId;  // none when not attached to a node
  char* m_value;
  uint16_t m_valueLength;
  uint16_t m_nameLength;  // with the zero byte
  char m_name[XMDX_MAX_NAME + 1];
  int m_attrCount;
  uint32_t m_attrDataLength;
  uint8_t m_attrType[XMDX_MAX_ATTRS];
  uint16_t m_attrNameLength[XMDX_MAX_ATTRS];
  uint16_t m_attrValueLength[XMDX_MAX_ATTRS];
  // The attribute data as it is stored (each name with its zero byte, then
  // the value): adding copies once, writing once. Kept for the next element.
  std::vector<unsigned char> m_attrData;
};

// One element record, parsed and checked when it is read. Text values point
// into the record; wide texts are converted on first request and stay valid
// until the element reader is freed.
class CXmdxElementReader : public IXmdxElementReader {
 public:
  ~CXmdxElementReader() override;
  CXmdxElementReader(const CXmdxElementReader&) = delete;
  CXmdxElementReader& operator=(const CXmdxElementReader&) = delete;

  XMDXNODE* getNode() override;
  IXmdxDocumentReader* getReader() override;
  // Never null: empty text for an empty reader.
  const char* getName() override;
  unsigned int getValueLength() override;
  // The value bytes (not necessarily zero-terminated), null when empty.
  const char* getValue() override;
  int getAttrCount() override;
  // Null for an index out of range.
  const char* getAttrName(int index) override;
  // 0 for an index out of range.
  int getAttrType(int index) override;
  // Fills attr (name cut at 259 characters); 0 for an index out of range.
  int getAttrValue(int index, XMDXATTR* attr) override;
  // Named getters: exact name, first match, converted by type.
  const char* getAttrTextA(const char* name, const char* defaultValue) override;
  const wchar_t* getAttrTextW(const char* name, const wchar_t* defaultValue) override;
  double getAttrDouble(const char* name, double defaultValue) override;
  unsigned long getAttrLong(const char* name, unsigned long defaultValue) override;
  unsigned short getAttrShort(const char* name, unsigned short defaultValue) override;
  unsigned char getAttrByte(const char* name, unsigned char defaultValue) override;
  // Type 7: the bytes and their count in length. Otherwise the default, and
  // length is set to 0.
  unsigned char* getAttrBuffer(const char* name, int& length, unsigned char* defaultValue) override;
  // Reads this node's record (the node's length in bytes) from the stream's
  // position into memory of its own and parses it. 1 on success.
  int read(IRandomReadStream* stream) override;

  // Index of the first attribute with exactly that name, -1 when none.
  int findAttr(const char* name) const;
  // Type and value of the first attribute with that name (the name field is
  // left alone); 0 when there is none.
  int fillNamed(const char* name, XMDXATTR* attr);
  // Type and value of the attribute at an index in range (the name is left alone).
  void fillAt(int index, XMDXATTR* attr);

 private:
  friend class CXmdxDocumentReader;
  struct AttrRef {
    const char* name;
    const unsigned char* value;
    uint16_t nameLength;  // stored length without the last zero byte
    uint16_t valueLength;
    uint8_t type;
    char first;  // the name's first byte
    bool wideDone;  // the wide text is decoded into m_wide
  };
  struct WideText {
    std::unique_ptr<wchar_t[]> text;
    size_t capacity;
  };
  explicit CXmdxElementReader(CXmdxDocumentReader* document);
  // Checks the record against its node and sets the pointers; 0 when damaged.
  int parse(const unsigned char* record, uint32_t length);
  void reset();
  const wchar_t* wideText(int index);
  // Type and value of an attribute in range (the name is left alone).
  void fillValue(int index, XMDXATTR* attr);
  template <typename T>
  T numberNamed(const char* name, T defaultValue);

  CXmdxDocumentReader* m_document;
  bool m_free;  // handed back to the document's pool
  XMDXNODE* m_node;
  const unsigned char* m_record;
  uint32_t m_recordLength;
  unsigned char* m_owned;  // a record copied by read()
  const char* m_name;
  const char* m_value;
  uint16_t m_valueLength;
  const unsigned char* m_directory;
  const unsigned char* m_attrData;
  // Fixed room: parsing a record allocates nothing.
  int m_attrCount;
  AttrRef m_attrs[XMDX_MAX_ATTRS];
  std::vector<WideText> m_wide;  // converted type-6 texts by index, buffers kept
};

}  // namespace access
}  // namespace tessel

#endif
