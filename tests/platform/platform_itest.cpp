/*
 * Integration tests of the platform layer: file share modes and truncation order, the process-wide
 * fault hook on writes, flushes and replaces, crash-time file creation under non-ASCII names,
 * suspended thread start and exit codes, and text conversion, error text and GUIDs. Each test
 * works inside its own TempDir, so its files go when it returns. Tests that arm faults declare a
 * FaultReset before any ScopedFaults, so the hook is cleared on entry and cleared again on exit,
 * even when an assertion returns early.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/scoped_faults.h"
#include "support/test_support.h"
#include "tessel/tessel.h"

namespace {

namespace pf = tessel::platform;

// The fault hook is process-wide: off before and after each use.
struct FaultReset {
  // Clearing on entry means a fault left armed by an earlier test cannot fail this test's own
  // setup writes.
  FaultReset() { pf::ClearFaults(); }
  ~FaultReset() { pf::ClearFaults(); }
};

// One row: how the first handle is opened, how the second is tried while the first is still held,
// and whether that second open must succeed.
struct ShareCase {
  uint32_t firstAccess, firstShare, secondAccess, secondShare;
  bool secondOpens;
};

TEST(PlatformFiles, ShareModesDecideASecondOpen) {
  const uint32_t R = pf::kAccessRead, W = pf::kAccessWrite;
  // Refusal works both ways: the first handle's share mode must admit the second's access, and the
  // second's share mode must admit the access the first already holds; kShareNone admits no second
  // opener at all, not even a reader.
  const ShareCase cases[] = {
      {R, pf::kShareRead, R, pf::kShareRead, true},
      {R, pf::kShareRead, W, pf::kShareRead, false},        // first refuses writers
      {W, pf::kShareRead, R, pf::kShareRead | pf::kShareWrite, true},
      {W, pf::kShareRead, R, pf::kShareRead, false},        // second refuses the first's writing
      {W, pf::kShareWrite, W, pf::kShareWrite, true},
      {R, pf::kShareNone, R, pf::kShareRead, false},
      {R | W, pf::kShareRead | pf::kShareWrite, R | W, pf::kShareRead | pf::kShareWrite, true},
  };
  tessel_test::TempDir dir;
  std::wstring path = dir.file(L"shared.bin");
  ASSERT_TRUE(tessel_test::WriteFileBytes(path, "data"));
  // Row number, so a failure message names the case that broke.
  int i = 0;
  for (const ShareCase& c : cases) {
    pf::FileHandle a = pf::OpenFile(path, c.firstAccess, c.firstShare, pf::kOpenExisting);
    // ASSERT stops the whole loop, because later rows are meaningless if the file cannot be opened
    // even once.
    ASSERT_NE(nullptr, a) << i;
    pf::FileHandle b = pf::OpenFile(path, c.secondAccess, c.secondShare, pf::kOpenExisting);
    EXPECT_EQ(c.secondOpens, b != nullptr) << "case " << i;
    // b is closed only when it opened, and a is closed after it, so the next row starts with no
    // handle held.
    if (b) pf::CloseFile(b);
    pf::CloseFile(a);
    ++i;
  }
  // Once closed, nothing is held any more.
  pf::FileHandle last = pf::OpenFile(path, W, pf::kShareNone, pf::kOpenExisting);
  EXPECT_NE(nullptr, last);
  pf::CloseFile(last);
}

TEST(PlatformFiles, CreateAlwaysTruncatesOnlyAfterTheShareCheck) {
  tessel_test::TempDir dir;
  std::wstring path = dir.file(L"keep.bin");
  ASSERT_TRUE(tessel_test::WriteFileBytes(path, "precious"));
  pf::FileHandle holder = pf::OpenFile(path, pf::kAccessRead, pf::kShareRead, pf::kOpenExisting);
  ASSERT_NE(nullptr, holder);
  // The holder shares only reading, so this writer is refused; if truncation ran before the share
  // check, the read below would return an empty file instead of "precious".
  EXPECT_EQ(nullptr, pf::OpenFile(path, pf::kAccessWrite, pf::kShareRead, pf::kCreateAlways));
  pf::CloseFile(holder);
  EXPECT_EQ("precious", tessel_test::ReadFileBytes(path));
}

TEST(PlatformFiles, FaultInjectionFailsTheNthWrite) {
  FaultReset reset;
  tessel_test::TempDir dir;
  pf::FileHandle h = pf::OpenFile(dir.file(L"f.bin"), pf::kAccessWrite, pf::kShareRead, pf::kCreateAlways);
  ASSERT_NE(nullptr, h);
  // Armed after the open and with nth 2, counting only writes: "a" is write 1 and passes, "b" is
  // write 2 and fails, "c" passes again, so the file ends up holding "ac".
  tessel_test::ScopedFaults faults(pf::kFaultWrite, 2, false);
  uint32_t n = 0;
  EXPECT_TRUE(pf::WriteFile(h, "a", 1, &n));
  EXPECT_FALSE(pf::WriteFile(h, "b", 1, &n));
  // An injected write failure reports itself as disk full through LastError.
  EXPECT_EQ(pf::ErrorDiskFull(), pf::LastError());
  EXPECT_TRUE(pf::WriteFile(h, "c", 1, &n));  // one-shot
  // Persistent from the first flush: every flush fails until ClearFaults runs.
  pf::SetFault(pf::kFaultFlush, 1, true);
  EXPECT_FALSE(pf::FlushFile(h));
  EXPECT_FALSE(pf::FlushFile(h));  // persistent
  pf::ClearFaults();
  EXPECT_TRUE(pf::FlushFile(h));
  pf::CloseFile(h);
  // Read only after CloseFile, so the bytes come from the file on disk.
  EXPECT_EQ("ac", tessel_test::ReadFileBytes(dir.file(L"f.bin")));
}

TEST(PlatformFiles, ReplaceKeepsTheOldFileAsBackup) {
  FaultReset reset;
  tessel_test::TempDir dir;
  ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(L"target"), "old"));
  ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(L"new"), "new"));
  // The first replace fails through the hook and must leave target untouched; the second is
  // unhooked and must move target to backup and new to target.
  tessel_test::ScopedFaults faults(pf::kFaultReplace, 1, false);
  EXPECT_FALSE(pf::ReplaceFile(dir.file(L"target"), dir.file(L"new"), dir.file(L"backup")));
  EXPECT_EQ("old", tessel_test::ReadFileBytes(dir.file(L"target")));
  EXPECT_TRUE(pf::ReplaceFile(dir.file(L"target"), dir.file(L"new"), dir.file(L"backup")));
  EXPECT_EQ("new", tessel_test::ReadFileBytes(dir.file(L"target")));
  EXPECT_EQ("old", tessel_test::ReadFileBytes(dir.file(L"backup")));
  // A successful replace consumes the replacement file.
  EXPECT_FALSE(pf::PathExists(dir.file(L"new")));
}

TEST(PlatformFiles, CrashTimeFileServicesNameFilesAsTheOthersDo) {
  // The signal-safe encoder and the ordinary one must agree on every name.
  const wchar_t* names[] = {L"plain.txt", L"中文名.dmp", L"\U0001F600 astral.dmp", L"mixé\u00FF.dmp"};
  tessel_test::TempDir dir;
  for (const wchar_t* name : names) {
    std::wstring path = dir.file(name);
    EXPECT_TRUE(pf::SignalSafeCreateNew(path.c_str()));
    // The signal-safe create succeeds only for a path that does not exist yet.
    EXPECT_FALSE(pf::SignalSafeCreateNew(path.c_str()));  // only when new
    EXPECT_TRUE(pf::SignalSafeExists(path.c_str()));
    // Both existence checks must find the same file, which only holds when both encoders produce
    // the same on-disk name.
    EXPECT_TRUE(pf::PathExists(path));
  }
  // Exactly one file per name: an encoder that disagreed would leave a differently named extra
  // file, or none.
  EXPECT_EQ(sizeof names / sizeof names[0], tessel_test::ListFiles(dir.path()).size());
}

TEST(PlatformThreads, SuspendedThreadRunsOnResumeAndReportsItsExitCode) {
  // A capture-less lambda is needed to pass as a plain function pointer, so the counter is static;
  // ran stays 0 until the body runs, and 42 comes back only from the first run.
  static std::atomic<int> ran{0};
  uint32_t id = 0;
  pf::ThreadHandle h = pf::CreateThread([](void*) -> unsigned { return ++ran == 1 ? 42u : 0u; }, nullptr, true, 0, &id);
  ASSERT_NE(nullptr, h);
  EXPECT_NE(0u, id);
  uint32_t code = 0;
  ASSERT_TRUE(pf::GetThreadExitCode(h, &code));
  // A suspended thread has not exited, so its exit code reads as kStillActive.
  EXPECT_EQ(pf::kStillActive, code);
  pf::SleepMs(20);
  // After 20 ms a thread that really ran would already have bumped ran, so 0 shows the thread was
  // created suspended.
  EXPECT_EQ(0, ran.load());
  ASSERT_TRUE(pf::ResumeThread(h));
  // Waits at most 10000 ms for the thread to finish.
  ASSERT_TRUE(pf::WaitThread(h, 10000));
  ASSERT_TRUE(pf::GetThreadExitCode(h, &code));
  EXPECT_EQ(42u, code);
  pf::CloseThreadHandle(h);
}

TEST(PlatformText, CodePagesAndErrors) {
  EXPECT_EQ(L"中", pf::MultiByteToWide("\xE4\xB8\xAD", 3, pf::kCodePageUtf8));
  EXPECT_EQ(std::string("\xD6\xD0"), pf::WideToMultiByte(L"中", 1, 936));
  EXPECT_FALSE(pf::ErrorText(pf::ErrorFileNotFound()).empty());
  std::wstring g = pf::NewGuid();
  EXPECT_EQ(38u, g.size());
  // Two GUIDs made in a row must differ.
  EXPECT_NE(g, pf::NewGuid());
}

}  // namespace
