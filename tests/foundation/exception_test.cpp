/*
 * Unit tests for the library's exception types and helpers. Exception writes its joined texts to
 * the code log when built. ExpParam wraps any caught exception kind into one object that records a
 * kind number and stays readable after the handler ends. CSehException::trans_func turns
 * structured-exception codes into messages and dump files, CSimpleErrorReport keeps each distinct
 * text once, share_ptr_monitor counts registered objects, and CMemBaseAlloc throws instead of
 * returning null. Tests that read logs use LogScope and stop the background log first, which
 * drains its queue, as the log tests check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

#include "foundation/log_support.h"

namespace {

using tessel::CSehException;
using tessel::Exception;
using tessel::ExpParam;
using tessel_test::LogLines;
using tessel_test::LogScope;

// Stops the background writer before reading, so every line queued so far is on disk; the next
// write starts the worker again.
std::vector<std::wstring> CodeLogAfterStop(const LogScope& scope) {
  tessel::access::CBLog::StopBkLog();
  return LogLines(scope.codeLog());
}

TEST(Exception, StoresTextsAndLogsThemJoined) {
  LogScope scope;
  {
    // A null detail reads back as an empty string, and the logged line is then the text alone:
    // "a".
    Exception a(L"a", nullptr);
    EXPECT_STREQ(L"a", a.what());
    EXPECT_STREQ(L"", a.detail());
    Exception b(L"x1", L"y1");
    EXPECT_STREQ(L"y1", b.detail());
    Exception copy(b);  // copies log nothing
    EXPECT_STREQ(L"x1", copy.what());
  }
  // Read after the block ends: b's line joins what and detail with no separator, so "x1" and "y1"
  // give "x1y1", while a's line is "a" alone.
  std::vector<std::wstring> lines = CodeLogAfterStop(scope);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(L"a", lines[0]);
  EXPECT_EQ(L"x1y1", lines[1]);
}

TEST(ExpParam, NormalisesEachKind) {
  LogScope scope;
  std::bad_alloc bad;
  ExpParam fromBadAlloc(bad);
  // Kind numbers as these checks use them: 0 for a library Exception, 1 for a std::exception, 2
  // for a CSehException and 3 for an ATL exception; for bad_alloc only GetStdExp is non-null.
  EXPECT_EQ(1, fromBadAlloc.GetKind());
  EXPECT_STREQ(L"内存申请失败!", fromBadAlloc.what());
  ASSERT_NE(nullptr, fromBadAlloc.GetStdExp());
  EXPECT_EQ(nullptr, fromBadAlloc.GetSdkExp());
  EXPECT_EQ(nullptr, fromBadAlloc.GetSehExp());
  EXPECT_EQ(nullptr, fromBadAlloc.GetAtlExp());

  std::runtime_error err("plain text");
  // A std::exception's narrow what() text comes back as the same wide text.
  EXPECT_STREQ(L"plain text", ExpParam(err).what());

  tessel::CAtlException atl(static_cast<tessel::HRESULT>(0x80070057u));
  ExpParam fromAtl(atl);
  EXPECT_EQ(3, fromAtl.GetKind());
  // The ATL message embeds the HRESULT as eight hex digits with no prefix.
  EXPECT_STREQ(L"atl异常,异常值：80070057", fromAtl.what());
  EXPECT_EQ(atl.m_hr, fromAtl.GetAtlExp()->m_hr);

  Exception lib(L"lib", L"detail");
  ExpParam fromLib(lib);
  EXPECT_EQ(0, fromLib.GetKind());
  EXPECT_STREQ(L"detail", fromLib.detail());
  EXPECT_STREQ(L"lib", fromLib.GetSdkExp()->what());
  // Copying an ExpParam keeps kind 0 and the same what() text.
  ExpParam again(fromLib);
  EXPECT_EQ(0, again.GetKind());
  EXPECT_STREQ(L"lib", again.what());

  // A CSehException may carry a null record; the wrapper still reports kind 2 and keeps its text.
  CSehException seh(nullptr, L"seh", nullptr);
  ExpParam fromSeh(seh);
  EXPECT_EQ(2, fromSeh.GetKind());
  EXPECT_STREQ(L"seh", fromSeh.GetSehExp()->what());
}

TEST(ExpParam, WritesTwoCodeLogLinesTheFirstEmptyForStdExceptions) {
  LogScope scope;
  {
    std::runtime_error err("boom");
    ExpParam p(err);
  }
  std::vector<std::wstring> lines = CodeLogAfterStop(scope);
  // Exactly two lines, because nothing else in the block writes to the code log:
  // std::runtime_error is not a library type.
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(L"", lines[0]);
  EXPECT_EQ(L"boom", lines[1]);
}

TEST(ExpParam, ThrownByValueAndCaughtAsException) {
  try {
    std::runtime_error err("inner");
    // Caught as Exception&, which needs ExpParam to derive publicly from Exception; what() is read
    // through the base.
    throw ExpParam(err);
  } catch (Exception& e) {
    EXPECT_STREQ(L"inner", e.what());
  }
}

// The usual host pattern: wrap inside the handler, rethrow by value, read the
// ExpParam after the handler (and with it the caught object) is gone.
template <typename Throw>
ExpParam WrapCaught(Throw raise) {
  // Each caught kind is rewrapped and thrown by value from inside its handler, so the caught
  // object is destroyed before the outer handler returns a copy; the checks in the next test show
  // the copy owns what it reports.
  try {
    try {
      raise();
    } catch (CSehException& e) {
      throw ExpParam(e);
    } catch (Exception& e) {
      throw ExpParam(e);
    } catch (std::exception& e) {
      throw ExpParam(e);
    } catch (tessel::CAtlException& e) {
      throw ExpParam(e);
    }
  } catch (ExpParam& p) {
    return static_cast<const ExpParam&>(p);  // plain copy, not a new wrapper
  }
  // Reached only when raise returns without throwing; static keeps the placeholder alive past the
  // return, so the function still yields an ExpParam after reporting the failure.
  static std::runtime_error none("not thrown");
  ADD_FAILURE() << "nothing thrown";
  return ExpParam(none);
}

TEST(ExpParam, KeepsWhatTheHostReadsAfterTheSourceIsGone) {
  // A fake structured-exception record whose pointer must come back unchanged from the wrapped
  // CSehException below.
  tessel::EXCEPTION_POINTERS* record = tessel::MakeSehRecord(0xC0000094u, nullptr, 0, 0);
  ExpParam lib = WrapCaught([] { throw Exception(L"lib", L"detail"); });
  ASSERT_NE(nullptr, lib.GetSdkExp());
  EXPECT_STREQ(L"lib", lib.GetSdkExp()->what());
  EXPECT_STREQ(L"detail", lib.GetSdkExp()->detail());

  // Throwing an ExpParam lands in the Exception& handler, so the library text survives being
  // wrapped twice.
  ExpParam nested = WrapCaught([&] { throw ExpParam(lib); });
  ASSERT_NE(nullptr, nested.GetSdkExp());
  EXPECT_STREQ(L"lib", nested.GetSdkExp()->what());

  ExpParam std1 = WrapCaught([] { throw std::runtime_error("narrow text"); });
  ASSERT_NE(nullptr, std1.GetStdExp());
  EXPECT_STREQ("narrow text", std1.GetStdExp()->what());
  ExpParam oom = WrapCaught([] { throw std::bad_alloc(); });
  // The stored std exception keeps its dynamic type, so the wrapper holds a bad_alloc rather than
  // a sliced std::exception.
  EXPECT_NE(nullptr, dynamic_cast<std::bad_alloc*>(oom.GetStdExp()));

  ExpParam seh = WrapCaught([&] { throw CSehException(record, L"seh", L"d"); });
  ASSERT_NE(nullptr, seh.GetSehExp());
  EXPECT_STREQ(L"seh", seh.GetSehExp()->what());
  EXPECT_EQ(record, seh.GetSehExp()->GetExptionInfo());

  // AtlThrow raises a CAtlException carrying the given HRESULT, which the last handler rewraps as
  // kind 3.
  ExpParam atl = WrapCaught([] { tessel::AtlThrow(static_cast<tessel::HRESULT>(0x8007000Eu)); });
  ASSERT_NE(nullptr, atl.GetAtlExp());
  EXPECT_EQ(static_cast<tessel::HRESULT>(0x8007000Eu), atl.GetAtlExp()->m_hr);
  EXPECT_EQ(3, atl.GetKind());

  // A copy outlives the original too.
  auto original = std::make_unique<ExpParam>(static_cast<const ExpParam&>(seh));
  ExpParam copy(static_cast<const ExpParam&>(*original));
  // Destroying the heap original before reading shows that the copy does not depend on the
  // original's storage.
  original.reset();
  EXPECT_STREQ(L"seh", copy.GetSehExp()->what());
}

TEST(DmpException, IsNotCaughtAsException) {
  // Both guards point the application directory at an empty folder, so the dump counted below can
  // only come from this throw.
  tessel_test::TempDir dir;
  tessel_test::ScopedApplicationDirectory appDir(dir.path());
  bool caughtAsBase = false, caughtAsSelf = false;
  try {
    try {
      throw tessel::DmpException(L"dump me", nullptr);
    } catch (Exception&) {
      caughtAsBase = true;
    }
  } catch (tessel::DmpException& e) {
    caughtAsSelf = true;
    EXPECT_STREQ(L"dump me", e.what());
  }
  tessel::access::CBLog::StopBkLog();
  EXPECT_FALSE(caughtAsBase);
  EXPECT_TRUE(caughtAsSelf);
  // It wrote a dump of the current state in the application directory.
  EXPECT_EQ(1u, tessel_test::DumpFiles(dir.path()).size());
}

// One row of the trans_func table: the code passed in, the message expected and whether a dump
// file must appear.
struct TransCase {
  uint32_t code;
  const wchar_t* message;
  bool dumps;
};

TEST(CSehException, TransFuncMessagesAndDumps) {
  // The first two messages carry 1234, the fourth value given to MakeSehRecord; the last row shows
  // that an unlisted code falls to a general message ending in the code as lower-case hex.
  const TransCase cases[] = {
      {0xC0000005u, L"内存操作异常,位置1234", true},
      {0xC0000006u, L"内存操作异常,位置1234", true},
      {0xC0000008u, L"无效句病异常", true},
      {0xC0000017u, L"内存申请失败", false},
      {0xC0000094u, L"被 0 除异常 ", true},
      {0xC000001Du, L"其他结构化异常,额类型：c000001d", true},
  };
  for (const TransCase& c : cases) {
    // A fresh folder for each code, so each row sees zero or one dump file of its own.
    tessel_test::TempDir dir;
    tessel_test::ScopedApplicationDirectory appDir(dir.path());
    tessel::EXCEPTION_POINTERS* info =
        tessel::MakeSehRecord(c.code, reinterpret_cast<void*>(0x10), 0, static_cast<uintptr_t>(0x1234));
    try {
      // Expected to throw for every code here; returning at all is reported as a failure.
      CSehException::trans_func(c.code, info);
      ADD_FAILURE() << "trans_func returned";
    } catch (CSehException& e) {
      EXPECT_STREQ(c.message, e.what()) << std::hex << c.code;
      // The exception keeps the very record pointer it was given.
      EXPECT_EQ(info, e.GetExptionInfo());
    }
    tessel::access::CBLog::StopBkLog();
    EXPECT_EQ(c.dumps ? 1u : 0u, tessel_test::DumpFiles(dir.path()).size()) << std::hex << c.code;
  }
}

TEST(CSehException, NullRecordIsUnknown) {
  try {
    // A null record is accepted and gives the fallback message together with a null record
    // pointer.
    CSehException::trans_func(0, nullptr);
  } catch (CSehException& e) {
    EXPECT_STREQ(L"未知的异常", e.what());
    EXPECT_EQ(nullptr, e.GetExptionInfo());
  }
}

class CountingReport : public tessel::commkit::CSimpleErrorReport {
 public:
  // calls is atomic because the concurrent test invokes CallBack from four threads at once.
  void CallBack(const wchar_t*) override { ++calls; }
  std::atomic<int> calls{0};
};

TEST(ErrorReport, DropsDuplicatesAndCallsBackOncePerNewText) {
  CountingReport r;
  // ReportError returns true only for a text not stored yet, and the comparison is case-sensitive,
  // so "e1" and "E1" make two entries.
  EXPECT_TRUE(r.ReportError(L"e1"));
  EXPECT_FALSE(r.ReportError(L"e1"));
  EXPECT_TRUE(r.ReportError(L"E1"));  // case matters
  EXPECT_EQ(2, r.GetCount());
  EXPECT_EQ(2, r.calls.load());
  // Entries keep their insertion order; valid indices run from 0 to GetCount()-1, and anything
  // outside throws CSehException.
  EXPECT_STREQ(L"E1", r.GetErrorAt(1));
  EXPECT_THROW(r.GetErrorAt(2), CSehException);
  EXPECT_THROW(r.GetErrorAt(-1), CSehException);

  CountingReport other;
  other.ReportError(L"e1");
  other.ReportError(L"e2");
  // Append passes other's texts through the duplicate check: "e1" is already present and only "e2"
  // is added, so the count and the callback total both go from 2 to 3.
  r.Append(&other);
  EXPECT_EQ(3, r.GetCount());
  EXPECT_EQ(3, r.calls.load());
  r.RemoveAll();
  EXPECT_EQ(0, r.GetCount());
}

TEST(ErrorReport, ConcurrentReportersSeeEachTextOnce) {
  CountingReport r;
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  // Four threads each report 500 texts drawn from 100 distinct ones, 2000 calls in all; each text
  // must be accepted, stored and called back exactly once, so the check and the insert cannot be
  // split between threads.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (r.ReportError(tessel::Format(L"error %d", i % 100).c_str())) ++accepted;
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(100, r.GetCount());
  EXPECT_EQ(100, accepted.load());
  EXPECT_EQ(100, r.calls.load());
}

TEST(ShareMonitor, CountsLiveObjects) {
  tessel::share_data a, b;
  tessel::share_ptr_monitor watch("watch", 0);
  // The counts are process-wide, so the test compares against values read before its own inc
  // calls.
  uint32_t base = tessel::share_ptr_monitor::current_count();
  size_t regs = tessel::share_ptr_monitor::registered_count();
  tessel::share_ptr_monitor::inc(&a, "a");
  tessel::share_ptr_monitor::inc(&b, std::string(400, 'n').c_str());  // long names keep their tail
  EXPECT_EQ(base + 2, tessel::share_ptr_monitor::current_count());
  // watch was built before both inc calls and reports exactly those two.
  EXPECT_EQ(2, watch.increment_count());
  tessel::share_ptr_monitor::dec(&a);
  // Trace: base+2 after both inc calls, base+1 after the first dec and base after this one, while
  // the registry drops a's entry only once, leaving regs+1 until b is removed.
  tessel::share_ptr_monitor::dec(&a);  // not registered any more: still counts down
  EXPECT_EQ(base, tessel::share_ptr_monitor::current_count());
  EXPECT_EQ(regs + 1, tessel::share_ptr_monitor::registered_count());
  tessel::share_ptr_monitor::dec(&b);
  EXPECT_EQ(regs, tessel::share_ptr_monitor::registered_count());
}

TEST(MemBaseAlloc, ThrowsOutOfMemoryInsteadOfNull) {
  // Each Exp call returns plain heap memory that std::free releases; the calloc variant zeroes 4 ×
  // 4 = 16 bytes, so index 15 is the last byte.
  void* p = tessel::CMemBaseAlloc::ExpMalloc(16);
  p = tessel::CMemBaseAlloc::ExpRealloc(p, 64);
  std::free(p);
  p = tessel::CMemBaseAlloc::ExpCalloc(4, 4);
  EXPECT_EQ(0, static_cast<unsigned char*>(p)[15]);
  std::free(p);
  try {
    // A request for half of SIZE_MAX is expected to fail and surface as a CAtlException with this
    // HRESULT rather than as a null pointer.
    tessel::CMemBaseAlloc::ExpMalloc(static_cast<size_t>(-1) / 2);
    ADD_FAILURE() << "no exception";
  } catch (tessel::CAtlException& e) {
    EXPECT_EQ(static_cast<tessel::HRESULT>(0x8007000Eu), e.m_hr);
  }
}

}  // namespace
