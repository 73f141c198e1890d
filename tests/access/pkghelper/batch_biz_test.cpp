// The batch loader and saver: every kind of job on several workers, the
// refusals when a job is added, and failures that stop a batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "access/pkghelper/pkghelper_test_util.h"

using namespace pkghelper_test;
using tessel_test::TempDir;

namespace {

const wchar_t kUnsupported[] = L"不支持的文件格式 ";

// Collects the names it is told about, from any thread.
class Names : public IFilePackageBizListener {
 public:
  // Workers may call this at the same time, so the push is guarded. Building the wstring copies
  // the text, so the caller's buffer need not outlive the call.
  void onEntryComplete(const wchar_t* name) override {
    std::lock_guard<std::mutex> hold(m_lock);
    names.push_back(name);
  }
  // Returns a sorted copy taken under the lock. The order in which workers finish is not fixed, so
  // the test compares sorted lists.
  std::vector<std::wstring> sorted() {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<std::wstring> s = names;
    std::sort(s.begin(), s.end());
    return s;
  }
  // Written under the lock; only read it directly once the batch has finished.
  std::vector<std::wstring> names;

 private:
  std::mutex m_lock;
};

}  // namespace

// d.xml and e.xmd are saved through XMD storage but loaded through XMDX storage, so a value
// written in one kind must read back in the other. F.XML checks that an upper-case extension is
// accepted.
TEST(BatchBiz, SavesEveryKindAndLoadsItBackAfterReopening) {
  TempDir dir;
  const std::wstring path = dir.file(L"p.prj");
  // name, storage kind of the save, storage kind of the load
  struct Case {
    const wchar_t* name;
    bool saveXmdx;
    bool loadXmdx;
  } cases[] = {
      {L"a.xml", false, false}, {L"b.xmd", false, false}, {L"c.xmdx", true, true},
      {L"d.xml", false, true},  {L"e.xmd", false, true},  {L"F.XML", false, false},
  };
  {
    auto pkg = NewProject(path);
    CFilePackageBizSaver saver(pkg.get());
    // The saver only gets raw pointers, so these vectors keep the objects alive until
    // saveAllDocument has run.
    std::vector<std::unique_ptr<XmdObject>> xmd;
    std::vector<std::unique_ptr<XmdxObject>> xmdx;
    for (const Case& c : cases) {
      std::wstring value = std::wstring(L"值 ") + c.name;
      if (c.saveXmdx) {
        xmdx.emplace_back(new XmdxObject(value));
        saver.addEntryBizObject(c.name, xmdx.back().get());
      } else {
        xmd.emplace_back(new XmdObject(value));
        saver.addEntryBizObject(c.name, xmd.back().get(), 3);
      }
    }
    saver.saveAllDocument(2, 1);
    // Saved to its own path and open again on the new file.
    ASSERT_TRUE(pkg->isOpen());
    CXmlDocument doc;
    CFilePackageHelper helper(pkg.get());
    // Reads a.xml straight through the helper while the package is still open. This checks the
    // saved entry before any reopening, using its attribute v.
    ASSERT_EQ(1, helper.loadXmlDocument(pkg->getEntry(L"a.xml"), &doc)) << ToUtf8(helper.getLastError());
    EXPECT_EQ(std::wstring(L"值 a.xml"), doc.GetElementRoot()->GetAttrValue(L"v"));
  }
  // The first package object was destroyed at the end of the scope above, so these loads read what
  // reached the file on disk.
  CTarFilePackageEx pkg;
  pkg.open(path.c_str());
  CFilePackageBizLoader loader(&pkg);
  Names done;
  loader.setCompleteListener(&done);
  std::vector<std::unique_ptr<XmdObject>> xmd;
  std::vector<std::unique_ptr<XmdxObject>> xmdx;
  std::vector<std::wstring> expectedNames;
  for (const Case& c : cases) {
    FILEENTRY* e = pkg.getEntry(c.name);
    ASSERT_NE(nullptr, e) << ToUtf8(c.name);
    // Expected names come from the entries themselves, because those are what the listener
    // reports.
    expectedNames.push_back(e->name);
    if (c.loadXmdx) {
      xmdx.emplace_back(new XmdxObject());
      loader.addEntryBizObject(e, xmdx.back().get());
    } else {
      xmd.emplace_back(new XmdObject());
      loader.addEntryBizObject(e, xmd.back().get());
    }
  }
  // Runs all six load jobs on three workers.
  loader.loadAllDocument(3);
  // The cases mix the two kinds, so each vector gets its own index and is walked in the order its
  // objects were added.
  size_t ix = 0, ixx = 0;
  for (const Case& c : cases) {
    std::wstring value = std::wstring(L"值 ") + c.name;
    if (c.loadXmdx) {
      EXPECT_EQ(value, xmdx[ixx++]->value) << ToUtf8(c.name);
    } else {
      EXPECT_EQ(value, xmd[ix]->value) << ToUtf8(c.name);
      // An XmdObject exposes both value and text, and each must hold the saved value.
      EXPECT_EQ(value, xmd[ix++]->text) << ToUtf8(c.name);
    }
  }
  std::sort(expectedNames.begin(), expectedNames.end());
  // Equal sorted lists mean each entry was reported exactly once, with no name missing or
  // duplicated.
  EXPECT_EQ(expectedNames, done.sorted());
}

