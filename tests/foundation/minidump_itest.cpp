/*
 * Crash-dump tests for CMiniDumper. Most faults happen in child processes started through RunSelf,
 * which install a dumper over a temporary folder and then crash by a null write, a division by
 * zero or a pure virtual call. The parent checks the exit code, that exactly one dump exists, its
 * name and its header. Other tests switch the dump-type setting between two crashes, exercise the
 * dumper's in-process rules for creation, file naming, explicit dumps and teardown, and read and
 * write the process's own memory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/log_support.h"
#include "platform/platform.h"

// External linkage: the optimiser must allow for other overriders and keep
// the virtual call that ends in the pure-call handler.
namespace crash_fixture {
struct PureBase;
void InvokeRun(PureBase* b);
// Called through a volatile function pointer: the optimiser cannot see that
// the object is still a PureBase and drop the call.
void (*volatile g_invokeRun)(PureBase*) = &InvokeRun;

struct PureBase {
  // While PureBase's constructor runs, the object's dynamic type is PureBase, so Run resolves to
  // the pure function even when a PureDerived is being built.
  PureBase() { g_invokeRun(this); }
  virtual void Run() = 0;
  virtual ~PureBase() {}
};
struct PureDerived : PureBase {
  void Run() override {}
};
void InvokeRun(PureBase* b) { b->Run(); }
}  // namespace crash_fixture

namespace {

using tessel::commkit::CMiniDumper;
using crash_fixture::PureDerived;
namespace pf = tessel::platform;

using tessel_test::DumpFiles;

// The file name after the last platform separator.
std::wstring NameOf(const std::wstring& path) { return path.substr(path.find_last_of(pf::PathSeparator()) + 1); }

// ---- child processes that crash



// The faults are the point here: keep the undefined-behaviour checker out.
#if defined(__GNUC__)
#define TESSEL_TEST_NO_UBSAN __attribute__((no_sanitize("undefined")))
#else
#define TESSEL_TEST_NO_UBSAN
#endif

// An unknown kind crashes nothing and returns 0.
TESSEL_TEST_NO_UBSAN int Crash(const std::string& kind) {
  if (kind == "null") {
    volatile int* p = nullptr;
    *p = 1;
  } else if (kind == "divide") {
    volatile int zero = 0;
    // The volatile operands keep the division until run time, so the fault really happens.
    volatile int r = 10 / zero;
    (void)r;
  } else if (kind == "purecall") {
    // Building a PureDerived runs PureBase's constructor, which makes the pure call.
    PureDerived d;
  }
  return 0;
}

// Two threads fault at the same moment: one dump at least, never a hang.
TESSEL_CHILD(double_crash) {
  std::wstring dir = tessel::FromUtf8(args.at(0));
  tessel::SetApplicationDirectory(dir);
  CMiniDumper::CreateMiniDumper(L"Twice", dir.c_str(), 0);
  std::atomic<bool> go{false};
  // The second thread spins until go is set, so both threads reach the null write at nearly the
  // same moment.
  std::thread other([&] {
    while (!go) {
    }
    Crash("null");
  });
  go = true;
  Crash("null");
  other.join();
  return 0;
}

TESSEL_CHILD(crash) {
  std::wstring dir = tessel::FromUtf8(args.at(0));
  tessel::SetApplicationDirectory(dir);
  // Crashy is the title the parent expects at the start of the dump's file name.
  CMiniDumper::CreateMiniDumper(L"Crashy", dir.c_str(), 0);
  return Crash(args.at(1));
}

class CrashTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CrashTest, LeavesExactlyOneDumpNamedByTheRules) {
  tessel_test::TempDir dir;
  int code = tessel_test::RunSelf({"--child=crash", tessel::ToUtf8(dir.path()), GetParam()});
  // The child must end abnormally; an exit code of 0 would mean that Crash returned without a
  // fault.
  EXPECT_NE(0, code);
  std::vector<std::wstring> dumps = DumpFiles(dir.path());
  ASSERT_EQ(1u, dumps.size());
  std::wstring name = NameOf(dumps[0]);
  std::wstring version = pf::ExecutableFileVersion();
  // The version in the name comes from the executable's file version, or from the library version
  // when that is empty.
  if (version.empty()) version = tessel::LibraryVersion();
  std::wstring prefix = L"Crashy(" + version + L")";
  ASSERT_EQ(prefix, name.substr(0, prefix.size()));
  // "yyyy-mm-dd,hh.mm.ss.dmp"
  std::wstring when = name.substr(prefix.size());
  // 23 characters: yyyy-mm-dd (10), the comma, hh.mm.ss and ".dmp", with the comma at index 10 and
  // the first dot at index 13.
  ASSERT_EQ(23u, when.size()) << tessel::ToUtf8(name);
  EXPECT_EQ(L',', when[10]);
  EXPECT_EQ(L'.', when[13]);
  std::string bytes = tessel_test::ReadFileBytes(dumps[0]);
#if TESSEL_OS_WINDOWS
  EXPECT_EQ("MDMP", bytes.substr(0, 4));
#else
  // Off Windows the dump is a text report with a fixed 21-byte header tag and a backtrace section.
  EXPECT_EQ("KQTESSEL-CRASH-REPORT", bytes.substr(0, 21));
  EXPECT_NE(std::string::npos, bytes.find("backtrace")) << bytes.substr(0, 200);
#endif
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashTest, ::testing::Values("null", "divide", "purecall"));

TEST(CrashDump, SimultaneousCrashesEndTheProcess) {
  tessel_test::TempDir dir;
  int code = tessel_test::RunSelf({"--child=double_crash", tessel::ToUtf8(dir.path())});
  EXPECT_NE(0, code);
  std::vector<std::wstring> dumps = DumpFiles(dir.path());
  // One or two dumps are accepted, since either thread may write one before the process ends.
  EXPECT_GE(dumps.size(), 1u);
  EXPECT_LE(dumps.size(), 2u);
  for (const std::wstring& d : dumps) EXPECT_GT(tessel_test::ReadFileBytes(d).size(), 0u) << tessel::ToUtf8(d);
}

#if !TESSEL_OS_WINDOWS
TEST(CrashReport, CarriesTheTranslatedCode) {
  tessel_test::TempDir dir;
  tessel_test::RunSelf({"--child=crash", tessel::ToUtf8(dir.path()), "divide"});
  std::vector<std::wstring> dumps = DumpFiles(dir.path());
  ASSERT_EQ(1u, dumps.size());
  // The report prints the code as sixteen hex digits after a 0x prefix.
  EXPECT_NE(std::string::npos, tessel_test::ReadFileBytes(dumps[0]).find("code 0x00000000c0000094"));
}
#endif

// Full-memory dumps: DmpType 2. Windows shows it as a Memory64List stream (9).
bool IsFullMemory(const std::string& dump) {
#if TESSEL_OS_WINDOWS
  if (dump.size() < 16 || dump.substr(0, 4) != "MDMP") return false;
  // Reads a little-endian 32-bit value at off, byte 3 being the most significant.
  auto u32 = [&](size_t off) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(dump[off + static_cast<size_t>(i)]);
    return v;
  };
  // The header holds the stream count at offset 8 and the directory's offset at 12; each directory
  // entry is 12 bytes and starts with its stream type, and the loop stops before an entry would
  // run past the end of the file.
  uint32_t count = u32(8), dirRva = u32(12);
  for (uint32_t i = 0; i < count && dirRva + 12 * (i + 1) <= dump.size(); ++i)
    if (u32(dirRva + 12 * i) == 9) return true;
  return false;
#else
  // The text report marks a full-memory dump with a line reading full-memory.
  return dump.find("\nfull-memory\n") != std::string::npos;
#endif
}

TEST(CrashDump, DmpTypeSettingSelectsFullMemory) {
  uint32_t saved = 0;
  // The current setting is saved and deleted first so that the first child sees the default type;
  // it is restored at the end.
  bool had = pf::ReadDumpTypeSetting(&saved);
  ASSERT_TRUE(pf::DeleteDumpTypeSetting());
  EXPECT_EQ(0x1174u, CMiniDumper::GetMiniDmpType());

  tessel_test::TempDir plain, full;
  tessel_test::RunSelf({"--child=crash", tessel::ToUtf8(plain.path()), "null"});
  ASSERT_TRUE(pf::WriteDumpTypeSetting(2));
  EXPECT_EQ(2u, CMiniDumper::GetMiniDmpType());
  // This child runs after the setting is written, so its dump uses type 2.
  tessel_test::RunSelf({"--child=crash", tessel::ToUtf8(full.path()), "null"});
  if (had)
    pf::WriteDumpTypeSetting(saved);
  else
    pf::DeleteDumpTypeSetting();

  std::vector<std::wstring> a = DumpFiles(plain.path()), b = DumpFiles(full.path());
  ASSERT_EQ(1u, a.size());
  ASSERT_EQ(1u, b.size());
  EXPECT_FALSE(IsFullMemory(tessel_test::ReadFileBytes(a[0])));
  EXPECT_TRUE(IsFullMemory(tessel_test::ReadFileBytes(b[0])));
}

TEST(MiniDumper, CreationRulesInOneProcess) {
  tessel_test::TempDir dir;
  std::wstring missing = dir.path() + L"no_such_dir";
  tessel_test::ScopedApplicationDirectory appDir(dir.path());
  // An empty title and a folder that does not exist still create the single dumper of this
  // process.
  CMiniDumper* d = CMiniDumper::CreateMiniDumper(L"", missing.c_str(), 0);
  ASSERT_NE(nullptr, d);
  // While one dumper exists, a second creation returns null.
  EXPECT_EQ(nullptr, CMiniDumper::CreateMiniDumper(L"Other", nullptr, 0));
  std::wstring version = pf::ExecutableFileVersion();
  if (version.empty()) version = tessel::LibraryVersion();
  EXPECT_EQ(L"Application(" + version + L")", CMiniDumper::GetAppTitle());
  // A missing directory falls back to the executable's (here: the overridden application) directory.
  EXPECT_EQ(dir.path(), CMiniDumper::GetDumpDirectory());

  // Two names taken in the same second differ by "(1)".
  std::wstring first, second;
  // Retries up to three times until both names fall in the same second, comparing their last 23
  // characters, the time stamp and the extension.
  for (int attempt = 0; attempt < 3; ++attempt) {
    first = CMiniDumper::GetFreeDempSaveFile();
    second = CMiniDumper::GetFreeDempSaveFile();
    if (first.substr(first.size() - 23) == second.substr(second.size() - 23)) break;
  }
  std::wstring title = CMiniDumper::GetAppTitle();
  // The second name adds "(1)" after the title because the first file already exists.
  EXPECT_EQ(dir.path() + title + L"(1)" + first.substr(first.size() - 23), second);
  EXPECT_TRUE(pf::PathExists(first));  // reserved at once

  // A dump on request, with user data, and the counters back at rest.
  const char note[] = "host data";
  // sizeof note counts the terminating zero, so the user stream of type 0x10000 holds 10 bytes.
  CMiniDumper::AddUserStreamInfo(0x10000, sizeof note, note);
  std::wstring target = dir.path() + L"explicit.dmp";
  // 0 is success; CheckDmpingCount is checked after each call, the failing one included.
  EXPECT_EQ(0, CMiniDumper::CreateMiniDump(nullptr, target));
  EXPECT_TRUE(CMiniDumper::CheckDmpingCount());
  std::string bytes = tessel_test::ReadFileBytes(target);
  EXPECT_GT(bytes.size(), 0u);
#if !TESSEL_OS_WINDOWS
  EXPECT_NE(std::string::npos, bytes.find("host data"));
#endif
  // Into a folder that does not exist: -3.
  EXPECT_EQ(-3, CMiniDumper::CreateMiniDump(nullptr, missing + L"/x/y.dmp"));
  EXPECT_TRUE(CMiniDumper::CheckDmpingCount());
  CMiniDumper::WaitForAllComplete();

  // The first destroy removes the dumper and returns true; a second has nothing to remove and
  // returns false.
  EXPECT_TRUE(CMiniDumper::DestroyMiniDumper());
  EXPECT_FALSE(CMiniDumper::DestroyMiniDumper());
  tessel::access::CBLog::StopBkLog();
}

TEST(MiniDumper, MessageBoxWithoutADialogLeavesItsTextInTheCodeLog) {
  if (pf::MessageBoxShowsDialog()) GTEST_SKIP() << "a real dialog would wait for a click";
  tessel_test::LogScope scope;
  // The struct destroys the dumper on scope exit, even when an assertion below ends the test
  // early.
  struct Dumper {
    CMiniDumper* d = CMiniDumper::CreateMiniDumper(L"Boxed", nullptr, CMiniDumper::kShowMessageBox);
    ~Dumper() { CMiniDumper::DestroyMiniDumper(); }
  } dumper;
  ASSERT_NE(nullptr, dumper.d);
  std::wstring target = scope.dir() + L"boxed.dmp";
  // With no dialog available, the message text goes to the code log instead.
  EXPECT_EQ(CMiniDumper::kOk, dumper.d->HappenUnhandledException(nullptr, target));
  std::wstring expected = CMiniDumper::GetAppTitle() + L": 成功将出错信息保存到 \"" + target + L"\"";
  tessel::access::CBLog::StopBkLog();
  std::vector<std::wstring> lines = tessel_test::LogLines(scope.codeLog());
  ASSERT_FALSE(lines.empty());
  // Compared as a prefix, since the logged line may continue after the quoted path.
  EXPECT_EQ(expected, lines.back().substr(0, expected.size()));
}

TEST(MiniDumper, ProcessMemoryAccess) {
  int value = 5, out = 0;
  EXPECT_TRUE(CMiniDumper::ReadMemory(&value, &out, sizeof out));
  EXPECT_EQ(5, out);
  int seven = 7;
  EXPECT_TRUE(CMiniDumper::WriteMemory(&value, &seven, sizeof seven));
  EXPECT_EQ(7, value);
  // Address 16 is expected to be unreadable, so ReadMemory reports false instead of faulting.
  EXPECT_FALSE(CMiniDumper::ReadMemory(reinterpret_cast<void*>(16), &out, sizeof out));
}

}  // namespace
