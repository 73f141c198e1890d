/*
 * Integration tests of the command manager. Commands executed through CommandManager go into an
 * undo history, move to a redo history on undo and come back on redo, and commands flagged
 * unManual travel as one group with the manual command before them. Every test command writes to a
 * shared Journal when it executes, undoes, redoes or is destroyed, so each test checks both the
 * order of the steps and when the manager deletes what it owns. RecordingStorage and
 * CountingNotify capture the log records and completion notifications that each step produces. The
 * last tests check the text file written by CommandStorageFileStream.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/scoped_faults.h"
#include "support/test_support.h"
#include "tessel/tessel.h"

namespace cmdtest {

using tessel::CString;
using tessel::commkit::CommandBase;
using tessel::commkit::CommandCompleteNotify;
using tessel::commkit::CommandManager;
using tessel::commkit::CommandParameter;
using tessel::commkit::CommandStorageFileStream;
using tessel::commkit::CommandStorageStream;
using tessel::commkit::ExecuteTypeEnum;
using tessel::commkit::etExecute;
using tessel::commkit::etPre;
using tessel::commkit::etRedo;
using tessel::commkit::etUndo;

// Exceptions write the code log under the application directory: keep it
// out of the build tree.
class AppDirEnvironment : public ::testing::Environment {
 public:
  // Runs once before any test; the temporary folder must exist before it becomes the application
  // directory.
  void SetUp() override {
    m_dir.reset(new tessel_test::TempDir);
    tessel::SetApplicationDirectory(m_dir->path());
  }
  // The log is stopped first, then the application directory is cleared, and only then is the
  // temporary folder deleted.
  void TearDown() override {
    tessel::access::CBLog::StopBkLog();
    tessel::SetApplicationDirectory(L"");
    m_dir.reset();
  }

 private:
  // Held by pointer so that the folder is created in SetUp rather than when the environment is
  // registered, and removed in TearDown.
  std::unique_ptr<tessel_test::TempDir> m_dir;
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new AppDirEnvironment);

// What happened, in order: "exec A", "undo B", "redo A", "del A".
struct Journal {
  // Each entry is "verb name", so a whole test run can be compared as one vector.
  std::vector<std::string> events;
  void Add(const std::string& what, const std::string& name) { events.push_back(what + " " + name); }
};

// Counts its own destruction through a counter owned by the test, which shows how many times the
// command deleted its parameter.
class Param : public CommandParameter {
 public:
  explicit Param(int* deleted) : m_deleted(deleted) {}
  ~Param() override { ++*m_deleted; }

 private:
  int* m_deleted;
};

class TestCommand : public CommandBase {
 public:
  // unManual sets the flag that makes this command join the group of the command before it; in the
  // first test B, built with true, is undone and redone together with A.
  TestCommand(Journal* j, const std::string& name, bool unManual = false, CommandParameter* p = nullptr)
      : CommandBase(p), m_journal(j), m_name(name) {
    SetUnManualFlag(unManual);
    // The id is "id-" plus the name, so "A" gives "id-A", as QueriesAndOwnership checks.
    m_strCommandId = L"id-" + tessel::FromUtf8(name);
  }
  // The destructor is the only point where the tests see the manager delete a command.
  ~TestCommand() override { m_journal->Add("del", m_name); }
  void Execute() override {
    // Throws before writing to the journal, so a failed execute leaves no "exec" entry.
    if (failExecute) throw tessel::Exception(L"执行出错");
    m_journal->Add("exec", m_name);
  }
  void ExecuteUndo() override {
    if (failUndo) throw tessel::Exception(L"撤消出错");
    m_journal->Add("undo", m_name);
  }
  void ExecuteRedo() override { m_journal->Add("redo", m_name); }
  bool AllowUndo() override { return allowUndo; }
  // The title is the fixed prefix plus the name, e.g. "标题A" for A, which the notification reads in
  // the peak-zero test.
  CString CommandTitle() override { return L"标题" + tessel::FromUtf8(m_name); }

  // The flags are public so that a test can set them after construction and before the manager
  // call they affect.
  bool allowUndo = true;
  bool failExecute = false;
  bool failUndo = false;

 private:
  Journal* m_journal;
  std::string m_name;
};

// A command with neither undo nor redo code.
class PlainCommand : public CommandBase {
 public:
  // Only Execute is overridden, so undo and redo fall to the base class, which throws "Not
  // ExecuteUndo Code." on undo and a library exception on redo.
  void Execute() override {}
};

// Records each Storage call with the command's index at that moment.
class RecordingStorage : public CommandStorageStream {
 public:
  // index is the command's position in the undo history when the record was written, or -1 when it
  // is not there.
  struct Record {
    CommandBase* cmd;
    int index;
    ExecuteTypeEnum type;
    ResultTypeEnum result;
    CString text;
  };
  void Storage(CommandManager* m, CommandBase* cmd, ExecuteTypeEnum type, ResultTypeEnum result,
               const wchar_t* text) override {
    int index = -1;
    // index is set back to -1 on a failed search, so a value written before the search failed
    // cannot remain.
    if (!m->FindCommandIndex(cmd, index)) index = -1;
    records.push_back({cmd, index, type, result, text});
  }
  std::vector<Record> records;
};

class CountingNotify : public CommandCompleteNotify {
 public:
  // The count and last command are recorded before any throw, so the count rises even on a call
  // that throws.
  void CommandExecuteComplate(CommandBase* cmd) override {
    ++execute;
    last = cmd;
    // Reading the title inside the notification shows that the command is still alive when it is
    // reported.
    if (observe) observedTitle = cmd->CommandTitle();
    // The tests show that a std exception here ends the execution, while the library exception on
    // the next line is only logged.
    if (throwStd) throw std::runtime_error("notify");
    if (throwTessel) throw tessel::Exception(L"通知出错");
  }
  void CommandPreComplate(CommandBase*) override { ++pre; }
  int execute = 0;
  int pre = 0;
  CommandBase* last = nullptr;
  bool observe = false;
  bool throwStd = false;
  bool throwTessel = false;
  CString observedTitle;
};

// Counts only undo notifications; execute and redo go to the default.
class UndoOnlyNotify : public CommandCompleteNotify {
 public:
  // Execute and redo notifications go to the base class slots.
  void CommandUndoComplate(CommandBase*) override { ++undo; }
  int undo = 0;
};

// Index 0 is the oldest command still in the undo history.
std::vector<CommandBase*> UndoHistory(const CommandManager& m) {
  std::vector<CommandBase*> v;
  for (int i = 0; i < m.GetCount(); ++i) v.push_back(m.GetAt(i));
  return v;
}
// Entries appear in the order they were undone, so the last one is the next to redo.
std::vector<CommandBase*> RedoHistory(const CommandManager& m) {
  std::vector<CommandBase*> v;
  for (int i = 0; i < m.GetRedoCmdCount(); ++i) v.push_back(m.GetRedoCmdAt(i));
  return v;
}

// Undo takes B and then its manual A; redo restores A and then B, which gives the journal order
// checked below.
TEST(CommandManager, AutomaticCommandUndoesAndRedoesWithItsManualCommand) {
  Journal j;
  CommandManager m;
  auto* a = new TestCommand(&j, "A");
  auto* b = new TestCommand(&j, "B", true);
  ASSERT_TRUE(m.Execute(a, false, false));
  ASSERT_TRUE(m.Execute(b, false, false));

  ASSERT_TRUE(m.UndoLast(false));
  EXPECT_EQ(0, m.GetCount());
  EXPECT_EQ((std::vector<CommandBase*>{b, a}), RedoHistory(m));

  ASSERT_TRUE(m.RedoLast(false));
  EXPECT_EQ((std::vector<CommandBase*>{a, b}), UndoHistory(m));
  EXPECT_EQ(0, m.GetRedoCmdCount());
  EXPECT_EQ((std::vector<std::string>{"exec A", "exec B", "undo B", "undo A", "redo A", "redo B"}), j.events);
}

// Undo stops at B because it is manual, giving redo [D C B]; the second undo moves A, and the next
// redo brings A alone because B starts a group of its own.
TEST(CommandManager, GroupTakesOnlyTheAutomaticChainBeforeIt) {
  Journal j;
  CommandManager m;
  auto* a = new TestCommand(&j, "A");
  auto* b = new TestCommand(&j, "B");
  auto* c = new TestCommand(&j, "C", true);
  auto* d = new TestCommand(&j, "D", true);
  for (CommandBase* cmd : {static_cast<CommandBase*>(a), static_cast<CommandBase*>(b),
                           static_cast<CommandBase*>(c), static_cast<CommandBase*>(d)})
    ASSERT_TRUE(m.Execute(cmd, false, false));
  ASSERT_TRUE(m.UndoLast(false));
  EXPECT_EQ((std::vector<CommandBase*>{a}), UndoHistory(m));
  EXPECT_EQ((std::vector<CommandBase*>{d, c, b}), RedoHistory(m));
  ASSERT_TRUE(m.UndoLast(false));
  ASSERT_TRUE(m.RedoLast(false));  // A alone: the next redo entry, B, is manual
  EXPECT_EQ((std::vector<CommandBase*>{a}), UndoHistory(m));
  ASSERT_TRUE(m.RedoLast(false));
  EXPECT_EQ((std::vector<CommandBase*>{a, b, c, d}), UndoHistory(m));
}

// Command 0 is manual and 1 through 11 are automatic, so one undo moves all twelve and one redo
// restores them in execution order.
TEST(CommandManager, LongAutomaticChainMovesAsOneGroup) {
  Journal j;
  CommandManager m;
  std::vector<CommandBase*> executed;
  for (int i = 0; i < 12; ++i) {
    executed.push_back(new TestCommand(&j, std::to_string(i), i > 0));
    m.Execute(executed.back(), false, false);
  }
  ASSERT_TRUE(m.UndoLast(false));
  EXPECT_EQ(std::vector<CommandBase*>(executed.rbegin(), executed.rend()), RedoHistory(m));
  ASSERT_TRUE(m.RedoLast(false));
  EXPECT_EQ(executed, UndoHistory(m));
}

// After undo, redo holds B; N cannot be undone and leaves it in place; C can be undone and deletes
// B, leaving undo [A C].
TEST(CommandManager, NewUndoableCommandDeletesTheRedoHistory) {
  Journal j;
  CommandManager m;
  m.Execute(new TestCommand(&j, "A"), false, false);
  m.Execute(new TestCommand(&j, "B"), false, false);
  m.UndoLast(false);
  ASSERT_EQ(1, m.GetRedoCmdCount());

  auto* keep = new TestCommand(&j, "N");
  keep->allowUndo = false;  // not undoable: the redo history stays
  m.Execute(keep, false, false);
  EXPECT_EQ(1, m.GetRedoCmdCount());

  m.Execute(new TestCommand(&j, "C"), false, false);
  EXPECT_EQ(0, m.GetRedoCmdCount());
  EXPECT_EQ(2, m.GetCount());
  EXPECT_EQ("del B", j.events.back());
}

// With a peak of 3, the fourth execute deletes the oldest command, "1".
TEST(CommandManager, PeakBoundsTheHistories) {
  Journal j;
  CommandManager m(nullptr, 3);
  for (const char* n : {"1", "2", "3", "4"}) m.Execute(new TestCommand(&j, n), false, false);
  EXPECT_EQ(3, m.GetCount());
  EXPECT_EQ("del 1", j.events.back());

  CommandManager u;
  std::vector<TestCommand*> c;
  for (const char* n : {"1", "2", "3", "4", "5"}) {
    c.push_back(new TestCommand(&j, n));
    u.Execute(c.back(), false, false);
  }
  u.UndoLast(false);
  u.UndoLast(false);
  u.UndoLast(false);  // undo [1 2], redo [5 4 3]
  // With etRedo only the redo history is trimmed at once, from its front: 5 is deleted and [4 3]
  // stays, while undo [1 2] is left alone.
  u.SetRemovePeakCount(2, etRedo);
  EXPECT_EQ(2, u.GetRemovePeakCount());
  EXPECT_EQ((std::vector<CommandBase*>{c[0], c[1]}), UndoHistory(u));
  EXPECT_EQ((std::vector<CommandBase*>{c[3], c[2]}), RedoHistory(u));
  EXPECT_EQ("del 5", j.events.back());
  // The peak binds the undo history from the next execution on.
  auto* six = new TestCommand(&j, "6");
  // Undo becomes [1 2 6] and is trimmed to the peak of 2 from the oldest end.
  u.Execute(six, false, false);
  EXPECT_EQ((std::vector<CommandBase*>{c[1], six}), UndoHistory(u));

  // With etUndo the undo history is trimmed at once.
  u.SetRemovePeakCount(1, etUndo);
  EXPECT_EQ((std::vector<CommandBase*>{six}), UndoHistory(u));
}

// -5 is ignored and the peak stays 2; after -1 nothing is trimmed, so 2 + 10 = 12 commands remain.
TEST(CommandManager, PeakBelowMinusOneIsIgnoredAndMinusOneIsUnbounded) {
  Journal j;
  CommandManager m(nullptr, 2);
  m.SetRemovePeakCount(-5, etUndo);
  EXPECT_EQ(2, m.GetRemovePeakCount());
  for (const char* n : {"1", "2", "3"}) m.Execute(new TestCommand(&j, n), false, false);
  EXPECT_EQ(2, m.GetCount());
  m.SetRemovePeakCount(-1, etUndo);
  EXPECT_EQ(-1, m.GetRemovePeakCount());
  for (int i = 0; i < 10; ++i) m.Execute(new TestCommand(&j, "x"), false, false);
  EXPECT_EQ(12, m.GetCount());
}

// With a peak of 0 the command is appended, reported as success at index 0, and only then trimmed
// away and deleted.
TEST(CommandManager, PeakZeroKeepsTheCommandAliveUntilItWasReported) {
  Journal j;
  RecordingStorage log;
  CommandManager m(&log, 0);
  CountingNotify n;
  n.observe = true;
  auto* a = new TestCommand(&j, "A");
  ASSERT_TRUE(m.Execute(a, &n, false, false));
  EXPECT_EQ(L"标题A", n.observedTitle);
  ASSERT_EQ(2u, log.records.size());
  EXPECT_EQ(CommandStorageStream::rtSuccess, log.records[1].result);
  EXPECT_EQ(0, log.records[1].index);  // still in the history while reported
  EXPECT_EQ(0, m.GetCount());
  EXPECT_EQ("del A", j.events.back());
}

// With noThrow each call returns false; without it the message names the action that failed.
TEST(CommandManager, EmptyHistoryFailsWithTheActionWord) {
  CommandManager m;
  EXPECT_FALSE(m.UndoLast(true));
  EXPECT_FALSE(m.RedoLast(true));
  EXPECT_FALSE(m.UndoAndDeleteLast(true));
  struct Case {
    bool undo;
    const wchar_t* text;
  } cases[] = {{true, L"命令队列为空，无法执行撤消命令。"}, {false, L"命令队列为空，无法执行还原命令。"}};
  for (const Case& c : cases) {
    try {
      c.undo ? m.UndoLast(false) : m.RedoLast(false);
      ADD_FAILURE() << "no exception";
    } catch (tessel::Exception& e) {
      EXPECT_STREQ(c.text, e.what());
    }
  }
}

// A command that cannot be undone is executed, notified, logged with begin and success records,
// and deleted without entering either history.
TEST(CommandManager, CommandWithoutUndoIsRunNotifiedLoggedAndDeleted) {
  Journal j;
  RecordingStorage log;
  CommandManager m(&log, -1);
  CountingNotify n;
  auto* a = new TestCommand(&j, "A");
  a->allowUndo = false;
  ASSERT_TRUE(m.Execute(a, &n, false, false));
  EXPECT_EQ(1, n.execute);
  EXPECT_EQ(a, n.last);
  ASSERT_EQ(2u, log.records.size());
  EXPECT_EQ(CommandStorageStream::rtBegin, log.records[0].result);
  EXPECT_EQ(CommandStorageStream::rtSuccess, log.records[1].result);
  EXPECT_EQ(0, m.GetCount());
  EXPECT_EQ(0, m.GetRedoCmdCount());
  EXPECT_EQ((std::vector<std::string>{"exec A", "del A"}), j.events);
}

// n is on the manager's list twice and is also passed with the call, yet each step calls it once;
// u overrides only undo, so it counts undo alone.
TEST(CommandManager, NotificationOnCallAndManagerIsCalledOncePerStep) {
  Journal j;
  CommandManager m;
  CountingNotify n;
  UndoOnlyNotify u;
  m.AddComplateNotify(&n);
  m.AddComplateNotify(&n);  // the manager keeps duplicates; the command does not
  m.AddComplateNotify(&u);
  m.Execute(new TestCommand(&j, "A"), &n, false, false);
  EXPECT_EQ(1, n.execute);
  m.UndoLast(false);
  // n gets the undo through the base undo slot, which forwards to the execute slot.
  EXPECT_EQ(2, n.execute);  // default undo slot forwards to execute
  EXPECT_EQ(1, u.undo);
  m.RedoLast(false);
  EXPECT_EQ(3, n.execute);
  EXPECT_EQ(1, u.undo);

  m.RemoveNotifyAt(&n);
  m.RemoveNotifyAt(&n);
  m.RemoveNotifyAt(&u);
  auto* b = new TestCommand(&j, "B");
  // The pre step puts n on B's own list, so the later execute still notifies it after n was
  // removed from the manager.
  m.NotityPreCommand(b, &n);
  EXPECT_EQ(1, n.pre);
  m.Execute(b, false, false);
  EXPECT_EQ(4, n.execute);  // B took n on its list from the pre step
  EXPECT_EQ(1, u.undo);
}

// The cases in this file show the two flags: with (false, false) the failure is rethrown and the
// manager deletes the command; with (true, true) it returns false and the command goes back to the
// caller.
TEST(CommandManager, FailedExecutionIsLoggedAndDeletedOrKept) {
  Journal j;
  RecordingStorage log;
  CommandManager m(&log, -1);
  auto* a = new TestCommand(&j, "A");
  a->failExecute = true;
  try {
    m.Execute(a, false, false);
    ADD_FAILURE() << "no exception";
  } catch (tessel::Exception& e) {
    EXPECT_STREQ(L"执行出错", e.what());
  }
  EXPECT_EQ("del A", j.events.back());
  ASSERT_EQ(2u, log.records.size());
  EXPECT_EQ(CommandStorageStream::rtFailure, log.records[1].result);
  EXPECT_EQ(L"执行出错", log.records[1].text);

  auto* b = new TestCommand(&j, "B");
  b->failExecute = true;
  EXPECT_FALSE(m.Execute(b, true, true));
  EXPECT_EQ(0, m.GetCount());
  EXPECT_NE("del B", j.events.back());  // the caller's again
  delete b;
}

// The notification throws after A has been appended, so the failure is logged at index 0 and A is
// then removed and deleted.
TEST(CommandManager, FailureAfterAppendLeavesNoCommandInTheHistory) {
  Journal j;
  RecordingStorage log;
  CommandManager m(&log, -1);
  CountingNotify n;
  n.throwStd = true;  // not a library exception: it ends the execution
  auto* a = new TestCommand(&j, "A");
  EXPECT_FALSE(m.Execute(a, &n, false, true));
  EXPECT_EQ(0, m.GetCount());
  EXPECT_EQ("del A", j.events.back());
  EXPECT_EQ(L"无法预知的异常。", log.records.back().text);
  EXPECT_EQ(0, log.records.back().index);  // reported while still there

  auto* b = new TestCommand(&j, "B");
  // With the first flag true, B goes back to the caller, so Clear does not delete it and the test
  // must.
  EXPECT_FALSE(m.Execute(b, &n, true, true));
  EXPECT_EQ(0, m.GetCount());  // handed back, so not the manager's any more
  m.Clear();
  EXPECT_NE("del B", j.events.back());
  delete b;
}

// The library exception becomes a failure record between begin and success, three records in all;
// the undo adds begin, failure and success at indices 3 to 5.
TEST(CommandManager, LibraryExceptionFromNotificationIsOnlyLogged) {
  Journal j;
  RecordingStorage log;
  CommandManager m(&log, -1);
  CountingNotify n;
  n.throwTessel = true;
  ASSERT_TRUE(m.Execute(new TestCommand(&j, "A"), &n, false, false));
  ASSERT_EQ(3u, log.records.size());
  EXPECT_EQ(CommandStorageStream::rtFailure, log.records[1].result);
  EXPECT_EQ(L"通知出错", log.records[1].text);
  EXPECT_EQ(CommandStorageStream::rtSuccess, log.records[2].result);

  ASSERT_TRUE(m.UndoLast(false));  // undo slot forwards to the throwing one
  EXPECT_EQ(1, m.GetRedoCmdCount());
  EXPECT_EQ(etUndo, log.records[4].type);
  EXPECT_EQ(CommandStorageStream::rtFailure, log.records[4].result);
  EXPECT_EQ(L"CommandUndoComplate函数中发生异常", log.records[4].text);
  EXPECT_EQ(CommandStorageStream::rtSuccess, log.records[5].result);
}

// PlainCommand's undo throws through the base class and the command stays last in the undo
// history.
TEST(CommandManager, FailedUndoKeepsTheCommandWhereItWas) {
  Journal j;
  RecordingStorage log;
  CommandManager m(&log, -1);
  auto* plain = new PlainCommand;
  m.Execute(plain, false, false);
  try {
    m.UndoLast(false);
    ADD_FAILURE() << "no exception";
  } catch (tessel::Exception& e) {
    EXPECT_STREQ(L"Not ExecuteUndo Code.", e.what());
  }
  EXPECT_EQ(plain, m.GetLastCommand());

  // In a group with noThrow the failing command stays, the rest goes on.
  auto* a = new TestCommand(&j, "A");
  auto* b = new TestCommand(&j, "B", true);
  m.Execute(a, false, false);
  m.Execute(b, false, false);
  // B is automatic and grouped with A; its failed undo is logged and B stays, while A is still
  // undone and moves to redo.
  b->failUndo = true;
  EXPECT_FALSE(m.UndoLast(true));
  EXPECT_EQ((std::vector<CommandBase*>{plain, b}), UndoHistory(m));
  EXPECT_EQ((std::vector<CommandBase*>{a}), RedoHistory(m));
  std::vector<CString> failures;
  for (const auto& r : log.records)
    if (r.result == CommandStorageStream::rtFailure) failures.push_back(r.text);
  EXPECT_EQ((std::vector<CString>{L"Not ExecuteUndo Code.", L"撤消出错"}), failures);

  // Called directly, outside any manager, to check the base redo.
  PlainCommand redoless;
  EXPECT_THROW(redoless.ExecuteRedo(), tessel::Exception);
}

// C joins B's group, so both are undone newest first, then deleted in execution order; A stays.
TEST(CommandManager, UndoAndDeleteLastDropsTheWholeGroup) {
  Journal j;
  CommandManager m;
  m.Execute(new TestCommand(&j, "A"), false, false);
  m.Execute(new TestCommand(&j, "B"), false, false);
  m.Execute(new TestCommand(&j, "C", true), false, false);
  ASSERT_TRUE(m.UndoAndDeleteLast(false));
  EXPECT_EQ(1, m.GetCount());
  EXPECT_EQ(0, m.GetRedoCmdCount());
  EXPECT_EQ((std::vector<std::string>{"exec A", "exec B", "exec C", "undo C", "undo B", "del B", "del C"}),
            j.events);
}

TEST(CommandManager, QueriesAndOwnership) {
  Journal j;
  int paramsDeleted = 0;
  {
    CommandManager m;
    auto* a = new TestCommand(&j, "A", false, new Param(&paramsDeleted));
    auto* b = new TestCommand(&j, "B");
    m.Execute(a, false, false);
    m.Execute(b, false, false);
    int index = -1;
    EXPECT_TRUE(m.FindCommandIndex(a, index));
    EXPECT_EQ(0, index);
    EXPECT_FALSE(m.FindRedoCommandIndex(a, index));
    // An index past the end or below zero gives nullptr instead of failing.
    EXPECT_EQ(nullptr, m.GetAt(2));
    EXPECT_EQ(nullptr, m.GetAt(-1));
    EXPECT_EQ(b, m.GetLastCommand());
    EXPECT_EQ(nullptr, m.GetLastRedoCommand());
    EXPECT_EQ(L"id-A", a->GetCommandId());
    // 38 characters is the length of a GUID written with braces and hyphens.
    EXPECT_EQ(38u, a->GetCommandGuid().size());
    EXPECT_NE(a->GetCommandGuid(), b->GetCommandGuid());
    m.UndoLast(false);
    EXPECT_TRUE(m.FindRedoCommandIndex(b, index));
    EXPECT_EQ(b, m.GetLastRedoCommand());
  }
  // The destructor deletes both histories: undo newest first, then redo.
  EXPECT_EQ((std::vector<std::string>{"exec A", "exec B", "undo B", "del A", "del B"}), j.events);
  EXPECT_EQ(1, paramsDeleted);
}

// ------------------------------------------------------------------ the log file

class TitledCommand : public CommandBase {
 public:
  void Execute() override {
    if (fail) throw tessel::Exception(L"坏了");
  }
  void ExecuteUndo() override {}
  CString CommandTitle() override { return L"改名"; }
  bool fail = false;
};

// Skips the first two bytes whether or not they are the mark, splits on CRLF, checks the
// 21-character timestamp prefix and returns the rest of each line.
std::vector<std::wstring> LogTexts(const std::wstring& path, bool* bom) {
  std::string bytes = tessel_test::ReadFileBytes(path);
  *bom = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xFE;
  std::wstring text = tessel::FromUtf16LE(bytes.data() + 2, bytes.size() < 2 ? 0 : bytes.size() - 2);
  std::vector<std::wstring> lines;
  size_t start = 0;
  for (size_t end; (end = text.find(L"\r\n", start)) != std::wstring::npos; start = end + 2) {
    std::wstring line = text.substr(start, end - start);
    // "yyyy/mm/dd hh:mm:ss \t" then the record.
    EXPECT_TRUE(line.size() > 21 && line[4] == L'/' && line[7] == L'/' && line[13] == L':' &&
                line[19] == L' ' && line[20] == L'\t')
        << tessel::ToUtf8(line);
    lines.push_back(line.size() > 21 ? line.substr(21) : line);
  }
  // Each record must end with CRLF; leftover text after the last one would fail here.
  EXPECT_EQ(start, text.size());
  return lines;
}

TEST(CommandStorageFileStream, WritesBeginAndSuccessRecords) {
  tessel_test::TempDir dir;
  std::wstring path = dir.file(L"cmd.log");
  {
    CommandStorageFileStream log(path.c_str());
    ASSERT_TRUE(log.IsOpen());
    CommandManager m(&log, -1);
    auto* a = new TitledCommand;
    CString guid = a->GetCommandGuid();
    m.Execute(a, false, false);
    auto* bad = new TitledCommand;
    bad->fail = true;
    CString badGuid = bad->GetCommandGuid();
    // A command whose execution failed gives begin and failure records, both at index -1, because
    // it was never appended.
    EXPECT_FALSE(m.Execute(bad, false, true));
    m.UndoLast(false);
    log.Storage(nullptr, nullptr, etPre, CommandStorageStream::rtBegin, L"x");
    log.Storage(CString(L"自由文本"));

    bool bom = false;
    // The file is read while the stream is still open, so this relies on each record reaching the
    // file by the time Storage returns.
    std::vector<std::wstring> lines = LogTexts(path, &bom);
    EXPECT_TRUE(bom);
    // A successful execute logs begin at -1 and success at 0 with the title; undo logs begin at 0
    // while A is still in undo and success at -1 after it moved to redo; a null command shows
    // "空指针".
    std::vector<std::wstring> expected = {
        L"[(-1) " + guid + L" cmdtest::TitledCommand] 执行  。",
        L"[(0) " + guid + L" cmdtest::TitledCommand] - 改名 执行  。",
        L"[(-1) " + badGuid + L" cmdtest::TitledCommand] 执行  。",
        L"[(-1) " + badGuid + L" cmdtest::TitledCommand] 执行 失败 坏了。",
        L"[(0) " + guid + L" cmdtest::TitledCommand] 撤销  。",
        L"[(-1) " + guid + L" cmdtest::TitledCommand] 撤销  。",
        L"[(-1)  空指针] 撤销  x。",
        L"自由文本",
    };
    EXPECT_EQ(expected, lines);
  }
  // Reopening appends, keeping the one mark at the start.
  {
    CommandStorageFileStream again(path.c_str());
    again.Storage(CString(L"再次"));
  }
  bool bom = false;
  std::vector<std::wstring> lines = LogTexts(path, &bom);
  EXPECT_TRUE(bom);
  // The first block wrote eight records, and reopening adds one.
  ASSERT_EQ(9u, lines.size());
  EXPECT_EQ(L"再次", lines.back());
}

TEST(CommandStorageFileStream, CopyTakesTheFileAndFailuresAreQuiet) {
  tessel_test::TempDir dir;
  std::wstring path = dir.file(L"copy.log");
  CommandStorageFileStream first(path.c_str());
  // Copying moves the open file to the copy and closes the source.
  CommandStorageFileStream second(first);
  EXPECT_FALSE(first.IsOpen());
  EXPECT_TRUE(second.IsOpen());
  first.Storage(CString(L"丢弃"));  // no file: nothing happens
  CommandStorageFileStream third(dir.file(L"other.log").c_str());
  third = second;
  EXPECT_FALSE(second.IsOpen());
  third.Storage(CString(L"留下"));

  // Write and flush errors never reach the command.
  tessel_test::ScopedFaults faults(tessel::platform::kFaultWrite, 1, true);
  CommandManager m(&third, -1);
  EXPECT_TRUE(m.Execute(new TitledCommand, false, false));
  tessel::platform::ClearFaults();

  bool bom = false;
  EXPECT_EQ((std::vector<std::wstring>{L"留下"}), LogTexts(path, &bom));
  EXPECT_TRUE(bom);

  // A folder cannot be opened as the log: every record is dropped.
  CommandStorageFileStream none(dir.path().c_str());
  EXPECT_FALSE(none.IsOpen());
  none.Storage(CString(L"x"));
  // A null path gives a closed stream, like a folder does.
  CommandStorageFileStream null(nullptr);
  EXPECT_FALSE(null.IsOpen());
}

// Content already in the file is kept and no byte-order mark is written in front of it.
TEST(CommandStorageFileStream, ExistingForeignContentIsNotOverwritten) {
  tessel_test::TempDir dir;
  std::wstring path = dir.file(L"foreign.log");
  ASSERT_TRUE(tessel_test::WriteFileBytes(path, "AB"));
  {
    CommandStorageFileStream log(path.c_str());
    log.Storage(CString(L"z"));
  }
  std::string bytes = tessel_test::ReadFileBytes(path);
  EXPECT_EQ("AB", bytes.substr(0, 2));
  // The record is 24 wide characters, 20 for the timestamp and space, then tab, z and CRLF, at two
  // bytes each, after the two foreign bytes.
  EXPECT_EQ(2u + 2 * 24, bytes.size());  // "yyyy/mm/dd hh:mm:ss \tz\r\n"
}

}  // namespace cmdtest
