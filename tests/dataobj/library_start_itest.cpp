// Start-up loading of the enumeration folder, and the text pool's bookkeeping.
#include <gtest/gtest.h>

#include <string>

#include "data/enum_folder.h"
#include "data/text_pool.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "tessel/tessel.h"

namespace pf = tessel::platform;
using tessel::data::CDynamicEnum;
using tessel_test::TempDir;
using tessel_test::WriteFileBytes;

// The enumeration folder lies under the application directory. LoadEnumFolder returns the number
// of files that failed and keeps going after a bad one. It loads only names ending exactly in
// ".xml" and skips a directory with that ending.
TEST(LibraryStart, LoadsEveryXmlFileAndGoesOnAfterAFailure) {
  TempDir app;
  tessel_test::ScopedApplicationDirectory scoped(app.path());
  std::wstring folder = tessel::data::EnumFolder();
  EXPECT_EQ(folder, pf::NativePath(app.path() + L"PluginsConfig\\KqTesselEx\\Enum\\"));
  EXPECT_EQ(tessel::data::LoadEnumFolder(folder), 0);  // no folder: nothing to do
  ASSERT_TRUE(pf::CreateDirectories(folder));
  ASSERT_TRUE(WriteFileBytes(folder + L"1.xml", "<DynEnum><e Name=\"S1\"><i Value=\"1\" Text=\"a\"/></e></DynEnum>"));
  // A failing file shows a dialog where the platform has one: only where none blocks.
  const bool quiet = !pf::MessageBoxShowsDialog();
  if (quiet) ASSERT_TRUE(WriteFileBytes(folder + L"2.xml", "<Bad/>"));
  ASSERT_TRUE(WriteFileBytes(folder + L"3.xml", "<DynEnum><e Name=\"S3\"/></DynEnum>"));
  ASSERT_TRUE(WriteFileBytes(folder + L"4.XML", "<DynEnum><e Name=\"S4\"/></DynEnum>"));  // not ".xml" exactly
  ASSERT_TRUE(WriteFileBytes(folder + L"5.txt", "<DynEnum><e Name=\"S5\"/></DynEnum>"));
  ASSERT_TRUE(pf::CreateDirectory(folder + L"6.xml"));
  // One failure is counted when the bad file was written, and none otherwise.
  EXPECT_EQ(tessel::data::LoadEnumFolder(folder), quiet ? 1 : 0);
  CDynamicEnum* e = CDynamicEnum::GetInst();
  EXPECT_NE(e->GetEnumInfoArray(L"S1"), nullptr);
  EXPECT_NE(e->GetEnumInfoArray(L"S3"), nullptr);
  EXPECT_EQ(e->GetEnumInfoArray(L"S4"), nullptr);
  EXPECT_EQ(e->GetEnumInfoArray(L"S5"), nullptr);
}

// Two objects with equal text add one pool entry, which goes away once both are destroyed.
TEST(TextPool, LastReleaseFreesTheText) {
  size_t before = tessel::data::TextPoolCount();
  {
    tessel::data::CObject a(L"pool-count-probe");
    tessel::data::CObject b(L"pool-count-probe");
    EXPECT_EQ(tessel::data::TextPoolCount(), before + 1);
  }
  EXPECT_EQ(tessel::data::TextPoolCount(), before);
}
