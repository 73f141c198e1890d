// Crash safety of saving a project: a save cut at any save-path operation
// (the operation failing, the process killed, or the power lost) leaves the
// old project or the new one intact, at the project path, as the numbered
// copy that check() offers, or as the rescue copy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "access/package/package_test_util.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "tessel/access/package/tar_package_ex.h"
#include "tessel/tessel.h"

using namespace tessel::access;
using package_test::Mem;
using package_test::ReadAll;
namespace pf = tessel::platform;
using tessel_test::TempDir;

namespace {

const std::string kOldBig(30000, 'o');  // a zipped XMDX entry
const std::string kNewBig(40000, 'n');

// Restores the process-wide state a crash test changes.
struct FaultGuard {
  FaultGuard() { pf::ClearFaults(); }
  ~FaultGuard() {
    pf::ClearFaults();
    pf::SetApplicationDirectory(L"");
  }
};

std::wstring Project(const std::wstring& dir) { return dir + L"proj.prj"; }

void WriteOld(const std::wstring& dir) {
  std::wstring t = Project(dir);
  tessel_test::WriteFileBytes(t, "");
  CTarFilePackageEx p;
  p.open(t.c_str());
  p.putNextEntry(L"a.xml", Mem("old"));
  p.putNextEntry(L"b.xmdx", Mem(kOldBig));
  p.submit(L"");
}

// Opens the project and stages the new content; the save is the caller's.
void StageNew(CTarFilePackageEx& p, const std::wstring& dir) {
  p.open(Project(dir).c_str());
  p.putNextEntry(L"a.xml", Mem("new"));
  p.putNextEntry(L"b.xmdx", Mem(kNewBig));
}

std::string Content(IFilePackage& p, const wchar_t* name) {
  FILEENTRY* e = p.getEntry(name);
  if (e == nullptr) return "<missing>";
  std::unique_ptr<IRandomReadStream> s = p.getReadStream(e);
  return s ? ReadAll(s.get()) : "<null>";
}

// "old", "new" or what was found instead.
std::string Classify(const std::wstring& path) {
  CTarFilePackageEx p;
  try {
    p.open(path.c_str());
    std::string a = Content(p, L"a.xml"), b = Content(p, L"b.xmdx");
    if (a == "old" && b == kOldBig) return "old";
    if (a == "new" && b == kNewBig) return "new";
    return "mixed";
  } catch (tessel::Exception& e) {
    return "unopenable: " + tessel::ToUtf8(e.what());
  }
}

// What a host finds after the interrupted save: the project when check()
// passes it, the copy check() offers, else the newest rescue copy.
std::string Recover(const std::wstring& dir) {
  std::wstring t = Project(dir);
  CTarFilePackageEx c;
  std::wstring recovery;
  ErrorType r = c.check(t.c_str(), recovery);
  if (r == etNone) {
    std::string found = Classify(t);
    if (found == "old" || found == "new") return found;
  }
  if (r == etRecoverable) return Classify(recovery);
  for (int n = 9; n >= 1; --n) {
    std::wstring rescue = dir + tessel::Format(L"proj-备份(%d).prj", n);
    if (tessel_test::Exists(rescue)) return Classify(rescue);
  }
  return "lost (check " + std::to_string(r) + ")";
}

void Reset(const std::wstring& dir) {
  for (const std::wstring& f : tessel_test::ListFiles(dir)) pf::DeleteFile(f);
  WriteOld(dir);
}

// The number of save-path operations of one whole save.
int CountPoints(const std::wstring& dir) {
  Reset(dir);
  CTarFilePackageEx p;
  StageNew(p, dir);
  pf::ClearFaults();
  p.submit(L"");
  int n = pf::FaultPointsPassed();
  p.close();
  EXPECT_EQ("new", Classify(Project(dir)));
  return n;
}

}  // namespace

TESSEL_CHILD(project_save_kill) {
  if (args.size() < 2) return 90;
  std::wstring dir = tessel::FromUtf8(args[0]);
  CTarFilePackageEx p;
  StageNew(p, dir);
  pf::FaultPlan plan;
  plan.point = std::atoi(args[1].c_str());
  plan.action = pf::kFaultKill;
  pf::ArmFault(plan);
  try {
    p.submit(L"");
  } catch (...) {
    return 2;
  }
  return 0;
}

