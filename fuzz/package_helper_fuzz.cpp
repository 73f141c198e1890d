// Package entries from hostile bytes through the package helper and the batch
// loader. The first byte picks the entry's extension, the rest is its
// content. Whatever loads is saved by the helper and must load back to the
// same text; a batch load into an XMDX object fails only with an exception.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tessel/tessel.h"

using namespace tessel;
using namespace tessel::access;

namespace {

// Walks the whole tree it is given.
class Walker : public IXmdxStorage {
 public:
  void load(IXmdxElementReader* root) override {
    CXmdxElmReader parent(root);
    Walk(parent, 0);
    parent.Detach();
  }
  void save(CXmdxDocumentWriter*) override {}

 private:
  void Walk(CXmdxElmReader& e, int depth) {
    if (depth > 64) return;
    for (int i = 0; i < e.GetAttrCount(); ++i) e.GetTextAttr(e.GetAttrName(i));
    CXmdxElmFind find(e);
    while (find.FindNext())
      if (!find.Current().IsNone()) Walk(find.Current(), depth + 1);
  }
};

[[noreturn]] void Fail(const char* what, const wchar_t* error) {
  std::fprintf(stderr, "%s failed: %s\n", what, ToUtf8(error).c_str());
  std::abort();
}

std::unique_ptr<IRandomReadStream> Copy(const uint8_t* data, size_t size) {
  c_buffer_ptr b = c_buffer_ptr::alloc(static_cast<unsigned long>(size));
  if (size) std::memcpy(b.get(), data, size);
  return std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const wchar_t* names[] = {L"doc.xml", L"doc.xmd", L"doc.xmdx", L"DOC.XML"};
  const wchar_t* name = names[data[0] % 4];
  CTarFilePackage pkg;
  pkg.putNextEntry(name, Copy(data + 1, size - 1));
  CFilePackageHelper helper(&pkg);

  CXmlDocument doc;
  if (helper.loadXmlDocument(pkg.getEntry(name), &doc)) {
    // Once saved by the helper, a document reads back unchanged: as XMD
    // always, as text when it came from text (XMD may carry names that are
    // no XML names).
    bool fromText = data[0] % 4 != 1 && data[0] % 4 != 2;
    CString text;
    doc.GetXmlString(text);
    const struct {
      const wchar_t* name;
      bool text;
    } saves[] = {{L"a.xmd", false}, {L"a.xml", true}};
    for (const auto& save : saves) {
      if (save.text && !fromText) continue;
      const wchar_t* saved = save.name;
      if (!helper.saveXmlDocument(saved, &doc, 0)) Fail("save", helper.getLastError());
      CXmlDocument back;
      if (!helper.loadXmlDocument(pkg.getEntry(saved), &back)) Fail("load back", helper.getLastError());
      CString again;
      back.GetXmlString(again);
      if (again != text) Fail("round trip", again.c_str());
    }
  } else if (!*helper.getLastError()) {
    std::abort();  // a failure always says why
  }

  Walker walker;
  CFilePackageBizLoader loader(&pkg);
  loader.addEntryBizObject(pkg.getEntry(name), &walker);
  try {
    loader.loadAllDocument(1);
  } catch (const Exception& e) {
    if (!*e.what()) std::abort();
  }
  return 0;
}
