// Saves that run out of memory: the allocation number k of a small tar save
// and of a small zip save fails, for every k, and each such save must end as
// the packages' failure (handle closed, temporary file gone, the library's
// out-of-memory exception) with the original file untouched.
//
// This program (alone in its folder, so that no other test shares it)
// replaces the global operator new: allocations on the test's own thread are
// counted while a save is armed, and the k-th one throws std::bad_alloc (only
// that one, so the cleanup that follows may allocate).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "access/package/package_test_util.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "tessel/tessel.h"

namespace {

thread_local bool t_armed = false;
thread_local long t_left = 0;   // allocations still to pass before the failing one
thread_local bool t_fired = false;

void* Allocate(size_t size) {
  if (t_armed && --t_left == 0) {
    t_armed = false;
    t_fired = true;
    throw std::bad_alloc();
  }
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Fails allocation number k (1-based) on this thread while in scope.
class FailAt {
 public:
  explicit FailAt(long k) {
    t_fired = false;
    t_left = k;
    t_armed = true;
  }
  ~FailAt() { t_armed = false; }
  bool fired() const { return t_fired; }
};

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return operator new(size, std::nothrow); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace tessel::access;
using package_test::Mem;
using package_test::ReadAll;

const long kMaxAllocations = 20000;
// What the library's out-of-memory exception (E_OUTOFMEMORY) says.
const std::wstring kOutOfMemory = L"atl异常,异常值：8007000e";

std::vector<std::pair<std::wstring, std::string> > Contents(IFilePackage& p) {
  std::vector<std::pair<std::wstring, std::string> > out;
  std::unique_ptr<IEntryEnumeration> en = p.getEntries();
  while (en->hasMoreElements()) {
    FILEENTRY* e = en->nextElement();
    std::unique_ptr<IRandomReadStream> s = p.getReadStream(e);
    out.emplace_back(e->name, ReadAll(s.get()));
  }
  return out;
}

// Opens original in a fresh package, adds entries and saves to a temporary
// name with allocation k failing, for k = 1, 2, ... until a save passes
// without a failure. Returns how many allocations a whole save made.
template <class Package>
long SaveUntilItPasses(const std::wstring& original, const tessel_test::TempDir& dir,
                       const std::vector<std::pair<std::wstring, std::string> >& expected,
                       const std::vector<std::wstring>& okTexts) {
  const std::string before = tessel_test::ReadFileBytes(original);
  const std::wstring temp = dir.file(L"saving.tmp");
  for (long k = 1; k <= kMaxAllocations; ++k) {
    Package p;
    p.open(original.c_str());
    p.putNextEntry(L"added.xml", Mem(std::string(3000, 'a') + "end"));
    p.putNextEntry(L"名字.txt", Mem("中文"));
    std::wstring thrown;
    bool fired;
    tessel::CString path = temp;  // moved in below: the argument costs no allocation
    {
      FailAt fail(k);
      try {
        p._submit(std::move(path));
      } catch (tessel::Exception& e) {
        thrown = e.what();
      } catch (std::bad_alloc&) {
        thrown = L"std::bad_alloc escaped";
      }
      fired = fail.fired();
    }
    SCOPED_TRACE(testing::Message() << "allocation " << k);
    EXPECT_EQ(tessel_test::ReadFileBytes(original), before);
    if (!thrown.empty()) {
      EXPECT_TRUE(fired) << "a save failed without an allocation failure";
      bool known = false;
      for (const std::wstring& t : okTexts) known = known || thrown == t;
      EXPECT_TRUE(known) << testing::PrintToString(thrown);
      EXPECT_FALSE(tessel_test::Exists(temp));
      if (tessel_test::Exists(temp)) tessel::platform::DeleteFile(temp);
      if (::testing::Test::HasFailure()) return k;
      continue;
    }
    // Passed (perhaps around a failure it could do without): the file is whole.
    {
      Package q;
      q.open(temp.c_str());
      EXPECT_EQ(Contents(q), expected);
    }
    EXPECT_TRUE(tessel::platform::DeleteFile(temp));
    if (!fired) return k - 1;
    if (::testing::Test::HasFailure()) return k;
  }
  ADD_FAILURE() << "no save passed within " << kMaxAllocations << " allocations";
  return kMaxAllocations;
}

}  // namespace

TEST(PackageOutOfMemory, EveryAllocationOfATarSave) {
  tessel_test::TempDir dir;
  std::wstring original = dir.file(L"original.tar");
  {
    package_test::TestTar w(3);  // header, table and data scrambled
    w.putNextEntry(L"read.xml", Mem("<r/>"));
    w.putNextEntry(L"second.bin", Mem(std::string(100, '\x01')));
    w._submit(original);
  }
  std::vector<std::pair<std::wstring, std::string> > expected{
      {L"read.xml", "<r/>"}, {L"second.bin", std::string(100, '\x01')},
      {L"added.xml", std::string(3000, 'a') + "end"}, {L"名字.txt", "中文"}};
  long n = SaveUntilItPasses<package_test::TestTar>(original, dir, expected, {kOutOfMemory});
  EXPECT_GT(n, 5);
  RecordProperty("allocations", static_cast<int>(n));
}

TEST(PackageOutOfMemory, EveryAllocationOfAZipSave) {
  tessel_test::TempDir dir;
  std::wstring original = dir.file(L"original.zip");
  {
    package_test::TestZip w;
    w.putNextEntry(L"read.xml", Mem("<r/>"));
    w.putNextEntry(L"second.bin", Mem(std::string(100, '\x01')));
    w._submit(original);
  }
  std::vector<std::pair<std::wstring, std::string> > expected{
      {L"read.xml", "<r/>"}, {L"second.bin", std::string(100, '\x01')},
      {L"added.xml", std::string(3000, 'a') + "end"}, {L"名字.txt", "中文"}};
  // The engine reports its own allocation failures by code ("Failed to
  // allocate memory"); thrown ones arrive as the library's text.
  long n = SaveUntilItPasses<package_test::TestZip>(
      original, dir, expected,
      {kOutOfMemory, L"Failed to allocate memory"});
  EXPECT_GT(n, 5);
  RecordProperty("allocations", static_cast<int>(n));
}