TEST(ProjectCrash, EveryPointFailingKilledOrLosingPower) {
  FaultGuard guard;
  TempDir tmp;
  const std::wstring& dir = tmp.path();
  pf::SetApplicationDirectory(dir + L"app");
  const int n = CountPoints(dir);
  ASSERT_GT(n, 5);
  struct Mode {
    const char* name;
    pf::FaultAction action;
    uint32_t error;
    bool persistent;
  } modes[] = {
      {"disk full", pf::kFaultFail, pf::ErrorDiskFull(), false},
      {"disk full, lasting", pf::kFaultFail, pf::ErrorDiskFull(), true},
      {"I/O error", pf::kFaultFail, pf::ErrorIo(), false},
      {"I/O error, lasting", pf::kFaultFail, pf::ErrorIo(), true},
      {"access denied", pf::kFaultFail, pf::ErrorAccessDenied(), false},
      {"access denied, lasting", pf::kFaultFail, pf::ErrorAccessDenied(), true},
      {"power loss", pf::kFaultPowerLoss, 0, false},
  };
  int runs = 0, lost = 0;
  for (int point = 1; point <= n; ++point) {
    for (const Mode& m : modes) {
      Reset(dir);
      {
        CTarFilePackageEx p;
        StageNew(p, dir);
        pf::FaultPlan plan;
        plan.point = point;
        plan.action = m.action;
        plan.error = m.error;
        plan.persistent = m.persistent;
        pf::ArmFault(plan);
        try {
          p.submit(L"");
        } catch (tessel::Exception&) {
        }
        if (m.action == pf::kFaultPowerLoss) pf::SimulatePowerLoss();
        pf::ClearFaults();
      }
      std::string found = Recover(dir);
      ++runs;
      if (found != "old" && found != "new") {
        ++lost;
        ADD_FAILURE() << m.name << " at point " << point << " of " << n << ": " << found;
      }
    }
    // The process killed at the point.
    Reset(dir);
    int code = tessel_test::RunSelf({"--child=project_save_kill", tessel::ToUtf8(dir), std::to_string(point)});
    EXPECT_EQ(137, code) << "point " << point;
    std::string found = Recover(dir);
    ++runs;
    if (found != "old" && found != "new") {
      ++lost;
      ADD_FAILURE() << "killed at point " << point << " of " << n << ": " << found;
    }
  }
  std::printf("save-path points N = %d, runs = %d, lost saves = %d\n", n, runs, lost);
  EXPECT_EQ(0, lost);
}

TEST(ProjectCrash, ReplaceFileOutcomesAreSurvived) {
  FaultGuard guard;
  TempDir tmp;
  const std::wstring& dir = tmp.path();
  pf::SetApplicationDirectory(dir + L"app");
  for (uint32_t code : {1175u, 1176u, 1177u}) {
    Reset(dir);
    {
      CTarFilePackageEx p;
      StageNew(p, dir);
      pf::SetReplaceFailure(code);
      p.submit(L"");
      pf::SetReplaceFailure(0);
      EXPECT_EQ("new", Content(p, L"a.xml")) << code;
    }
    EXPECT_EQ("new", Classify(Project(dir))) << code;
  }
}

// Disk full at the n-th call of each save-path operation, once or lasting.
TEST(ProjectCrash, DiskFullAtEachOperation) {
  FaultGuard guard;
  TempDir tmp;
  const std::wstring& dir = tmp.path();
  pf::SetApplicationDirectory(dir + L"app");
  struct Op {
    const char* name;
    pf::FaultOp op;
    int upTo;  // beyond the calls one save makes
  } ops[] = {{"write", pf::kFaultWrite, 12}, {"flush", pf::kFaultFlush, 4}, {"rename", pf::kFaultRename, 3},
             {"replace", pf::kFaultReplace, 11}};
  int runs = 0, lost = 0;
  for (const Op& op : ops) {
    for (int nth = 1; nth <= op.upTo; ++nth) {
      for (bool persistent : {false, true}) {
        Reset(dir);
        {
          CTarFilePackageEx p;
          StageNew(p, dir);
          pf::SetFault(op.op, nth, persistent);
          try {
            p.submit(L"");
          } catch (tessel::Exception&) {
          }
          pf::ClearFaults();
        }
        std::string found = Recover(dir);
        ++runs;
        if (found != "old" && found != "new") {
          ++lost;
          ADD_FAILURE() << op.name << " failing at call " << nth << (persistent ? " and after" : "") << ": "
                        << found;
        }
      }
    }
  }
  std::printf("disk-full runs = %d, lost saves = %d\n", runs, lost);
  EXPECT_EQ(0, lost);
}
