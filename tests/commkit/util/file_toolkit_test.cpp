/*
 * Covers CFileToolkit path splitting: the directory keeps its trailing separator and the extension
 * keeps its dot. The last dot of the file name splits base from extension, and a dot in the
 * directory part is ignored. File-name validation can report the offending character, and the
 * existence checks run against a temporary directory.
 */
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tessel/tessel.h"

namespace {

using tessel::commkit::CFileToolkit;

TEST(FileToolkit, PathPieces) {
  struct Case {
    const wchar_t* path;
    const wchar_t *dir, *logic, *base, *ext;
  } cases[] = {
      {L"C:\\a\\b.c.txt", L"C:\\a\\", L"b.c.txt", L"b.c", L".txt"},
      {L"C:\\a.b\\c", L"C:\\a.b\\", L"c", L"c", L""},
      {L"abcd.", L"", L"abcd.", L"abcd", L"."},
      {L"plain", L"", L"plain", L"plain", L""},
      {L"dir\\", L"dir\\", L"", L"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.dir, CFileToolkit::GetFileDirectory(c.path)) << tessel::ToUtf8(c.path);
    EXPECT_EQ(c.logic, CFileToolkit::GetFileLogicName(c.path)) << tessel::ToUtf8(c.path);
    EXPECT_EQ(c.base, CFileToolkit::GetFileBaseName(c.path)) << tessel::ToUtf8(c.path);
    EXPECT_EQ(c.ext, CFileToolkit::GetFileExtendName(c.path)) << tessel::ToUtf8(c.path);
  }
}

// Backslash separates on every platform. '/' separates only off Windows, where it also keeps the
// dot in "a.b" out of the extension.
TEST(FileToolkit, SlashSeparatesOnPosixOnly) {
#if TESSEL_OS_WINDOWS
  EXPECT_EQ(L"a/b.txt", CFileToolkit::GetFileLogicName(L"a/b.txt"));
#else
  EXPECT_EQ(L"b.txt", CFileToolkit::GetFileLogicName(L"a/b.txt"));
  EXPECT_EQ(L"", CFileToolkit::GetFileExtendName(L"a.b/c"));
#endif
}

// Reserved device names such as "CON", "COM1.txt" and "LPT9" fail without naming a character,
// while "con.txt" and "CONSOLE" pass. For "a:b/c" the reported character is '/'.
TEST(FileToolkit, FileNameValidation) {
  struct Case {
    const wchar_t* name;
    bool ok;
    wchar_t bad;
  } cases[] = {
      {L"a?b", false, L'?'}, {L"a:b/c", false, L'/'}, {L"CON", false, 0},    {L"COM1.txt", false, 0},
      {L"con.txt", true, 0}, {L"CONSOLE", true, 0},   {L"a\tb", false, L'\t'}, {L"LPT9", false, 0},
      {L"正常.xml", true, 0},
  };
  for (const Case& c : cases) {
    // Reset for each case, so a case that reports no character shows 0.
    wchar_t bad = 0;
    EXPECT_EQ(c.ok, CFileToolkit::CheckFileNameValidate(c.name, &bad)) << tessel::ToUtf8(c.name);
    EXPECT_EQ(c.bad, bad) << tessel::ToUtf8(c.name);
  }
  // A null out-pointer is accepted, and the check still fails.
  EXPECT_FALSE(CFileToolkit::CheckFileNameValidate(L"x|y", nullptr));
}

TEST(FileToolkit, ExistenceChecks) {
  tessel_test::TempDir dir;
  std::wstring file = dir.file(L"f.txt");
  ASSERT_TRUE(tessel_test::WriteFileBytes(file, "1"));
  EXPECT_TRUE(CFileToolkit::FileExist(file));
  EXPECT_FALSE(CFileToolkit::FileExist(dir.file(L"missing")));
  EXPECT_TRUE(CFileToolkit::DirectoryExist(dir.path()));
  EXPECT_FALSE(CFileToolkit::DirectoryExist(file));
  EXPECT_FALSE(CFileToolkit::DirectoryExist(dir.file(L"missing")));
}

}  // namespace