TEST(BatchBiz, JobsAreCheckedWhenAdded) {
  TempDir dir;
  auto pkg = NewProject(dir.file(L"p.prj"));
  CFilePackageBizSaver saver(pkg.get());
  XmdObject xmd;
  XmdxObject xmdx;
  // tooLong is one unit longer (260) and is refused, so 259 units is the longest name accepted
  // here.
  const std::wstring longName = std::wstring(254, L'n') + L".xmdx";  // 259 units
  const std::wstring tooLong = L"n" + longName;
  struct Case {
    std::function<void()> add;
    std::wstring error;
  } cases[] = {
      {[&] { saver.addEntryBizObject(L"a.xmdx", &xmd, 0); }, std::wstring(kUnsupported) + L"a.xmdx"},
      {[&] { saver.addEntryBizObject(L"a.txt", &xmd, 0); }, std::wstring(kUnsupported) + L"a.txt"},
      {[&] { saver.addEntryBizObject(L"a.xml", &xmdx); }, std::wstring(kUnsupported) + L"a.xml"},
      {[&] { saver.addEntryBizObject(L"a.xmd", &xmdx); }, std::wstring(kUnsupported) + L"a.xmd"},
      {[&] { saver.addEntryBizObject(tooLong.c_str(), &xmdx); }, L"文件名称超出允许的长度。"},
      {[&] { saver.addEntryBizObject(nullptr, &xmdx); }, L"空指针"},
      {[&] { saver.addEntryBizObject(L"a.xml", static_cast<IXmdStorage*>(nullptr), 0); }, L"空指针"},
      {[&] { saver.addEntryBizObject(longName.c_str(), &xmdx); }, L"<none>"},
      {[&] { saver.addEntryBizObject(L"A.XMDX", &xmdx); }, L"<none>"},
      {[&] { saver.addEntryBizObject(L"b.XmD", &xmd, 0); }, L"<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, ThrownText(c.add));
  // Only the three accepted jobs run: two XMDX (longName and A.XMDX) and one XMD (b.XmD). Refused
  // jobs were never queued, and the extension check ignores case.
  saver.saveAllDocument(1, 0);
  EXPECT_EQ(2, xmdx.runs.load());
  EXPECT_EQ(1, xmd.runs.load());
  EXPECT_NE(nullptr, pkg->getEntry(longName.c_str()));

  CFilePackageBizLoader loader(pkg.get());
  // A null entry is refused when added, unlike a wrong extension.
  EXPECT_EQ(L"空指针", ThrownText([&] { loader.addEntryBizObject(nullptr, &xmd); }));
  // Extensions of load jobs are judged when the job runs.
  pkg->putNextEntry(L"x.txt", Mem("text"));
  loader.addEntryBizObject(pkg->getEntry(L"x.txt"), &xmd);
  // x.txt was queued without complaint, but the batch fails when its job runs.
  EXPECT_EQ(std::wstring(kUnsupported) + L"x.txt", ThrownText([&] { loader.loadAllDocument(2); }));
  // The failed x.txt job went with the previous batch, so this batch fails only on a.xmdx, which
  // holds XMDX data but was given XMD storage.
  loader.addEntryBizObject(pkg->getEntry(L"a.xmdx"), &xmd);
  EXPECT_EQ(std::wstring(kUnsupported) + L"a.xmdx", ThrownText([&] { loader.loadAllDocument(2); }));
}

TEST(BatchBiz, NoWorkersRunNothing) {
  TempDir dir;
  auto pkg = NewProject(dir.file(L"p.prj"));
  pkg->putNextEntry(L"a.xml", Mem(Utf16(L"<a v=\"1\"/>")));
  XmdObject object;
  // Each worker count gets a fresh loader with one queued job. The shared object's run count must
  // stay zero for both values.
  for (int threads : {0, -1}) {
    CFilePackageBizLoader loader(pkg.get());
    loader.addEntryBizObject(pkg->getEntry(L"a.xml"), &object);
    EXPECT_EQ(L"<none>", ThrownText([&] { loader.loadAllDocument(threads); }));
    EXPECT_EQ(0, object.runs.load());
    // The jobs went with that batch.
    loader.loadAllDocument(2);
    EXPECT_EQ(0, object.runs.load());
  }
}

// Thousands of jobs on several workers, some failing: one exception, every
// job run at most once, the rest of the queue dropped.
TEST(BatchBiz, FailingJobsStopTheBatch) {
  TempDir dir;
  auto pkg = NewProject(dir.file(L"p.prj"));
  // Job i uses entries[i % 10], so the job at index 2999 reads doc9.xml.
  const int kJobs = 3000;
  for (int i = 0; i < 10; ++i)
    pkg->putNextEntry((L"doc" + std::to_wstring(i) + L".xml").c_str(), Mem(Utf16(L"<a v=\"x\"><item>t</item></a>")));
  std::vector<FILEENTRY*> entries;
  for (int i = 0; i < 10; ++i) entries.push_back(pkg->getEntry((L"doc" + std::to_wstring(i) + L".xml").c_str()));

  struct Case {
    int threads;
    std::vector<int> failing;  // indexes in the order added
    const wchar_t* text;       // what the failing jobs throw
  } cases[] = {
      {1, {1800}, L"first"},
      {4, {700, 2100}, L"two"},
      {2, {2999}, L""},  // an empty text still fails the batch
      {4, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads);
    std::vector<std::unique_ptr<XmdObject>> objects;
    // A fresh loader for each case, so no queued job carries over from the case before.
    CFilePackageBizLoader loader(pkg.get());
    for (int i = 0; i < kJobs; ++i) {
      objects.emplace_back(new XmdObject());
      loader.addEntryBizObject(entries[i % entries.size()], objects.back().get());
    }
    // failWith is set after the jobs are queued; an object reads it only when its job runs. The
    // case with no failures sets nothing.
    for (int f : c.failing) objects[f]->failWith = c.text;
    std::wstring error = ThrownText([&] { loader.loadAllDocument(c.threads); });
    int ran = 0;
    for (auto& o : objects) {
      // No job may run twice, whatever the worker count.
      EXPECT_LE(o->runs.load(), 1);
      ran += o->runs.load();
    }
    if (c.failing.empty()) {
      EXPECT_EQ(L"<none>", error);
      EXPECT_EQ(kJobs, ran);
      for (auto& o : objects) EXPECT_EQ(L"x", o->value);
      continue;
    }
    // Every case with failing jobs has a non-null text, so dereferencing it here only tests for an
    // empty string.
    if (*c.text) {
      // In the two-failure case both jobs throw the same text, so whichever one is recorded
      // matches.
      EXPECT_EQ(c.text, error);
    } else {
      // An empty text still yields an error that names the entry: job 2999 is 2999 % 10 = 9,
      // doc9.xml.
      EXPECT_NE(std::wstring::npos, error.find(L"doc9.xml")) << ToUtf8(error);
    }
    // Jobs run last-added first. On one worker nothing after the failing
    // job runs; on several, jobs already taken while it throws still run.
    int last = *std::max_element(c.failing.begin(), c.failing.end());
    if (c.threads == 1) {
      EXPECT_EQ(kJobs - last, ran);
    } else {
      EXPECT_LT(ran, kJobs);
    }
  }
}

// A job may add further jobs while the batch runs; they run in it.
TEST(BatchBiz, JobsAddedDuringTheBatchRun) {
  TempDir dir;
  auto pkg = NewProject(dir.file(L"p.prj"));
  pkg->putNextEntry(L"a.xml", Mem(Utf16(L"<a v=\"1\"/>")));
  FILEENTRY* entry = pkg->getEntry(L"a.xml");
  CFilePackageBizLoader loader(pkg.get());

  // Each load queues two children one level shallower on the same loader while the batch is
  // running. A job at depth 0 adds nothing.
  class Spawner : public IXmdStorage {
   public:
    Spawner(CFilePackageBizLoader* l, FILEENTRY* e, int depth) : loader(l), entry(e), depth(depth) {}
    void load(CXmlElement*) override {
      runs++;
      if (depth > 0) {
        for (int i = 0; i < 2; ++i) {
          // An object's children are appended only inside its own load, and total() reads them
          // after the batch has ended.
          children.emplace_back(new Spawner(loader, entry, depth - 1));
          loader->addEntryBizObject(entry, children.back().get());
        }
      }
    }
    void save(CXmlElement*) override {}
    // Sums runs over the whole tree, so any spawned job that never ran lowers the result.
    int total() const {
      int n = runs.load();
      for (auto& c : children) n += c->total();
      return n;
    }
    CFilePackageBizLoader* loader;
    FILEENTRY* entry;
    int depth;
    std::atomic<int> runs{0};
    std::vector<std::unique_ptr<Spawner>> children;
  };
  Spawner root(&loader, entry, 7);
  loader.addEntryBizObject(entry, &root);
  // loadAllDocument must not return until the jobs spawned during the run have also finished.
  loader.loadAllDocument(4);
  EXPECT_EQ(255, root.total());  // 2^8 - 1 jobs
}

// Once a failure is recorded no worker takes another job: at most the jobs
// other workers had already taken still start.
TEST(BatchBiz, NoJobStartsAfterAnAbort) {
  TempDir dir;
  auto pkg = NewProject(dir.file(L"p.prj"));
  pkg->putNextEntry(L"a.xml", Mem(Utf16(L"<a/>")));
  FILEENTRY* entry = pkg->getEntry(L"a.xml");
  // Every job shares one started counter. Only the middle job aborts the pool, and right after
  // that it records how many jobs had started.
  struct Counted : public IXmdStorage {
    CBatchBizThreadPool* pool = nullptr;
    std::atomic<int>* started = nullptr;
    int* startedAtAbort = nullptr;
    bool aborts = false;
    std::atomic<int> runs{0};
    void load(CXmlElement*) override {
      runs++;
      ++*started;
      if (aborts) {
        pool->abort(L"stop");
        *startedAtAbort = started->load();
      }
    }
    void save(CXmlElement*) override {}
  };
  // The aborting job is index 2000 of 4000, on four workers.
  const int kJobs = 4000, kThreads = 4;
  // Repeated over five rounds because the interleaving of workers differs from run to run.
  for (int round = 0; round < 5; ++round) {
    CBatchBizThreadPool pool(pkg.get());
    std::atomic<int> started{0};
    int startedAtAbort = -1;
    std::vector<std::unique_ptr<Counted>> objects;
    for (int i = 0; i < kJobs; ++i) {
      objects.emplace_back(new Counted());
      Counted& o = *objects.back();
      o.pool = &pool;
      o.started = &started;
      o.startedAtAbort = &startedAtAbort;
      o.aborts = i == kJobs / 2;
      // Builds a job by hand and feeds it straight to the pool, bypassing the loader. The
      // zero-initialised struct gets its name copied into the fixed array, and its kind combines
      // the load and XMD flags.
      BATCHJOB job = {};
      job.entry = entry;
      std::wcscpy(job.name, L"a.xml");
      job.kind = BATCHJOB_LOAD | BATCHJOB_XMD;
      job.storage = static_cast<IXmdStorage*>(&o);
      pool.addBatchJob(job);
    }
    // start launches the workers and waitForExit blocks until they have stopped; only then are the
    // counts read.
    pool.start(kThreads);
    pool.waitForExit();
    EXPECT_EQ(L"stop", pool.getErrorText());
    int ran = 0;
    for (auto& o : objects) {
      EXPECT_LE(o->runs.load(), 1);
      ran += o->runs.load();
    }
    // The aborting job counted itself before aborting, so the recorded value is at least 1.
    ASSERT_GT(startedAtAbort, 0);
    // If s jobs had started when the abort was recorded, each of the other three workers can start
    // at most one job it had already taken, so ran ≤ s + 3.
    EXPECT_LE(ran, startedAtAbort + kThreads - 1);
    // A job taken is a job run; the others stay queued.
    EXPECT_EQ(static_cast<size_t>(kJobs - ran), pool.getQueuedCount());
  }
}

// A batch cannot be started while the same loader runs one.
TEST(BatchBiz, NestedBatchIsRefused) {
  TempDir dir;
  auto pkg = NewProject(dir.file(L"p.prj"));
  pkg->putNextEntry(L"a.xml", Mem(Utf16(L"<a/>")));
  CFilePackageBizLoader loader(pkg.get());
  struct Nester : public IXmdStorage {
    CFilePackageBizLoader* loader = nullptr;
    // Starts a batch on the same loader from inside one of its own jobs. The refusal thrown there
    // fails the outer batch with that text.
    void load(CXmlElement*) override { loader->loadAllDocument(1); }
    void save(CXmlElement*) override {}
  } nester;
  nester.loader = &loader;
  loader.addEntryBizObject(pkg->getEntry(L"a.xml"), &nester);
  EXPECT_EQ(L"文件包批处理正在运行。", ThrownText([&] { loader.loadAllDocument(2); }));
  // The loader is usable again afterwards.
  XmdObject plain;
  // After the refused batch the loader accepts new jobs and runs them; plain runs exactly once.
  loader.addEntryBizObject(pkg->getEntry(L"a.xml"), &plain);
  loader.loadAllDocument(1);
  EXPECT_EQ(1, plain.runs.load());
}
