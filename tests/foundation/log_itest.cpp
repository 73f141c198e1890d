/*
 * Integration tests of the two file logs. CBLog hands lines to a background worker that writes
 * daily files under ProjectLog in the application directory, and CLog writes directly to one file
 * path. Each test isolates itself with LogScope, writes, then calls StopBkLog so the worker's
 * queue is drained before the files are read back through LogLines. The cases cover repeat
 * capping, per-thread order, UTF-16LE with one BOM, the fallback to a numbered file name when the
 * target cannot be written, and the cleanup of old files when the worker starts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "foundation/log_support.h"
#include "platform/platform.h"

namespace {

using tessel::access::CBLog;
using tessel_test::LogLines;
using tessel_test::LogScope;
using tessel_test::Today;
namespace pf = tessel::platform;

// Exact-match count of one text among the line texts LogLines returns.
size_t CountOf(const std::vector<std::wstring>& lines, const std::wstring& text) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

TEST(BackgroundLog, CodeLogRepeatsAreCappedAt16NormalLinesNever) {
  LogScope scope;
  // Twenty identical writes to each log: the code log keeps only the first 16 repeats, the normal
  // log keeps all 20, and a different text afterwards still gets through.
  for (int i = 0; i < 20; ++i) {
    CBLog::WriteLog(CBLog::eCodeLog, L"same text");
    CBLog::WriteLog(CBLog::eNormalLog, L"same text");
  }
  CBLog::WriteLog(CBLog::eCodeLog, L"other text");
  CBLog::StopBkLog();
  bool ok = false;
  // ok also confirms that every stored line has the time-stamp layout and a CRLF ending.
  std::vector<std::wstring> code = LogLines(scope.codeLog(), &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(16u, CountOf(code, L"same text"));
  EXPECT_EQ(1u, CountOf(code, L"other text"));
  EXPECT_EQ(20u, CountOf(LogLines(scope.normalLog()), L"same text"));
}

TEST(BackgroundLog, OtherTypesGoToDefaultxInTheRoot) {
  LogScope scope;
  // 7 is neither eCodeLog nor eNormalLog, so the line lands in defaultx.Log<date>.txt directly
  // under ProjectLog rather than in a subfolder.
  CBLog::WriteLog(static_cast<CBLog::eLgType>(7), L"odd type");
  CBLog::StopBkLog();
  std::vector<std::wstring> lines = LogLines(scope.root() + L"defaultx.Log" + Today() + L".txt");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(L"odd type", lines[0]);
}

TEST(BackgroundLog, StopDrainsEveryLineFromManyThreads) {
  LogScope scope;
  // 4 threads × 2000 lines = 8000 lines, every one of which must be present after the stop.
  const int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) CBLog::WriteLog(CBLog::eNormalLog, tessel::Format(L"t%d line %d", t, i));
    });
  for (std::thread& th : threads) th.join();
  CBLog::StopBkLog();
  std::vector<std::wstring> lines = LogLines(scope.normalLog());
  ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
  // Each thread's lines stay in the order it handed them over.
  std::vector<int> next(kThreads, 0);
  // Lines from different threads may interleave in any way; only each thread's own indices must
  // rise 0, 1, 2 and so on, which next[t] tracks.
  for (const std::wstring& l : lines) {
    int t = 0, i = 0;
    ASSERT_EQ(2, swscanf(l.c_str(), L"t%d line %d", &t, &i));
    EXPECT_EQ(next[t]++, i);
  }
}

TEST(BackgroundLog, FilesAreUtf16LeWithBom) {
  LogScope scope;
  std::wstring text = L"中文 \U0001F600 end";
  CBLog::WriteLog(CBLog::eNormalLog, text);
  CBLog::StopBkLog();
  // Raw bytes are checked, so the test covers the encoding on disk and not just what the decoder
  // returns.
  std::string bytes = tessel_test::ReadFileBytes(scope.normalLog());
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ("\xFF\xFE", bytes.substr(0, 2));
  // The emoji is a surrogate pair on disk whatever wchar_t is.
  std::string pair = "\x3D\xD8\x00\xDE";
  EXPECT_NE(std::string::npos, bytes.find(pair));
  // Decoding back must give the original text, surrogate pair included.
  std::vector<std::wstring> lines = LogLines(scope.normalLog());
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(text, lines[0]);
}

TEST(BackgroundLog, AppendsToAnExistingFileAndKeepsOneBom) {
  LogScope scope;
  CBLog::WriteLog(CBLog::eNormalLog, L"first");
  CBLog::StopBkLog();
  // Writing after a stop starts the worker again, and it appends to the same day's file.
  CBLog::WriteLog(CBLog::eNormalLog, L"second");
  CBLog::StopBkLog();
  // LogLines strips only a leading BOM, so a second BOM in the middle would spoil the second
  // line's time stamp and text; two clean lines show there is one BOM.
  std::vector<std::wstring> lines = LogLines(scope.normalLog());
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(L"first", lines[0]);
  EXPECT_EQ(L"second", lines[1]);
}

TEST(BackgroundLog, AMegabyteLineIsWrittenWhole) {
  LogScope scope;
  // 1 << 20 = 1,048,576 wide characters in a single line, which must come back whole and unsplit.
  std::wstring big(1 << 20, L'x');
  CBLog::WriteLog(CBLog::eNormalLog, big);
  CBLog::StopBkLog();
  std::vector<std::wstring> lines = LogLines(scope.normalLog());
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(big, lines[0]);
}

TEST(BackgroundLog, UncreatableRootLosesLinesQuietly) {
  tessel_test::TempDir dir;
  // The "application directory" is a file: nothing below it can be created.
  std::wstring file = dir.file(L"not_a_dir");
  ASSERT_TRUE(tessel_test::WriteFileBytes(file, "x"));
  // Stopped first so that the next write starts a worker that sees the redirected directory.
  CBLog::StopBkLog();
  tessel_test::ScopedApplicationDirectory appDir(file);
  CBLog::WriteLog(CBLog::eNormalLog, L"nowhere to go");
  // An empty path sends CLog back to its default file, which also lies under the unusable
  // directory.
  tessel::commkit::CLog::SetFilePath(L"");
  tessel::commkit::CLog::WriteLog(L"nowhere either");
  CBLog::StopBkLog();  // returns: the worker dropped the text
  // The blocking file still holds only "x", so neither logger wrote into it.
  EXPECT_EQ(std::string("x"), tessel_test::ReadFileBytes(file));
}

TEST(BackgroundLog, ReadOnlyFileLosesNoLine) {
  LogScope scope;
  std::wstring target = scope.normalLog();
  ASSERT_TRUE(pf::CreateDirectories(target.substr(0, target.find_last_of(pf::PathSeparator()))));
  // The target exists, holding only a BOM, before it is made read-only.
  ASSERT_TRUE(tessel_test::WriteFileBytes(target, "\xFF\xFE"));
  ASSERT_TRUE(pf::SetReadOnly(target, true));
  CBLog::WriteLog(CBLog::eNormalLog, L"kept somewhere");
  CBLog::StopBkLog();
  // Cleared again so the file is not left read-only after the test.
  pf::SetReadOnly(target, false);
  // Where the file refuses writing (not for a POSIX superuser) the numbered name takes the line.
  std::wstring dir = target.substr(0, target.find_last_of(pf::PathSeparator()) + 1);
  std::vector<std::wstring> lines = LogLines(target), numbered = LogLines(dir + L"1_log" + Today() + L".txt");
  lines.insert(lines.end(), numbered.begin(), numbered.end());
  // Either the target or the numbered fallback holds the line, exactly once in total.
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(L"kept somewhere", lines[0]);
}

TEST(DirectLog, RefusedFileNameIsQuiet) {
  LogScope scope;
  // The name carries characters that many file systems reject; whether this write succeeds can
  // differ, so only the absence of exceptions is checked.
  std::wstring path = scope.dir() + L"bad<>|?*\x01name.txt";
  tessel::commkit::CLog::SetFilePath(path);
  EXPECT_NO_THROW(tessel::commkit::CLog::WriteLog(L"maybe"));
  EXPECT_NO_THROW(tessel::commkit::CLog::WriteLog(L"again"));  // the writer is not left blocked
  tessel::commkit::CLog::SetFilePath(L"");
  tessel::commkit::CLog::WriteLog(L"default again");
  // Only the line written after the reset is in the default file; the two earlier lines went
  // nowhere or to the odd name.
  EXPECT_EQ(1u, LogLines(tessel::commkit::CLog::GetFilePath()).size());
  tessel::commkit::CLog::SetFilePath(L"");
}

// Holds a file open for writing without write sharing until killed or told.
TESSEL_CHILD(hold_file) {
  // kShareRead lets others read the file but not write it, which is what makes the logger fall
  // back; exit code 3 reports that the open itself failed.
  pf::FileHandle h = pf::OpenFile(tessel::FromUtf8(args.at(0)), pf::kAccessWrite, pf::kShareRead, pf::kOpenAlways);
  if (!h) return 3;
  // Wait for the parent to remove the marker file.
  std::wstring marker = tessel::FromUtf8(args.at(1));
  // The .ready file tells the parent that the handle is held; the loop then waits at most 3000 ×
  // 10 ms = 30 s for the marker to be deleted.
  tessel_test::WriteFileBytes(marker + L".ready", "1");
  for (int i = 0; i < 3000 && pf::PathExists(marker); ++i) pf::SleepMs(10);
  pf::CloseFile(h);
  return 0;
}

TEST(BackgroundLog, FileHeldByAnotherProcessFallsBackToNumberedName) {
  LogScope scope;
  std::wstring target = scope.normalLog();
  ASSERT_TRUE(pf::CreateDirectories(target.substr(0, target.find_last_of(pf::PathSeparator()))));
  std::wstring marker = scope.dir() + L"marker";
  ASSERT_TRUE(tessel_test::WriteFileBytes(marker, "1"));
  int code = -1;
  // RunSelf returns the child's exit code and so blocks until the child exits; running it on a
  // thread lets the parent write while the child holds the file.
  std::thread child([&] {
    code = tessel_test::RunSelf({"--child=hold_file", tessel::ToUtf8(target), tessel::ToUtf8(marker)});
  });
  // Waits up to 6000 × 10 ms = 60 s for the child to report that it holds the file.
  for (int i = 0; i < 6000 && !pf::PathExists(marker + L".ready"); ++i) pf::SleepMs(10);
  ASSERT_TRUE(pf::PathExists(marker + L".ready"));
  CBLog::WriteLog(CBLog::eNormalLog, L"went elsewhere");
  // The stop comes before the marker is deleted, so the write happens while the child still holds
  // the file.
  CBLog::StopBkLog();
  pf::DeleteFile(marker);
  child.join();
  EXPECT_EQ(0, code);
  std::wstring dir = target.substr(0, target.find_last_of(pf::PathSeparator()) + 1);
  // The line lands in 1_log<date>.txt beside the held file.
  std::vector<std::wstring> lines = LogLines(dir + L"1_log" + Today() + L".txt");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(L"went elsewhere", lines[0]);
}

TEST(BackgroundLog, WorkerStartKeepsSevenNewestPerSeriesAndDeletesUndated) {
  LogScope scope;
  std::wstring dir = scope.root() + LogScope::Native(L"codelog\\");
  ASSERT_TRUE(pf::CreateDirectories(dir));
  // Nine dated files in one series; the worker should keep the seven newest, days 3 to 9.
  for (int day = 1; day <= 9; ++day)
    ASSERT_TRUE(tessel_test::WriteFileBytes(dir + tessel::Format(L"log2001-01-%02d.txt", day), "x"));
  ASSERT_TRUE(tessel_test::WriteFileBytes(dir + L"other2001-01-01.txt", "x"));  // its own series
  ASSERT_TRUE(tessel_test::WriteFileBytes(dir + L"SaveFile.log", "x"));
  ASSERT_TRUE(tessel_test::WriteFileBytes(scope.root() + L"SaveFile.log", "x"));
  ASSERT_TRUE(tessel_test::WriteFileBytes(dir + L"log0000-01-01.txt", "x"));  // year 0: not a date
  // The first write starts the worker, and the cleanup runs when the worker starts.
  CBLog::WriteLog(CBLog::eNormalLog, L"start the worker");
  CBLog::StopBkLog();
  for (int day = 1; day <= 9; ++day)
    EXPECT_EQ(day >= 3, pf::PathExists(dir + tessel::Format(L"log2001-01-%02d.txt", day))) << day;
  EXPECT_TRUE(pf::PathExists(dir + L"other2001-01-01.txt"));
  EXPECT_FALSE(pf::PathExists(dir + L"SaveFile.log"));
  EXPECT_FALSE(pf::PathExists(scope.root() + L"SaveFile.log"));
  EXPECT_FALSE(pf::PathExists(dir + L"log0000-01-01.txt"));
}

TEST(DirectLog, DefaultFileIsSoftWorkingInfoWithBom) {
  LogScope scope;
  tessel::commkit::CLog::SetFilePath(L"");
  tessel::commkit::CLog::WriteLog(L"direct one");
  tessel::commkit::CLog::WriteLog(L"direct two");
  // The default direct file sits in ProjectLog and carries today's date.
  std::wstring expected = scope.root() + L"SoftWorkingInfo.Log" + Today() + L".txt";
  EXPECT_EQ(expected, tessel::commkit::CLog::GetFilePath());
  std::string bytes = tessel_test::ReadFileBytes(expected);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ("\xFF\xFE", bytes.substr(0, 2));
  std::vector<std::wstring> lines = LogLines(expected);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(L"direct two", lines[1]);
  tessel::commkit::CLog::SetFilePath(L"");
}

TEST(DirectLog, SetFilePathCreatesTheFolder) {
  LogScope scope;
  // Native turns the backslash in the literal into the platform separator; the mine folder does
  // not exist yet.
  std::wstring path = scope.dir() + LogScope::Native(L"mine\\direct.txt");
  tessel::commkit::CLog::SetFilePath(path);
  tessel::commkit::CLog::WriteLog(L"here");
  std::vector<std::wstring> lines = LogLines(path);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(L"here", lines[0]);
  tessel::commkit::CLog::SetFilePath(L"");
}

TEST(LogLine, HasTheFixedLayout) {
  std::wstring line = tessel::FormatLogLine(L"abc");
  // A 25-character prefix "yyyy/mm/dd hh:mm:ss.mmm \t", the 3-character text and CRLF: 25 + 3 + 2
  // = 30.
  ASSERT_EQ(25u + 3u + 2u, line.size());
  // Position 23 is the space before the tab that ends the prefix.
  EXPECT_EQ(L" \tabc\r\n", line.substr(23));
  EXPECT_EQ(L'/', line[4]);
  EXPECT_EQ(L'.', line[19]);
}

}  // namespace
