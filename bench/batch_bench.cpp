// The batch loader and saver on a project of 2 000 documents (a third each
// XML text, XMD and XMDX, about 12 KB of business data each), with 1, 2 and
// 4 workers, beside the same work done one document after another on the
// calling thread (the baseline: the package helper and the XMDX reader and
// writer called directly). Wall-clock time; docs/s is the figure to compare.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tessel/tessel.h"

namespace {

using namespace tessel;
using namespace tessel::access;

// Documents cycle through three kinds by index modulo 3: of indices 0 to 1999, 667 get .xml, 667
// get .xmd and 666 get .xmdx (2, 5, up to 1997).
const int kDocuments = 2000;
const int kItems = 60;

struct Item {
  std::wstring code, name;
  double qty, price;
  long id;
};

// Clears, then refills with kItems items that depend only on seed and position, so equal seeds
// give equal data. For seed 5 and i 3: the code is 5*131+3 = 658, printed as 000658; the name
// number is (35+3) % 5000 = 38; qty is 3*1.25 = 3.75; price is 103.5; id is 5003.
void FillItems(std::vector<Item>& items, int seed) {
  items.clear();
  for (int i = 0; i < kItems; ++i) {
    wchar_t code[32], name[64];
    std::swprintf(code, 32, L"%06d", seed * 131 + i);
    std::swprintf(name, 64, L"清单项目 %d 混凝土浇筑 C30", (seed * 7 + i) % 5000);
    items.push_back({code, name, (i % 17) * 1.25, 100.5 + i, static_cast<long>(seed * 1000 + i)});
  }
}

// A business object kept as an element tree.
class XmdDoc : public IXmdStorage {
 public:
  // Rebuilds items from the root's child elements in order, clearing first, so loading the same
  // object again does not grow it; a missing qty, price or id attribute reads as 0.
  void load(CXmlElement* root) override {
    items.clear();
    int n = root->GetChildElementCount();
    for (int i = 0; i < n; ++i) {
      CXmlElement* e = root->GetChildElements()->GetAt(i);
      CXmlAttribute* qty = e->GetAttributeAt(L"qty");
      CXmlAttribute* price = e->GetAttributeAt(L"price");
      CXmlAttribute* id = e->GetAttributeAt(L"id");
      items.push_back({e->GetAttrValue(L"code"), e->GetAttrValue(L"name"), qty ? qty->GetDblValue() : 0,
                       price ? price->GetDblValue() : 0, id ? id->GetLngValue() : 0});
    }
  }
  // Names the root Bill and gives it one Item child per item; Reserve sizes the child list to the
  // item count before the Add calls.
  void save(CXmlElement* root) override {
    root->SetElementName(L"Bill");
    CXmlElements* children = root->GetChildElements(1);
    children->Reserve(items.size());
    for (const Item& it : items) {
      CXmlElement* e = children->Add();
      e->SetElementName(L"Item");
      e->SetAttrValue(L"code", it.code.c_str());
      e->SetAttrValue(L"name", it.name.c_str());
      e->GetAttributeAt(L"qty", 1)->SetAttrValue(it.qty);
      e->GetAttributeAt(L"price", 1)->SetAttrValue(it.price);
      e->GetAttributeAt(L"id", 1)->SetAttrValue(it.id);
    }
  }
  std::vector<Item> items;
};

// The same object kept as XMDX.
class XmdxDoc : public IXmdxStorage {
 public:
  // Clears items, then walks the root's child elements with a finder and turns each one into an
  // Item; unlike the element-tree load, no attribute is tested for presence.
  void load(IXmdxElementReader* root) override {
    items.clear();
    CXmdxElmReader parent(root);
    CXmdxElmFind find(parent);
    while (find.FindNext()) {
      CXmdxElmReader& e = find.Current();
      items.push_back({e.GetTextAttrW("code"), e.GetTextAttrW("name"), e.GetDoubleAttr("qty"),
                       e.GetDoubleAttr("price"), e.GetIntAttr("id")});
    }
    parent.Detach();  // the root belongs to the caller
  }
  void save(CXmdxDocumentWriter* writer) override {
    CXmdxElmWriter root(writer->rootElement());
    for (const Item& it : items) {
      CXmdxElmWriter e = root.NewElement("Item");
      e.AddTextAttr("code", it.code.c_str());
      e.AddTextAttr("name", it.name.c_str());
      e.AddDoubleAttr("qty", it.qty);
      e.AddDoubleAttr("price", it.price);
      e.AddIntAttr("id", it.id);
    }
    root.Detach();  // the writer's close writes the root
  }
  std::vector<Item> items;
};

std::wstring DocName(int i) {
  static const wchar_t* ext[] = {L".xml", L".xmd", L".xmdx"};
  return L"bill" + std::to_wstring(i) + ext[i % 3];
}

// The business objects of the project, one per document.
struct Objects {
  // Indexed by document. At each index exactly one of the two vectors holds an object and the
  // other stays null; callers test xmdx[i] to pick the kind.
  std::vector<std::unique_ptr<XmdDoc>> xmd;
  std::vector<std::unique_ptr<XmdxDoc>> xmdx;
  Objects() {
    xmd.resize(kDocuments);
    xmdx.resize(kDocuments);
    for (int i = 0; i < kDocuments; ++i) {
      if (i % 3 == 2) {
        xmdx[i].reset(new XmdxDoc());
        FillItems(xmdx[i]->items, i);
      } else {
        xmd[i].reset(new XmdDoc());
        FillItems(xmd[i]->items, i);
      }
    }
  }
};

// The one-by-one baseline of a save job.
void SaveOne(IFilePackage* pkg, CFilePackageHelper& helper, Objects& o, int i) {
  // XMDX documents are serialized into memory and handed to the package as a read stream under
  // their name. Both .xml and .xmd documents go through the helper as an element tree.
  std::wstring name = DocName(i);
  if (o.xmdx[i]) {
    CMemoryDataWriteStream out;
    {
      CXmdxDocumentWriter writer(&out);
      o.xmdx[i]->save(&writer);
      writer.close();
    }
    // The length is read after the inner block, once the writer has been closed and destroyed, so
    // the buffer holds the whole serialized document.
    c_buffer_ptr b = c_buffer_ptr::alloc(out.GetLength());
    out.CopyBuffer(b.get());
    pkg->putNextEntry(name.c_str(), std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(b)));
  } else {
    CXmlDocument doc;
    o.xmd[i]->save(doc.GetElementRoot());
    // A failed save aborts the run instead of letting an unsaved document count toward docs/s.
    if (!helper.saveXmlDocument(name.c_str(), &doc, 0)) std::abort();
  }
}

