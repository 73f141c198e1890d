// The fault hook: every save-path operation as a fault point, process kills,
// ReplaceFileW's own failures and the power-loss model.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"
#include "tessel/foundation/text.h"

namespace {

namespace pf = tessel::platform;
using tessel_test::TempDir;

// The fault hook is process-wide: off before and after each use.
struct FaultReset {
  // The hook is cleared in both the constructor and the destructor, so a test that fails part way
  // still leaves no fault armed for the next one.
  FaultReset() { pf::ClearFaults(); }
  ~FaultReset() { pf::ClearFaults(); }
};

// Maps each file name, relative to the temp folder, to its bytes.
typedef std::map<std::wstring, std::string> Tree;

Tree Snapshot(const TempDir& dir) {
  Tree t;
  // Cutting off the folder's path leaves bare names such as L"t", which the expected trees use.
  for (const std::wstring& f : tessel_test::ListFiles(dir.path()))
    t[f.substr(dir.path().size())] = tessel_test::ReadFileBytes(f);
  return t;
}

std::string Show(const Tree& t) {
  std::string s;
  // Renders the tree as name="bytes" pairs in sorted order, so a failed comparison prints both
  // trees readably.
  for (const auto& e : t) s += tessel::ToUtf8(e.first) + "=\"" + e.second + "\" ";
  return s;
}

// Creates or rewrites a file through the layer (fault points included).
bool Put(const std::wstring& path, const std::string& bytes, bool flush, uint32_t flags = 0,
         uint32_t disposition = pf::kCreateAlways) {
  // The default disposition, kCreateAlways, truncates an existing file, and that is the case the
  // power-loss tests name.
  pf::FileHandle h = pf::OpenFile(path, pf::kAccessWrite, pf::kShareRead, disposition, flags);
  if (!h) return false;
  uint32_t n = 0;
  bool ok = pf::WriteFile(h, bytes.data(), static_cast<uint32_t>(bytes.size()), &n);
  if (ok && flush) ok = pf::FlushFile(h);
  // The handle is closed even when the write or flush failed; either failure makes Put return
  // false.
  return pf::CloseFile(h) && ok;
}

struct OpCase {
  const char* name;
  pf::FaultOp op;
  // Each run performs exactly one fault point against the files a and b, which the test creates
  // first. op is the point's kind for the older per-operation hook, and truncate counts as a
  // create.
  std::function<bool(const TempDir&)> run;
};

const OpCase kOps[] = {
    {"create", pf::kFaultCreate,
     [](const TempDir& d) {
       pf::FileHandle h = pf::OpenFile(d.file(L"c"), pf::kAccessWrite, pf::kShareRead, pf::kCreateNew);
       return h && pf::CloseFile(h);
     }},
    {"truncate", pf::kFaultCreate,
     [](const TempDir& d) {
       pf::FileHandle h = pf::OpenFile(d.file(L"a"), pf::kAccessWrite, pf::kShareRead, pf::kTruncateExisting);
       return h && pf::CloseFile(h);
     }},
    {"write", pf::kFaultWrite, [](const TempDir& d) { return Put(d.file(L"a"), "new", false, 0, pf::kOpenExisting); }},
    {"flush", pf::kFaultFlush,
     [](const TempDir& d) {
       pf::FileHandle h = pf::OpenFile(d.file(L"a"), pf::kAccessWrite, pf::kShareRead, pf::kOpenExisting);
       bool ok = h && pf::FlushFile(h);
       pf::CloseFile(h);
       return ok;
     }},
    {"rename", pf::kFaultRename, [](const TempDir& d) { return pf::RenameFile(d.file(L"a"), d.file(L"b")); }},
    {"replace", pf::kFaultReplace,
     [](const TempDir& d) { return pf::ReplaceFile(d.file(L"a"), d.file(L"b"), d.file(L"k")); }},
    {"delete", pf::kFaultDelete, [](const TempDir& d) { return pf::DeleteFile(d.file(L"a")); }},
    {"sync folder", pf::kFaultSyncDir, [](const TempDir& d) { return pf::SyncDirectory(d.path()); }},
};

TEST(PlatformFault, EveryOperationOfASaveIsAPointThatFailsWithTheChosenError) {
  FaultReset reset;
  // An error of 0 means no chosen error, and the failure then reports ErrorDiskFull, as the check
  // below expects.
  const uint32_t errors[] = {0, pf::ErrorIo(), pf::ErrorAccessDenied()};
  for (const OpCase& c : kOps) {
    for (uint32_t error : errors) {
      TempDir dir;
      ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(L"a"), "old"));
      ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(L"b"), "other"));
      Tree before = Snapshot(dir);
      pf::FaultPlan plan;
      // Point 1 is the first operation after arming, which is the only operation each run
      // performs.
      plan.point = 1;
      plan.error = error;
      pf::ArmFault(plan);
      EXPECT_FALSE(c.run(dir)) << c.name;
      EXPECT_EQ(error ? error : pf::ErrorDiskFull(), pf::LastError()) << c.name;
      EXPECT_EQ(1, pf::FaultPointsPassed()) << c.name;
      pf::ClearFaults();
      // Comparing the snapshots shows that the failed operation changed no file.
      EXPECT_EQ(Show(before), Show(Snapshot(dir))) << c.name << ": a failed point has no effect";
    }
    // The older per-operation hook reaches the same points.
    TempDir dir;
    ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(L"a"), "old"));
    ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(L"b"), "other"));
    // Fails the first operation of kind c.op once; the second call of the same run succeeds.
    pf::SetFault(c.op, 1, false);
    EXPECT_FALSE(c.run(dir)) << c.name;
    EXPECT_EQ(pf::ErrorDiskFull(), pf::LastError()) << c.name;
    EXPECT_TRUE(c.run(dir)) << c.name << ": one-shot";
    pf::ClearFaults();
  }
}

