// Zip archives whose items are deflated on several threads read back in the
// order they were added, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/pkghelper/pkghelper_test_util.h"

using namespace pkghelper_test;

namespace {

// Makes n pseudo-random bytes from a multiply-add step on seed, so the same seed gives the same
// bytes on every run. Text items draw each byte from the 16-character markup-like alphabet using
// bits 16 and up; binary items take bits 23 to 30 of the seed.
std::string Bytes(size_t n, uint32_t seed, bool text) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = text ? "<a b=\"1\"/>\n  xyz"[(seed >> 16) % 16] : static_cast<char>(seed >> 23);
  }
  return s;
}

TEST(ZipWrapperThreads, ManyLargeItemsComeBackInOrder) {
  tessel_test::TempDir dir;
  std::vector<std::string> contents;
  CLiteZipWrapper z(dir.file(L"many.zip").c_str());
  for (int i = 0; i < 12; ++i) {
    // Item i holds 70000 + 40000*i bytes, so item 11 has 510000. Items 0, 3, 6 and 9 are binary
    // and the others text.
    contents.push_back(Bytes(70000 + 40000 * i, static_cast<uint32_t>(i), i % 3 != 0));
    std::wstring name = L"f" + std::to_wstring(i) + L".dat";
    ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(name), contents.back()));
    z.AddFile(name.c_str(), dir.file(name).c_str());
  }
  ASSERT_TRUE(z.SaveZipFile());
  CLiteUnzipWrapper u(dir.file(L"many.zip").c_str(), dir.file(L"out").c_str());
  ASSERT_TRUE(u.IsOpen());
  ASSERT_EQ(u.GetFileCount(), static_cast<int>(contents.size()));
  for (int i = 0; i < u.GetFileCount(); ++i) {
    EXPECT_EQ(u.GetZipName(i), L"f" + std::to_wstring(i) + L".dat");
    std::unique_ptr<IRandomReadStream> s = u.UnzipFileAt(i);
    ASSERT_NE(s, nullptr);
    std::string back(contents[static_cast<size_t>(i)].size(), '\0');
    unsigned long got = 0;
    // Each item must come back in a single read: a result of 1 means the full count arrived.
    ASSERT_EQ(s->Read(&back[0], static_cast<unsigned long>(back.size()), got), 1);
    EXPECT_EQ(got, back.size());
    EXPECT_TRUE(back == contents[static_cast<size_t>(i)]) << i;
  }
}

}  // namespace
