// Opens arbitrary bytes as an XMDX document and walks every node and every
// attribute through every getter. The first byte chooses the stream: even
// bytes a memory stream (records used in place), odd bytes a plain random
// stream (records copied), so both loading paths are exercised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "tessel/access/stream/streams.h"
#include "tessel/access/xml/xmdx.h"
#include "tessel/access/xml/xmdx_cursor.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/settings.h"
#include "plain_streams.h"

using namespace tessel;
using namespace tessel::access;

namespace {

using fuzz_support::PlainRandomStream;

volatile size_t g_sink;

void Touch(const char* s) {
  if (s) g_sink += std::strlen(s);
}
void Touch(const wchar_t* s) {
  if (s) g_sink += std::wcslen(s);
}

void WalkGetters(IXmdxElementReader* e) {
  Touch(e->getName());
  const unsigned int valueLength = e->getValueLength();
  if (const char* v = e->getValue()) g_sink += static_cast<unsigned char>(v[valueLength - 1]);
  const int count = e->getAttrCount();
  for (int i = -1; i <= count; ++i) {
    const char* name = e->getAttrName(i);
    Touch(name);
    g_sink += e->getAttrType(i);
    XMDXATTR a;
    if (e->getAttrValue(i, &a)) {
      Touch(a.name);
      if (a.type == XMDX_ATTR_TEXTA) Touch(a.value.textA);
      if (a.type == XMDX_ATTR_TEXTW) Touch(a.value.textW);
    }
    if (!name) continue;
    Touch(e->getAttrTextA(name, nullptr));
    Touch(e->getAttrTextW(name, nullptr));
    g_sink += static_cast<size_t>(e->getAttrDouble(name, 0) != 0);
    g_sink += e->getAttrLong(name, 0) + e->getAttrShort(name, 0) + e->getAttrByte(name, 0);
    int length = 0;
    if (unsigned char* b = e->getAttrBuffer(name, length, nullptr))
      if (length > 0) g_sink += b[length - 1];
  }
  // The cursor's forms of the same getters.
  CXmdxElmReader cursor(e);
  Touch(cursor.GetName());
  // The value as stored, read by its length: it need not be terminated.
  const char* value = cursor.GetValue();
  if (valueLength && value != e->getValue()) std::abort();
  if (valueLength) g_sink += static_cast<unsigned char>(value[valueLength - 1]);
  for (int i = 0; i < count; ++i) {
    const char* name = cursor.GetAttrName(i);
    g_sink += cursor.GetTextAttr(name).size();
    g_sink += cursor.GetByteAttr(i) + cursor.GetShortAttr(i) + cursor.GetIntAttr(i);
    g_sink += static_cast<size_t>(cursor.GetDoubleAttr(i) != 0);
    Touch(cursor.GetTextAttrA(i));
    Touch(cursor.GetTextAttrW(i));
    int length = 0;
    if (unsigned char* b = cursor.GetAttrBuffer(i, length))
      if (length > 0) g_sink += b[length - 1];
    g_sink += static_cast<size_t>(cursor.GetAttrIndex(name));
  }
  cursor.Detach();
}

void WalkElement(IXmdxElementReader* e, IRandomReadStream* stream, uint32_t shift) {
  WalkGetters(e);
  // The record read again straight from the stream, then from a shifted
  // position (usually not a record): every getter again after each.
  XMDXNODE* node = e->getNode();
  if (!node) return;
  const uint32_t start = node->start;
  if (stream->SetPosition(start)) {
    e->read(stream);
    WalkGetters(e);
  }
  if (stream->SetPosition(start + shift)) {
    e->read(stream);
    WalkGetters(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    // Keep the code log out of the build tree.
    SetApplicationDirectory(platform::TempDirectory() + L"xmdx_fuzz");
    return true;
  }();
  (void)once;
  if (size < 1) return 0;
  const bool plain = data[0] & 1;
  std::string copy(reinterpret_cast<const char*>(data + 1), size - 1);
  CMemoryDataReadStream memory(copy.empty() ? nullptr : &copy[0], copy.size());
  PlainRandomStream other(data + 1, size - 1);
  IRandomReadStream* stream = plain ? static_cast<IRandomReadStream*>(&other) : &memory;
  try {
    CXmdxDocumentReader reader(stream);
    const unsigned int count = reader.getNodeCount();
    for (unsigned int id = 0; id < count; ++id) {
      XMDXNODE* node = reader.getNode(id);
      if (IXmdxElementReader* e = reader.readElement(node)) {
        WalkElement(e, stream, data[0] >> 1);
        reader.freeElement(e);
      }
      CXmdxFindChildren children(&reader, node);
      XMDXNODE* child = nullptr;
      while (children.findNext(&child)) g_sink += child->nodeId;
    }
    // A depth-first walk through the element cursors.
    CXmdxElmReader root(reader);
    if (!root.IsNone()) {
      CXmdxElmFind find(root);
      while (find.FindNext()) Touch(find->GetName());
    }
  } catch (Exception&) {
  }
  return 0;
}