TEST(PlatformFault, PointsCountEveryOperationAndAPersistentFailureKeepsFailing) {
  FaultReset reset;
  TempDir dir;
  pf::FileHandle h = pf::OpenFile(dir.file(L"f"), pf::kAccessWrite, pf::kShareRead, pf::kCreateAlways);
  ASSERT_NE(nullptr, h);
  uint32_t n = 0;
  // Five independent points: write, write, flush, write, sync.
  auto run = [&] {
    std::vector<bool> r;
    r.push_back(pf::WriteFile(h, "a", 1, &n));
    r.push_back(pf::WriteFile(h, "b", 1, &n));
    r.push_back(pf::FlushFile(h));
    r.push_back(pf::WriteFile(h, "c", 1, &n));
    r.push_back(pf::SyncDirectory(dir.path()));
    return r;
  };
  pf::ClearFaults();
  // With nothing armed, all five operations succeed and each counts as a point.
  EXPECT_EQ(std::vector<bool>(5, true), run());
  EXPECT_EQ(5, pf::FaultPointsPassed());
  struct {
    int point;
    bool persistent;
    std::vector<bool> results;
  } const cases[] = {
      {0, false, {true, true, true, true, true}},  {1, false, {false, true, true, true, true}},
      {3, false, {true, true, false, true, true}}, {3, true, {true, true, false, false, false}},
      {5, true, {true, true, true, true, false}},  {6, true, {true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    pf::FaultPlan plan;
    plan.point = c.point;
    plan.persistent = c.persistent;
    pf::ArmFault(plan);
    EXPECT_EQ(c.results, run()) << "point " << c.point << (c.persistent ? " persistent" : "");
    // The count reads 5 after every plan, so arming restarts it, and failed operations still count
    // as points.
    EXPECT_EQ(5, pf::FaultPointsPassed());
  }
  pf::CloseFile(h);
}

// Creates f, writes "a" and "b", flushes, renames f to g: points 1 to 5.
TESSEL_CHILD(fault_kill) {
  // The folder path is joined to file names directly, so it ends with a separator.
  std::wstring dir = tessel::FromUtf8(args.at(0));
  pf::FaultPlan plan;
  plan.point = std::stoi(args.at(1));
  plan.action = pf::kFaultKill;
  pf::ArmFault(plan);
  pf::FileHandle h = pf::OpenFile(dir + L"f", pf::kAccessWrite, pf::kShareRead, pf::kCreateNew);
  uint32_t n = 0;
  bool ok = h && pf::WriteFile(h, "a", 1, &n) && pf::WriteFile(h, "b", 1, &n) && pf::FlushFile(h);
  // CloseFile runs even after a failure, and it is not a fault point: the points are create,
  // write, write, flush and rename.
  ok = pf::CloseFile(h) && ok && pf::RenameFile(dir + L"f", dir + L"g");
  return ok ? 0 : 1;
}

TEST(PlatformFault, KillEndsTheProcessBeforeThePointTakesEffect) {
  struct {
    int point;
    int exitCode;
    Tree after;
  } const cases[] = {
      {1, 137, {}},
      {2, 137, {{L"f", ""}}},
      {3, 137, {{L"f", "a"}}},
      {5, 137, {{L"f", "ab"}}},
      {0, 0, {{L"g", "ab"}}},
  };
  // Killing at point k keeps only the effects of points 1 to k-1. At 1 there is no file; at 2, f
  // is empty; at 3, f holds "a"; at 5 the rename never happens. With no kill the child renames f
  // to g.
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_EQ(c.exitCode, tessel_test::RunSelf({"--child=fault_kill", tessel::ToUtf8(dir.path()),
                                                std::to_string(c.point)}))
        << "point " << c.point;
    EXPECT_EQ(Show(c.after), Show(Snapshot(dir))) << "point " << c.point;
  }
}

TEST(PlatformFault, ReplaceFailsWithReplaceFileOutcomes) {
  FaultReset reset;
  struct {
    uint32_t code;
    Tree after;
  } const cases[] = {
      {1175, {{L"t", "old"}, {L"r", "new"}}},
      {1176, {{L"t", "old"}, {L"r", "new"}}},
      {1177, {{L"k", "old"}, {L"r", "new"}}},  // target moved aside, replacement not moved
      {0, {{L"t", "new"}, {L"k", "old"}}},
  };
  // A failure code makes ReplaceFile fail with that code and leave the files as listed. Code 0
  // replaces t, moves the old t to the backup name k, and removes r.
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(L"t"), "old"));
    ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(L"r"), "new"));
    pf::SetReplaceFailure(c.code);
    bool ok = pf::ReplaceFile(dir.file(L"t"), dir.file(L"r"), dir.file(L"k"));
    EXPECT_EQ(c.code == 0, ok) << c.code;
    if (c.code) EXPECT_EQ(c.code, pf::LastError());
    EXPECT_EQ(Show(c.after), Show(Snapshot(dir))) << c.code;
  }
  // Stays set until turned off.
  TempDir dir;
  ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(L"t"), "old"));
  ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(L"r"), "new"));
  pf::SetReplaceFailure(1176);
  // An empty backup name asks for no backup, and the failure still applies while it is set.
  EXPECT_FALSE(pf::ReplaceFile(dir.file(L"t"), dir.file(L"r"), L""));
  EXPECT_FALSE(pf::ReplaceFile(dir.file(L"t"), dir.file(L"r"), L""));
  pf::SetReplaceFailure(0);
  EXPECT_TRUE(pf::ReplaceFile(dir.file(L"t"), dir.file(L"r"), L""));
  EXPECT_EQ("new", tessel_test::ReadFileBytes(dir.file(L"t")));
}

