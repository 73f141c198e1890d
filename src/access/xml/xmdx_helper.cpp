#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tessel/access/stream/streams.h"
#include "tessel/access/xml/xmdx.h"
#include "tessel/access/xml/xmdx_cursor.h"
#include "tessel/access/xml/xml_document.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

namespace {

// Name, text and attributes of one element (not its children).
int ConvertOne(CXmlElement* source, IXmdxElementWriter* target) {
  target->setName(WideToAnsi(source->GetElementName()).c_str());
  const std::string text = WideToAnsi(source->GetElementText());
  if (!text.empty()) {
    // A longer text would need more than the 16-bit value length.
    if (text.size() + 1 > XMDX_MAX_VALUE) return 0;
    target->setValue(text.c_str(), static_cast<unsigned short>(text.size() + 1));
  }
  if (CXmlAttributes* attrs = source->GetAttributes(0)) {
    const int count = attrs->GetCount();
    for (int i = 0; i < count; ++i) {
      CXmlAttribute* a = attrs->GetAt(i);
      const wchar_t* value = a->GetStrValue();
      const std::string name = WideToAnsi(a->GetAttrName());
      // Empty values and names have nothing to store; any other refusal (too
      // many attributes, a value beyond the format) would lose data.
      if (!value || !*value || name.empty()) continue;
      if (!target->addAttrText(name.c_str(), value)) return 0;
    }
  }
  return 1;
}

struct Frame {
  CXmlElement* source;
  IXmdxElementWriter* target;
  int next;  // index of the next child to convert
};

}  // namespace

// Depth-first with an explicit stack: trees as deep as the node limit do not
// depend on the thread's stack size. Children are written after their own
// subtree, as a recursive walk would write them.
int CXmdxHelper::xmd2xmdx(CXmlElement* source, IXmdxElementWriter* target) {
  if (!source || !target || !ConvertOne(source, target)) return 0;
  IXmdxDocumentWriter* doc = target->getWriter();
  std::vector<Frame> stack;
  stack.push_back(Frame{source, target, 0});
  int ok = 1;
  while (ok && !stack.empty()) {
    Frame& f = stack.back();
    CXmlElements* children = f.source->GetChildElements(0);
    if (!children || f.next >= children->GetCount()) {
      IXmdxElementWriter* done = f.target;
      stack.pop_back();
      if (!stack.empty()) {  // the caller's target stays with the caller
        ok = doc->writeElement(done) != 0;
        doc->freeElement(done);
      }
      continue;
    }
    CXmlElement* child = children->GetAt(f.next++);
    IXmdxElementWriter* sub = doc ? doc->newElement(f.target, "sub") : nullptr;
    if (!sub) {
      ok = 0;
      break;
    }
    stack.push_back(Frame{child, sub, 0});
    if (!ConvertOne(child, sub)) ok = 0;
  }
  // On failure the element writers still open below the target go back unwritten.
  for (size_t i = 1; i < stack.size(); ++i) doc->freeElement(stack[i].target);
  return ok;
}

int CXmdxHelper::xmd2xmdx(CXmlDocument* source, IXmdxDocumentWriter* target) {
  if (!source || !target) return 0;
  IXmdxElementWriter* root = target->rootElement();
  int ok = root ? xmd2xmdx(source->GetElementRoot(), root) : 0;
  target->close();
  return ok;
}

int CXmdxHelper::xmd2xmdx(const wchar_t* xmdPath, const wchar_t* xmdxPath) {
  if (!xmdPath || !xmdxPath) return 0;
  CXmlDocument doc;
  if (!doc.LoadFile(xmdPath, DocFormatXmd)) return 0;
  platform::FileHandle file = platform::OpenFile(xmdxPath, platform::kAccessWrite,
                                                 platform::kShareRead, platform::kCreateAlways);
  if (!file) return 0;
  int ok = 0;
  try {
    CFileDataWriteStream out(file);
    CXmdxDocumentWriter writer(&out);
    ok = xmd2xmdx(&doc, &writer);
    if (!out.FlushStream()) ok = 0;
  } catch (Exception&) {
    // A failed write: the exception has logged its text.
    ok = 0;
  }
  platform::CloseFile(file);
  return ok;
}

}  // namespace access
}  // namespace tessel
