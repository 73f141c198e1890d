// Helpers shared by the package tests.
#ifndef TESSEL_TESTS_ACCESS_PACKAGE_TEST_UTIL_H
#define TESSEL_TESTS_ACCESS_PACKAGE_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "support/test_support.h"
#include "tessel/access/package/tar_package.h"
#include "tessel/access/package/zip_package.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"

namespace package_test {

using tessel::access::c_buffer_ptr;
using tessel::access::CMemoryDataReadStream;
using tessel::access::IRandomReadStream;

inline std::unique_ptr<IRandomReadStream> Mem(const std::string& bytes) {
  c_buffer_ptr b = c_buffer_ptr::alloc(static_cast<unsigned long>(bytes.size()));
  if (!bytes.empty()) std::memcpy(b.get(), bytes.data(), bytes.size());
  return std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(b));
}

using tessel_test::ReadAll;

// The text of the tessel::Exception that f throws ("<none>" when it does not).
template <class F>
std::wstring ThrownText(F f) {
  try {
    f();
  } catch (tessel::Exception& e) {
    return e.what();
  }
  return L"<none>";
}

// A random stream of a given length that holds no memory (size limits).
class HugeStream : public IRandomReadStream {
 public:
  explicit HugeStream(unsigned long length) : m_length(length), m_pos(0) {}
  int Read(void* buffer, unsigned long count, unsigned long& read) override {
    unsigned long n = count < m_length - m_pos ? count : m_length - m_pos;
    std::memset(buffer, 0, n);
    m_pos += n;
    read = n;
    return n == count;
  }
  unsigned long GetPosition() override { return m_pos; }
  int SetPosition(unsigned long p) override {
    if (p > m_length) return 0;
    m_pos = p;
    return 1;
  }
  unsigned long GetLength() override { return m_length; }

 private:
  unsigned long m_length, m_pos;
};

// The packages with their protected writer reachable (tests call _submit
// directly until the save-and-replace protocol is in).
class TestTar : public tessel::access::CTarFilePackage {
 public:
  TestTar() {}
  explicit TestTar(unsigned long flags) : CTarFilePackage(flags) {}
  using CTarFilePackage::_submit;
};

class TestZip : public tessel::access::CZipFilePackage {
 public:
  explicit TestZip(tessel::access::ZipFilePackageFormat f = tessel::access::zfpStandard) : CZipFilePackage(f) {}
  using CZipFilePackage::_submit;
};

}  // namespace package_test

#endif