struct PowerCase {
  const char* name;
  std::function<void(const TempDir&)> steps;
  Tree after;
};

// Arming kFaultPowerLoss without a point fails nothing but tracks what is durable, and
// SimulatePowerLoss rolls the folder back to that. File bytes last only when flushed or written
// through. Creating, renaming or deleting a name lasts only when the folder is synced afterwards.
// A synced name whose data was never flushed comes back empty.
TEST(PlatformFault, PowerLossKeepsOnlyFlushedDataAndSyncedFolderChanges) {
  FaultReset reset;
  auto sync = [](const TempDir& d) { EXPECT_TRUE(pf::SyncDirectory(d.path())); };
  const PowerCase cases[] = {
      {"new file, nothing durable", [](const TempDir& d) { EXPECT_TRUE(Put(d.file(L"n"), "new", false)); },
       {{L"t", "old"}}},
      {"new file flushed, folder not synced", [](const TempDir& d) { EXPECT_TRUE(Put(d.file(L"n"), "new", true)); },
       {{L"t", "old"}}},
      {"new file flushed, folder synced",
       [&](const TempDir& d) {
         EXPECT_TRUE(Put(d.file(L"n"), "new", true));
         sync(d);
       },
       {{L"t", "old"}, {L"n", "new"}}},
      {"new file synced, never flushed",
       [&](const TempDir& d) {
         EXPECT_TRUE(Put(d.file(L"n"), "new", false));
         sync(d);
       },
       {{L"t", "old"}, {L"n", ""}}},
      {"write-through close counts as a flush",
       [&](const TempDir& d) {
         EXPECT_TRUE(Put(d.file(L"n"), "new", false, pf::kFileWriteThrough));
         sync(d);
       },
       {{L"t", "old"}, {L"n", "new"}}},
      {"rewrite in place, unflushed",
       [](const TempDir& d) { EXPECT_TRUE(Put(d.file(L"t"), "XYZW", false, 0, pf::kOpenExisting)); },
       {{L"t", "old"}}},
      {"truncated by create-always, unflushed", [](const TempDir& d) { EXPECT_TRUE(Put(d.file(L"t"), "x", false)); },
       {{L"t", "old"}}},
      {"flushed, then more written",
       [](const TempDir& d) {
         pf::FileHandle h = pf::OpenFile(d.file(L"t"), pf::kAccessWrite, pf::kShareRead, pf::kOpenExisting);
         uint32_t n = 0;
         EXPECT_TRUE(pf::WriteFile(h, "n", 1, &n));
         EXPECT_TRUE(pf::FlushFile(h));
         EXPECT_TRUE(pf::WriteFile(h, "ew", 2, &n));
         pf::CloseFile(h);
       },
       {{L"t", "nld"}}},
      {"rename over the target, folder not synced",
       [&](const TempDir& d) {
         EXPECT_TRUE(Put(d.file(L"n"), "new", true));
         sync(d);
         EXPECT_TRUE(pf::RenameFile(d.file(L"n"), d.file(L"t")));
       },
       {{L"t", "old"}, {L"n", "new"}}},
      {"rename over the target, synced",
       [&](const TempDir& d) {
         EXPECT_TRUE(Put(d.file(L"n"), "new", true));
         EXPECT_TRUE(pf::RenameFile(d.file(L"n"), d.file(L"t")));
         sync(d);
       },
       {{L"t", "new"}}},
      {"rename synced, data never flushed",
       [&](const TempDir& d) {
         EXPECT_TRUE(Put(d.file(L"n"), "new", false));
         EXPECT_TRUE(pf::RenameFile(d.file(L"n"), d.file(L"t")));
         sync(d);
       },
       {{L"t", ""}}},
      {"replace with backup, folder not synced",
       [&](const TempDir& d) {
         EXPECT_TRUE(Put(d.file(L"n"), "new", true));
         sync(d);
         EXPECT_TRUE(pf::ReplaceFile(d.file(L"t"), d.file(L"n"), d.file(L"k")));
       },
       {{L"t", "old"}, {L"n", "new"}}},
      {"replace with backup, synced",
       [&](const TempDir& d) {
         EXPECT_TRUE(Put(d.file(L"n"), "new", true));
         EXPECT_TRUE(pf::ReplaceFile(d.file(L"t"), d.file(L"n"), d.file(L"k")));
         sync(d);
       },
       {{L"t", "new"}, {L"k", "old"}}},
      {"delete, folder not synced", [](const TempDir& d) { EXPECT_TRUE(pf::DeleteFile(d.file(L"t"))); },
       {{L"t", "old"}}},
      {"delete, synced",
       [&](const TempDir& d) {
         EXPECT_TRUE(pf::DeleteFile(d.file(L"t")));
         sync(d);
       },
       {}},
  };
  for (const PowerCase& c : cases) {
    TempDir dir;
    ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(L"t"), "old"));
    pf::FaultPlan plan;
    plan.action = pf::kFaultPowerLoss;
    pf::ArmFault(plan);
    c.steps(dir);
    // The run takes each case's steps while the cut is armed, then rolls the folder back to its
    // durable state.
    pf::SimulatePowerLoss();
    EXPECT_EQ(Show(c.after), Show(Snapshot(dir))) << c.name;
  }
}