// The one-by-one baseline of a load job.
void LoadOne(IFilePackage* pkg, CFilePackageHelper& helper, Objects& o, int i) {
  // The entry is used without a null check; every name was put into the package by Project's
  // constructor.
  FILEENTRY* e = pkg->getEntry(DocName(i).c_str());
  if (o.xmdx[i]) {
    std::unique_ptr<IRandomReadStream> s = pkg->getReadStream(e);
    CXmdxDocumentReader reader(s.get());
    CXmdxElmReader root(reader);
    o.xmdx[i]->load(root.Get());
  } else {
    CXmlDocument doc;
    if (!helper.loadXmlDocument(e, &doc)) std::abort();
    o.xmd[i]->load(doc.GetElementRoot());
  }
}

struct Project {
  std::unique_ptr<tessel_test::TempDir> dir;
  std::wstring path;
  // Builds the project file: it creates an empty file at the path, opens the package on it, saves
  // all 2000 documents through the one-by-one path, and calls submit once after the last one.
  Project() {
    dir.reset(new tessel_test::TempDir(L"tessel_batch_bench"));
    path = dir->file(L"bills.prj");
    tessel_test::WriteFileBytes(path, "");
    CTarFilePackageEx pkg;
    pkg.open(path.c_str());
    Objects o;
    CFilePackageHelper helper(&pkg);
    for (int i = 0; i < kDocuments; ++i) SaveOne(&pkg, helper, o, i);
    pkg.submit(L"");
  }
};

// Function-local static: the project is built on the first call, which each benchmark makes before
// its timing loop, so building it is never timed.
Project& TheProject() {
  static Project p;
  return p;
}

// Iteration-invariant rate: 2000 is multiplied by the iteration count and divided by the elapsed
// wall time, so 3 iterations in 1.5 s give 4000 docs/s.
void Report(benchmark::State& state) {
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(kDocuments), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LoadOneByOne(benchmark::State& state) {
  CTarFilePackageEx pkg;
  pkg.open(TheProject().path.c_str());
  Objects o;
  CFilePackageHelper helper(&pkg);
  for (auto _ : state)
    for (int i = 0; i < kDocuments; ++i) LoadOne(&pkg, helper, o, i);
  Report(state);
}

void BM_LoadBatch(benchmark::State& state) {
  CTarFilePackageEx pkg;
  pkg.open(TheProject().path.c_str());
  Objects o;
  std::vector<FILEENTRY*> entries;
  // Entries are looked up once, outside the timing loop, while LoadOne looks each one up inside
  // it.
  for (int i = 0; i < kDocuments; ++i) entries.push_back(pkg.getEntry(DocName(i).c_str()));
  for (auto _ : state) {
    // Each iteration uses a fresh loader filled with all 2000 entry and object pairs; the
    // addEntryBizObject overload follows the object's kind.
    CFilePackageBizLoader loader(&pkg);
    for (int i = 0; i < kDocuments; ++i) {
      if (o.xmdx[i])
        loader.addEntryBizObject(entries[i], o.xmdx[i].get());
      else
        loader.addEntryBizObject(entries[i], o.xmd[i].get());
    }
    loader.loadAllDocument(static_cast<int>(state.range(0)));
  }
  Report(state);
}

void BM_SaveOneByOne(benchmark::State& state) {
  CTarFilePackageEx pkg;
  pkg.open(TheProject().path.c_str());
  Objects o;
  CFilePackageHelper helper(&pkg);
  for (auto _ : state)
    for (int i = 0; i < kDocuments; ++i) SaveOne(&pkg, helper, o, i);
  Report(state);
}

void BM_SaveBatch(benchmark::State& state) {
  CTarFilePackageEx pkg;
  pkg.open(TheProject().path.c_str());
  Objects o;
  for (auto _ : state) {
    // Each iteration uses a fresh saver given every document name and its object; saveAllDocument
    // then runs with the argument's worker count.
    CFilePackageBizSaver saver(&pkg);
    for (int i = 0; i < kDocuments; ++i) {
      std::wstring name = DocName(i);
      if (o.xmdx[i])
        saver.addEntryBizObject(name.c_str(), o.xmdx[i].get());
      else
        saver.addEntryBizObject(name.c_str(), o.xmd[i].get(), 0);
    }
    saver.saveAllDocument(static_cast<int>(state.range(0)), 0);
  }
  Report(state);
}

}  // namespace

// CPU is the whole process's: beside the wall-clock time it shows whether the
// workers add work of their own or only spread it.
BENCHMARK(BM_LoadOneByOne)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
// Each Arg value reaches the benchmark as state.range(0) and is labelled threads in the output.
BENCHMARK(BM_LoadBatch)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SaveOneByOne)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SaveBatch)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()->UseRealTime();

BENCHMARK_MAIN();
