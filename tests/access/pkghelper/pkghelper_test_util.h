// Storages and packages shared by the package-helper and batch tests.
#ifndef TESSEL_TESTS_ACCESS_PKGHELPER_TEST_UTIL_H
#define TESSEL_TESTS_ACCESS_PKGHELPER_TEST_UTIL_H

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "support/test_support.h"
#include "tessel/tessel.h"

namespace pkghelper_test {

using namespace tessel;
using namespace tessel::access;

inline std::unique_ptr<IRandomReadStream> Mem(const std::string& bytes) {
  c_buffer_ptr b = c_buffer_ptr::alloc(static_cast<unsigned long>(bytes.size()));
  if (!bytes.empty()) std::memcpy(b.get(), bytes.data(), bytes.size());
  return std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(b));
}

inline std::string Utf16(const std::wstring& s) {
  std::string out;
  AppendUtf16LE(out, s.data(), s.size());
  return out;
}

// The text of the tessel::Exception that f throws ("<none>" when it does not).
template <class F>
std::wstring ThrownText(F f) {
  try {
    f();
  } catch (Exception& e) {
    return e.what();
  }
  return L"<none>";
}

// A project package on a new file in dir.
inline std::unique_ptr<CTarFilePackageEx> NewProject(const std::wstring& path) {
  tessel_test::WriteFileBytes(path, "");
  std::unique_ptr<CTarFilePackageEx> p(new CTarFilePackageEx());
  p->open(path.c_str());
  return p;
}

// An object kept as an element tree: its value in attribute "v" of the root
// and in a child's text. It can be told to fail, and counts its runs.
class XmdObject : public IXmdStorage {
 public:
  explicit XmdObject(const std::wstring& value = L"") : value(value) {}
  void load(CXmlElement* root) override {
    runs++;
    if (failWith) throw Exception(failWith);
    value = root->GetAttrValue(L"v");
    CXmlElement* child = root->GetChildElementAt(L"item");
    text = child ? child->GetElementText() : L"";
  }
  void save(CXmlElement* root) override {
    runs++;
    if (failWith) throw Exception(failWith);
    root->SetElementName(L"Object");
    root->SetAttrValue(L"v", value.c_str());
    root->GetChildElementAt(L"item", 1)->SetElementText(value.c_str());
  }
  std::wstring value, text;
  const wchar_t* failWith = nullptr;
  std::atomic<int> runs{0};
};

// An object kept as XMDX: its value in the wide attribute "v" of the root.
class XmdxObject : public IXmdxStorage {
 public:
  explicit XmdxObject(const std::wstring& value = L"") : value(value) {}
  void load(IXmdxElementReader* root) override {
    runs++;
    if (failWith) throw Exception(failWith);
    value = root->getAttrTextW("v", L"<none>");
  }
  void save(CXmdxDocumentWriter* writer) override {
    runs++;
    if (failWith) throw Exception(failWith);
    writer->rootElement()->addAttrText("v", value.c_str());
  }
  std::wstring value;
  const wchar_t* failWith = nullptr;
  std::atomic<int> runs{0};
};

}  // namespace pkghelper_test

#endif