TEST(PlatformFault, PowerLossFailsThePointAndEveryLaterOne) {
  FaultReset reset;
  TempDir dir;
  ASSERT_TRUE(tessel_test::WriteFileBytes(dir.file(L"t"), "old"));
  pf::FaultPlan plan;
  // Point 3 is the flush: open is point 1 and the write is point 2.
  plan.point = 3;
  plan.action = pf::kFaultPowerLoss;
  pf::ArmFault(plan);
  pf::FileHandle h = pf::OpenFile(dir.file(L"t"), pf::kAccessWrite, pf::kShareRead, pf::kCreateAlways);
  ASSERT_NE(nullptr, h);
  uint32_t n = 0;
  EXPECT_TRUE(pf::WriteFile(h, "new", 3, &n));
  // The cut fails its own point with ErrorIo, and every operation after it fails too.
  EXPECT_FALSE(pf::FlushFile(h));
  EXPECT_EQ(pf::ErrorIo(), pf::LastError());
  EXPECT_FALSE(pf::WriteFile(h, "more", 4, &n));
  EXPECT_FALSE(pf::RenameFile(dir.file(L"t"), dir.file(L"u")));
  pf::CloseFile(h);
  pf::SimulatePowerLoss();
  // Neither the truncation by kCreateAlways nor the write became durable, so t still holds "old".
  EXPECT_EQ("old", tessel_test::ReadFileBytes(dir.file(L"t")));
  // The plan ends with the power cut.
  EXPECT_TRUE(Put(dir.file(L"t"), "after", true));
  // Put succeeds and its write is kept.
  EXPECT_EQ("after", tessel_test::ReadFileBytes(dir.file(L"t")));
}

}  // namespace
