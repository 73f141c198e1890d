// The single-instance guard and the exclusive file hold across processes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"
#include "tessel/tessel.h"

namespace pf = tessel::platform;
using tessel::commkit::CFileMonopolize;
using tessel::commkit::COnlyOneInstance;
using tessel_test::RunSelf;
using tessel_test::TempDir;
using tessel_test::WriteFileBytes;

namespace {
std::wstring UniqueName(const wchar_t* what) {
  return std::wstring(L"KqTesselTest_") + what + L"_" + std::to_wstring(pf::ProcessId());
}
}  // namespace

// Exit 10: first instance; 11: not first and no handle kept.
TESSEL_CHILD(instance_probe) {
  if (args.empty()) return 90;
  COnlyOneInstance guard(tessel::FromUtf8(args[0]));
  return guard.GetSuccess() ? 10 : 11;
}

// Exit 20: the file could be opened as asked; 21: it could not.
TESSEL_CHILD(file_probe) {
  if (args.size() < 2) return 90;
  uint32_t access = args[1] == "write" ? (pf::kAccessRead | pf::kAccessWrite) : pf::kAccessRead;
  pf::FileHandle h = pf::OpenFile(tessel::FromUtf8(args[0]), access, pf::kShareRead | pf::kShareWrite,
                                  pf::kOpenExisting);
  if (!h) return 21;
  pf::CloseFile(h);
  return 20;
}

TEST(COnlyOneInstance, SecondProcessIsNotFirst) {
  std::wstring name = UniqueName(L"guard");
  std::string utf8 = tessel::ToUtf8(name);
  EXPECT_EQ(RunSelf({"--child=instance_probe", utf8}), 10);  // nobody holds it yet
  {
    COnlyOneInstance first(name);
    ASSERT_TRUE(first.GetSuccess());
    EXPECT_EQ(RunSelf({"--child=instance_probe", utf8}), 11);
    COnlyOneInstance second(name);  // in this process too
    EXPECT_FALSE(second.GetSuccess());
    EXPECT_FALSE(second.Open());  // not an open-only object

    COnlyOneInstance opener(name, true);
    EXPECT_FALSE(opener.GetSuccess());
    EXPECT_TRUE(opener.Open());
    EXPECT_TRUE(opener.GetSuccess());
  }
  EXPECT_EQ(RunSelf({"--child=instance_probe", utf8}), 10);  // released with the holder
  COnlyOneInstance nobody(UniqueName(L"never_created"), true);
  EXPECT_FALSE(nobody.Open());
}

TEST(CFileMonopolize, OthersMayOnlyRead) {
  TempDir dir;
  std::wstring path = dir.file(L"held.dat");
  CFileMonopolize hold;
  EXPECT_FALSE(hold.reset(path));  // never creates
  EXPECT_FALSE(pf::PathExists(path));
  ASSERT_TRUE(WriteFileBytes(path, "data"));
  ASSERT_TRUE(hold.reset(path));
  std::string p = tessel::ToUtf8(path);
  EXPECT_EQ(RunSelf({"--child=file_probe", p, "write"}), 21);
  EXPECT_EQ(RunSelf({"--child=file_probe", p, "read"}), 20);
  hold.release();
  EXPECT_EQ(RunSelf({"--child=file_probe", p, "write"}), 20);
}
