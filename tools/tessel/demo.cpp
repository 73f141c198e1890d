// The demonstration: the road of one typical request on a generated sample
// project, step by step, with the time of each step and where each file
// went; then a damaged copy found and recovered, and the logs and a crash
// dump of a child process.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tessel/tessel.h"
#include "tool.h"

namespace fs = std::filesystem;
using namespace tessel::access;
using namespace tessel::parallel;
using tessel::commkit::CommandBase;
using tessel::commkit::CommandManager;
using tessel::commkit::CommandStorageFileStream;

namespace tool {
namespace {

// ------------------------------------------------------------------ helpers

// Command lines in the narrow encoding the C library expects.
std::string Quoted(const std::wstring& s) {
#if TESSEL_OS_WINDOWS
  // On Windows the narrow text is only wrapped in double quotes.
  return "\"" + tessel::WideToAnsi(s) + "\"";
#else
  std::string out = "'";
  // For a POSIX shell each single quote becomes '\'' (close, escaped quote, reopen), so it's
  // becomes 'it'\''s'.
  for (char c : tessel::WideToAnsi(s)) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
#endif
}

// Runs this program again with the given arguments; what the system reports.
int RunSelf(const std::wstring& self, const std::string& args) {
  // Only the program path is quoted here; args must arrive already quoted where needed.
  std::string command = Quoted(self) + " " + args;
#if TESSEL_OS_WINDOWS
  command = "\"" + command + "\"";  // cmd /c takes off the outer pair
#endif
  // Flushing keeps this program's buffered output ahead of the child's on a shared stdout.
  std::fflush(stdout);
  // The raw std::system status is returned; on POSIX that is the encoded wait status, not the exit
  // code alone.
  return std::system(command.c_str());
}

// The fault is the point here: keep the undefined-behaviour checker out.
#if defined(__GNUC__)
__attribute__((no_sanitize("undefined")))
#endif
int CrashChild(const std::wstring& dir) {
  // The application directory is set first so the child's logs go to the demonstration folder,
  // where Summary expects to find exactly one .dmp file.
  tessel::SetApplicationDirectory(dir);
  tessel::commkit::CMiniDumper::CreateMiniDumper(L"TesselDemo", dir.c_str(), 0);
  tessel::commkit::CMiniDumper::AddUserStreamInfo(0x10000, 12, "demo stream");
  volatile int* p = nullptr;
  *p = 42;  // the deliberate crash
  return 0;
}

std::unique_ptr<IRandomReadStream> Mem(const std::string& bytes) {
  // The bytes are copied into a fresh buffer held by the stream; an empty text gets a zero-length
  // buffer and no copy.
  c_buffer_ptr b = c_buffer_ptr::alloc(static_cast<unsigned long>(bytes.size()));
  if (!bytes.empty()) std::memcpy(b.get(), bytes.data(), bytes.size());
  return std::unique_ptr<IRandomReadStream>(new CMemoryDataReadStream(b));
}

std::string Bytes(CMemoryDataWriteStream& s) {
  // Sized from GetLength, then filled; an empty stream skips CopyBuffer.
  std::string out(s.GetLength(), '\0');
  if (!out.empty()) s.CopyBuffer(&out[0]);
  return out;
}

uint64_t FileSize(const std::wstring& path) {
  std::error_code ec;
  auto n = fs::file_size(ToPath(path), ec);
  // A missing or unreadable file reports 0 instead of failing.
  return ec ? 0 : static_cast<uint64_t>(n);
}

std::string Money(double v) {
  char buf[64];
  // Two decimals; totals are compared as this text, so differences below half a cent do not count.
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Prints a step's title, runs it and prints its time.
class Steps {
 public:
  template <class F>
  void Run(const std::string& title, F body) {
    // Steps are numbered from 1 in the order they run, and stdout is flushed so the title shows
    // before a long body. The time covers the body only, and an exception from the body skips the
    // time line.
    ++m_n;
    Out("\n" + std::to_string(m_n) + ". " + title + "\n");
    std::fflush(stdout);
    auto start = std::chrono::steady_clock::now();
    body();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    char line[64];
    std::snprintf(line, sizeof line, "   (%.1f ms)\n", ms);
    Out(line);
  }

 private:
  int m_n = 0;
};

void Say(const std::string& s) { Out("   " + s + "\n"); }

// ------------------------------------------------------------------ the cost tree

enum { kItemNode = 1, kSectionNode = 2, kProjectNode = 3, kDocumentNode = 10 };

// A cost item: quantity = its formula over its dimensions, amount = quantity x price.
struct CostItem : CParallelTreeNode {
  CostItem() : CParallelTreeNode(kItemNode) {}
  std::wstring code, formula;
  std::map<std::wstring, double> dims;
  // dims maps the formula variables len, wid and dep to their values; quantity, amount and error
  // are filled in by ItemCalculate.
  double price = 0, quantity = 0, amount = 0;
  std::wstring error;
  // Points into the costs.xml document held by the first loaded document, so it stays valid only
  // while that document lives; Save writes the amount back through it.
  CXmlElement* element = nullptr;  // where it came from in costs.xml
};

struct CostTotal : CParallelTreeNode {
  // type is kSectionNode or kProjectNode.
  explicit CostTotal(int type) : CParallelTreeNode(type) {}
  std::wstring code;
  double amount = 0;
};

// Each worker evaluates formulas with a calculator of its own.
struct ItemCalculate : IParallelCalculate {
  void onNodeCalculate(IParallelNode* node) override {
    // A fresh calculator is built on each call, so workers share no calculator state. error is
    // cleared first so an edit that repairs a formula drops the old message.
    CostItem* item = static_cast<CostItem*>(node);
    CFormulaCalculator calc;
    item->error.clear();
    if (!calc.AnalyseFormula(item->formula.c_str())) {
      item->error = calc.GetLastError();
      // An analysis failure zeroes both results.
      item->quantity = item->amount = 0;
      return;
    }
    for (const auto& d : item->dims) calc.SetVariableValue(d.first.c_str(), d.second);
    double q = 0;
    // A calculation failure keeps whatever q holds and records the error.
    if (!calc.CalculateAnalyse(q)) item->error = calc.GetLastError();
    item->quantity = q;
    // Rounded to cents: a quantity of 12.345 at price 10 gives 123.45.
    item->amount = std::round(q * item->price * 100) / 100;
    // The set of worker ids is shared by all workers, hence the lock. Items whose formula fails to
    // analyse return earlier and are not recorded.
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
  }
  std::mutex mutex;
  std::set<std::thread::id> threads;
};

// Totals: the children are clean before their parent is handed out.
struct TotalCalculate : IParallelCalculate {
  void onNodeCalculate(IParallelNode* node) override {
    CostTotal* total = static_cast<CostTotal*>(node);
    double sum = 0;
    // Children of a section are items and children of the project are sections, so the type id
    // decides which amount to read; the sum is then rounded to cents.
    for (unsigned i = 0; i < total->getChildCount(); ++i) {
      IParallelNode* c = total->getChildNode(i);
      sum += c->getNodeTypeId() == kItemNode ? static_cast<CostItem*>(c)->amount : static_cast<CostTotal*>(c)->amount;
    }
    total->amount = std::round(sum * 100) / 100;
  }
};

struct CostTree {
  // project is the root; the vectors own the sections and items, while the tree links hold plain
  // pointers to them.
  CostTotal project{kProjectNode};
  std::vector<std::unique_ptr<CostTotal> > sections;
  std::vector<std::unique_ptr<CostItem> > items;
};

// The variable names match the dims keys len, wid and dep.
const wchar_t* const kFormulas[] = {L"len*wid*dep", L"len*wid", L"(len+wid)*2*dep", L"len*2+wid*dep"};

// costs.xml: sections of items, each with a formula over its dimensions.
std::string MakeCostsXml(int sections, int itemsPerSection) {
  CXmlDocument doc;
  CXmlElement* root = doc.GetElementRoot();
  root->SetElementName(L"project");
  root->SetAttrValue(L"code", L"DEMO-01");
  root->SetAttrValue(L"name", L"示例工程");
  // A fixed seed drives a linear congruential sequence, so every run produces the same costs.xml.
  // next(range) drops the lowest eight bits and reduces the rest to 0..range-1.
  uint32_t x = 12345;
  auto next = [&x](int range) {
    x = x * 1103515245u + 12345u;
    return static_cast<int>((x >> 8) % static_cast<uint32_t>(range));
  };
  for (int s = 0; s < sections; ++s) {
    CXmlElement* sec = root->GetChildElements(1)->Add();
    sec->SetElementName(L"section");
    sec->SetAttrValue(L"code", tessel::Format(L"S%02d", s + 1).c_str());
    for (int i = 0; i < itemsPerSection; ++i) {
      CXmlElement* it = sec->GetChildElements(1)->Add();
      it->SetElementName(L"item");
      it->SetAttrValue(L"code", tessel::Format(L"S%02d-%03d", s + 1, i + 1).c_str());
      it->SetAttrValue(L"formula", kFormulas[next(4)]);
      // len ranges from 1.0 to 40.9, wid from 1.0 to 10.9, dep from 0.1 to 0.9 and price from
      // 10.00 to 309.99.
      it->SetAttrValue(L"len", tessel::Format(L"%d.%d", 1 + next(40), next(10)).c_str());
      it->SetAttrValue(L"wid", tessel::Format(L"%d.%d", 1 + next(10), next(10)).c_str());
      it->SetAttrValue(L"dep", tessel::Format(L"0.%d", 1 + next(9)).c_str());
      it->SetAttrValue(L"price", tessel::Format(L"%d.%02d", 10 + next(300), next(100)).c_str());
    }
  }
  CMemoryDataWriteStream out;
  if (!doc.SaveStream(&out, DocFormatXmlUtf8)) Fail("cannot write costs.xml: " + U8(doc.GetLastError()));
  return Bytes(out);
}

// items.xmdx: the price list as typed XMDX attributes.
std::string MakeItemsXmdx(int count) {
  CMemoryDataWriteStream out;
  {
    // The inner scope ends the writers before the buffer is copied out.
    CXmdxDocumentWriter writer(&out);
    CXmdxElmWriter root(writer.rootElement());
    root.SetName("prices");
    for (int i = 0; i < count; ++i) {
      CXmdxElmWriter e = root.NewElement("price");
      e.AddTextAttr("code", tessel::Format(L"P%05d", i).c_str());
      e.AddTextAttr("unit", L"m³");
      // Prices rise by 0.25 per element: P00000 is 10.0 and P00004 is 11.0.
      e.AddDoubleAttr("value", 10.0 + i * 0.25);
      e.AddIntAttr("year", 2026);
      e.Submit();
    }
    root.Detach();  // the document writer's close writes the root
    writer.close();
  }
  return Bytes(out);
}

std::string MakeSettingsXmd() {
  CXmlDocument doc;
  CXmlElement* root = doc.GetElementRoot();
  root->SetElementName(L"settings");
  root->GetChildElementAt(L"rounding", 1)->SetAttrValue(L"digits", L"2");
  root->GetChildElementAt(L"currency", 1)->SetElementText(L"CNY");
  CMemoryDataWriteStream out;
  // Saved in the XMD format, while costs.xml uses UTF-8 XML, so loading exercises both readers.
  if (!doc.SaveStream(&out, DocFormatXmd)) Fail("cannot write settings.xmd: " + U8(doc.GetLastError()));
  return Bytes(out);
}

// ------------------------------------------------------------------ loading on workers

struct DocumentNode : CParallelTreeNode {
  DocumentNode() : CParallelTreeNode(kDocumentNode) {}
  // package is shared by all loader nodes; xml is filled only for .xml and .xmd entries, and
  // thread records the worker that loaded the entry.
  IFilePackage* package = nullptr;
  std::wstring name;
  std::unique_ptr<CXmlDocument> xml;  // .xml and .xmd
  int elements = 0;
  size_t bytes = 0;
  std::wstring error;
  std::thread::id thread;
};

int CountElements(CXmlElement* e) {
  // Counts the element nodes in the subtree, e included; other node types add nothing, but their
  // children are still walked.
  int n = e->GetType() == node_element ? 1 : 0;
  for (int i = 0; i < e->GetChildElementCount(); ++i) n += CountElements(e->GetChildElements()->GetAt(i));
  return n;
}

// Reads one entry and builds its document by extension.
struct LoadCalculate : IParallelCalculate {
  void onNodeCalculate(IParallelNode* node) override {
    DocumentNode* d = static_cast<DocumentNode*>(node);
    d->thread = std::this_thread::get_id();
    FILEENTRY* e = d->package->getEntry(d->name.c_str());
    // A missing entry and an unreadable stream both end as "cannot read".
    std::unique_ptr<IRandomReadStream> s = e ? d->package->getReadStream(e) : nullptr;
    if (!s) {
      d->error = L"cannot read";
      return;
    }
    d->bytes = s->GetLength();
    // The extension is lower-cased so .XML counts as .xml. Any other extension is read for its
    // size only, leaving elements at 0 and no error.
    std::wstring ext = tessel::AsciiToLower(tessel::commkit::CFileToolkit::GetFileExtendName(d->name));
    if (ext == L".xml" || ext == L".xmd") {
      d->xml.reset(new CXmlDocument);
      if (!d->xml->LoadStream(s.get(), ext == L".xml" ? DocFormatXmlUtf8 : DocFormatXmd)) {
        d->error = d->xml->GetLastError();
        return;
      }
      d->elements = CountElements(d->xml->GetDocumentElement());
    } else if (ext == L".xmdx") {
      CXmdxDocumentReader reader(s.get());
      // XMDX entries are counted through the reader without building a document.
      d->elements = static_cast<int>(reader.getNodeCount());
    }
  }
};

// ------------------------------------------------------------------ edits as commands

class SetDimension : public CommandBase {
 public:
  SetDimension(CostItem* item, const std::wstring& dim, double value, IParallelEngine* engine)
      : m_item(item), m_dim(dim), m_new(value), m_old(item->dims[dim]), m_engine(engine) {}
  void Execute() override { Apply(m_new); }
  void ExecuteUndo() override { Apply(m_old); }
  void ExecuteRedo() override { Apply(m_new); }
  // The title names the item code and the dimension.
  tessel::CString CommandTitle() override { return L"修改 " + m_item->code + L" " + m_dim; }

 private:
  void Apply(double v) {
    m_item->dims[m_dim] = v;
    m_item->setDirtyStatus(true);  // and its section and the project
    // Cleaning at once means the totals are current when Execute, ExecuteUndo or ExecuteRedo
    // returns.
    m_engine->cleanAllDirtyNode(0, 1);
  }
  CostItem* m_item;
  std::wstring m_dim;
  double m_new, m_old;
  IParallelEngine* m_engine;
};

// ------------------------------------------------------------------ the steps

struct Demo {
  std::wstring dir;  // with separator
  std::wstring exe;
  std::wstring project;
  // Summary labels the files it finds from this map; any others are labelled by their names.
  std::map<std::wstring, std::string> produced;  // file -> what it is
  Steps steps;

  // Opened in Open and used by Load and Save; DamageAndRecover closes it.
  std::unique_ptr<CTarFilePackageEx> package;
  std::vector<std::unique_ptr<DocumentNode> > docs;
  CostTree tree;
  ItemCalculate itemCalc;
  TotalCalculate totalCalc;
  // Holds the cost tree from Recalculate on, so later edits recompute only dirty nodes.
  CParallelEngine engine;

  void Note(const std::wstring& path, const std::string& what) {
    produced[path] = what;
    Say("-> " + U8(path) + " (" + std::to_string(FileSize(path)) + " bytes, " + what + ")");
  }

  void Generate() {
    steps.Run("generate a sample project (costs.xml, items.xmdx, settings.xmd, readme.txt)", [&] {
      project = dir + L"sample.prj";
      {
        // An empty file is created, or an old one emptied, before the package opens it.
        std::ofstream(ToPath(project), std::ios::binary | std::ios::trunc);
      }
      CTarFilePackageEx p;
      p.open(project.c_str());
      // 8 sections of 250 items give 2000 cost items; the price list has 3000 entries.
      p.putNextEntry(L"costs.xml", Mem(MakeCostsXml(8, 250)));
      p.putNextEntry(L"items.xmdx", Mem(MakeItemsXmdx(3000)));
      p.putNextEntry(L"settings.xmd", Mem(MakeSettingsXmd()));
      p.putNextEntry(L"readme.txt", Mem("A sample project written by tessel demo.\n"));
      p.submit(L"");
      Note(project, "project package");
    });
  }

  void Check() {
    steps.Run("check the project file (CTarFilePackageEx::check)", [&] {
      CTarFilePackageEx p;
      tessel::CString recovery;
      tessel::access::ErrorType r = p.check(project.c_str(), recovery);
      // A freshly written package must pass; any other result stops the demonstration.
      if (r != etNone) Fail("the fresh project does not pass the check: " + U8(p.GetLastError()));
      Say("sound: the check code over " + std::to_string(FileSize(project) - 136) + " bytes matches");
    });
  }

  void Open() {
    steps.Run("open it: header and table unscrambled, one entry each", [&] {
      package.reset(new CTarFilePackageEx);
      package->open(project.c_str());
      std::unique_ptr<IEntryEnumeration> e = package->getEntries();
      while (e->hasMoreElements()) {
        FILEENTRY* f = e->nextElement();
        char line[160];
        std::snprintf(line, sizeof line, "%-14s %8lu bytes, %8lu stored%s", U8(f->name).c_str(),
                      static_cast<unsigned long>(f->size), static_cast<unsigned long>(f->storedSize),
                      f->storedSize != f->size ? " (zipped in the package)" : "");
        Say(line);
      }
    });
  }

  void Load() {
    steps.Run("load the documents on the parallel engine's worker threads", [&] {
      // A separate engine whose type-0 root goes to the null calculate, so only the three document
      // nodes do real work.
      CParallelEngine loader;
      LoadCalculate load;
      CNullParallelCalculate none;
      CParallelTreeNode root(0);
      loader.registerCalculate(kDocumentNode, &load);
      loader.registerCalculate(0, &none);
      // The first document is costs.xml, which BuildTree and Save rely on.
      for (const wchar_t* name : {L"costs.xml", L"items.xmdx", L"settings.xmd"}) {
        docs.emplace_back(new DocumentNode);
        docs.back()->package = package.get();
        docs.back()->name = name;
        root.insertChild(root.getChildCount(), docs.back().get());
      }
      loader.addParallelRoot(&root);
      loader.cleanAllDirtyNode(0, 1);
      tessel::CString text;
      if (loader.getLastCleanNotify(&text) != CLEAN_NORMAL_EXIT) Fail("loading failed: " + U8(text));
      std::set<std::thread::id> threads;
      for (auto& d : docs) {
        if (!d->error.empty()) Fail(U8(d->name) + ": " + U8(d->error));
        // Distinct thread ids show how many workers actually took a document, which may be fewer
        // than were started.
        threads.insert(d->thread);
        Say(U8(d->name) + ": " + std::to_string(d->bytes) + " bytes, " + std::to_string(d->elements) + " elements");
      }
      Say(std::to_string(threads.size()) + " worker thread(s) of " + std::to_string(loader.lastWorkerCount()) +
          " started did the loading");
    });
  }

  void BuildTree() {
    // Reads the loaded costs.xml; text and other non-element children are skipped at both levels.
    CXmlElement* root = docs[0]->xml->GetElementRoot();
    for (int s = 0; s < root->GetChildElementCount(); ++s) {
      CXmlElement* sec = root->GetChildElements()->GetAt(s);
      if (sec->GetType() != node_element) continue;
      tree.sections.emplace_back(new CostTotal(kSectionNode));
      CostTotal* section = tree.sections.back().get();
      section->code = sec->GetAttrValue(L"code");
      tree.project.insertChild(tree.project.getChildCount(), section);
      for (int i = 0; i < sec->GetChildElementCount(); ++i) {
        CXmlElement* it = sec->GetChildElements()->GetAt(i);
        if (it->GetType() != node_element) continue;
        tree.items.emplace_back(new CostItem);
        CostItem* item = tree.items.back().get();
        item->element = it;
        item->code = it->GetAttrValue(L"code");
        item->formula = it->GetAttrValue(L"formula");
        // Each dimension and the price come as doubles from the attributes of the same name.
        for (const wchar_t* d : {L"len", L"wid", L"dep"}) item->dims[d] = it->GetAttributeAt(d)->GetDblValue();
        item->price = it->GetAttributeAt(L"price")->GetDblValue();
        section->insertChild(section->getChildCount(), item);
      }
    }
  }

  double SequentialTotal() {
    // Rounds in the same order as TotalCalculate, each section to cents before adding and the
    // total again, so the two results compare to the cent.
    double total = 0;
    for (auto& s : tree.sections) {
      double sum = 0;
      for (unsigned i = 0; i < s->getChildCount(); ++i) sum += static_cast<CostItem*>(s->getChildNode(i))->amount;
      total += std::round(sum * 100) / 100;
    }
    return std::round(total * 100) / 100;
  }

  void Recalculate() {
    steps.Run("recalculate the cost tree on the parallel engine, formulas per item", [&] {
      BuildTree();
      // One TotalCalculate instance serves both the sections and the project.
      engine.registerCalculate(kItemNode, &itemCalc);
      engine.registerCalculate(kSectionNode, &totalCalc);
      engine.registerCalculate(kProjectNode, &totalCalc);
      engine.addParallelRoot(&tree.project);
      engine.cleanAllDirtyNode(0, 1);
      tessel::CString text;
      if (engine.getLastCleanNotify(&text) != CLEAN_NORMAL_EXIT) Fail("recalculation failed: " + U8(text));
      for (auto& i : tree.items)
        if (!i->error.empty()) Fail(U8(i->code) + ": " + U8(i->error));
      Say(std::to_string(tree.items.size()) + " items in " + std::to_string(tree.sections.size()) +
          " sections on " + std::to_string(engine.lastWorkerCount()) + " worker(s); " +
          std::to_string(itemCalc.threads.size()) + " of them computed items");
      Say("project total " + Money(tree.project.amount) + " (a sequential sum of the same items: " +
          Money(SequentialTotal()) + ")");
      if (Money(tree.project.amount) != Money(SequentialTotal())) Fail("the totals differ");
    });
  }

  void Edit() {
    steps.Run("edit through commands: execute, undo, redo (only dirty nodes recomputed)", [&] {
      std::wstring log = dir + L"commands.log";
      CommandStorageFileStream storage(log.c_str());
      CommandManager manager(&storage, 100);
      // The eighth item, which lies in the first section since each section holds 250.
      CostItem* item = tree.items[7].get();
      double before = tree.project.amount;
      // Raises len by 10 through the manager, which logs the command; SetDimension recomputes
      // before Execute returns, so the next total read is already updated.
      manager.Execute(new SetDimension(item, L"len", item->dims[L"len"] + 10, &engine), false, false);
      double edited = tree.project.amount;
      Say("set " + U8(item->code) + " len +10: total " + Money(before) + " -> " + Money(edited));
      manager.UndoLast(false);
      Say("undo: total " + Money(tree.project.amount));
      // Undo must bring back the original total and redo the edited one, compared to the cent.
      if (Money(tree.project.amount) != Money(before)) Fail("undo did not restore the total");
      manager.RedoLast(false);
      Say("redo: total " + Money(tree.project.amount));
      if (Money(tree.project.amount) != Money(edited)) Fail("redo did not repeat the edit");
      Note(log, "command log");
    });
  }

  void Save() {
    steps.Run("save crash-safely: numbered copy written, swapped in, package reopened (submit)", [&] {
      // Each item's amount and the project total are written into the loaded costs.xml before it
      // is serialised again.
      for (auto& i : tree.items) i->element->SetAttrValue(L"amount", W(Money(i->amount)).c_str());
      docs[0]->xml->GetElementRoot()->SetAttrValue(L"total", W(Money(tree.project.amount)).c_str());
      CMemoryDataWriteStream out;
      if (!docs[0]->xml->SaveStream(&out, DocFormatXmlUtf8)) Fail("cannot write costs.xml");
      package->putNextEntry(L"costs.xml", Mem(Bytes(out)));
      package->submit(L"");
      // A ".1" file left beside the project would mean the numbered copy was not swapped in.
      bool leftovers = tessel::commkit::CFileToolkit::FileExist(project + L".1");
      Say(std::string("saved; numbered copies left: ") + (leftovers ? "yes" : "none"));
      // costs.xml is read back through the package to show the stored total.
      std::unique_ptr<IRandomReadStream> s = package->getReadStream(package->getEntry(L"costs.xml"));
      CXmlDocument again;
      again.LoadStream(s.get(), DocFormatXmlUtf8);
      Say("reopened: costs.xml total = " + U8(again.GetElementRoot()->GetAttrValue(L"total")));
      Note(project, "project package, saved");
    });
  }

  void Report() {
    steps.Run("write a report data file of the cost items (CTrptDocument)", [&] {
      std::wstring path = dir + L"costs.trpt";
      {
        // The inner scope ends the document before the reader opens the file.
        CTrptDocument doc;
        doc.AddFieldDef(CTrptDocumentBase::ftString, L"code", L"编码");
        doc.AddFieldDef(CTrptDocumentBase::ftString, L"formula", L"计算式");
        doc.AddFieldDef(CTrptDocumentBase::ftDouble, L"quantity", L"工程量");
        doc.AddFieldDef(CTrptDocumentBase::ftDouble, L"price", L"单价");
        doc.AddFieldDef(CTrptDocumentBase::ftDouble, L"amount", L"合价");
        // A title record comes first, then for each section its items, the first one flagged,
        // followed by a subtotal record.
        CTrptRecord* title = doc.AddRecordItem(false, true);
        title->AddField(L"code", L"示例工程 DEMO-01");
        title->AddField(L"amount", tree.project.amount);
        for (auto& section : tree.sections) {
          bool first = true;
          for (unsigned i = 0; i < section->getChildCount(); ++i) {
            CostItem* item = static_cast<CostItem*>(section->getChildNode(i));
            CTrptRecord* r = doc.AddRecordItem(first);
            first = false;
            r->AddField(L"code", item->code.c_str());
            r->AddField(L"formula", item->formula.c_str());
            r->AddField(L"quantity", item->quantity);
            r->AddField(L"price", item->price);
            r->AddField(L"amount", item->amount);
          }
          CTrptRecord* total = doc.AddRecordItem();
          total->AddField(L"code", (section->code + L" 小计").c_str());
          total->AddField(L"amount", section->amount);
          // The tag names the section and points at the index of the subtotal record just added.
          doc.AddRecordTag(L"section", section->code.c_str(), doc.GetRecordCount() - 1);
        }
        doc.SaveToFile(path.c_str());
      }
      // Read back record by record, as a report renderer does.
      CTrptDocumentReader reader;
      reader.openTrptFile(path.c_str());
      unsigned records = 0;
      double items = 0;
      CTrptRecord* r = nullptr;
      // getNextRecord sets r to null after the last record, which ends the loop.
      for (reader.getNextRecord(&r); r; reader.getNextRecord(&r)) {
        ++records;
        // Only item records carry a formula field, so the title and subtotals stay out of the sum.
        if (r->FindFieldValIndex(L"formula") >= 0) items += r->GetFieldOfDbl(L"amount");
      }
      reader.closeTrptFile();
      Say("read back record by record: " + std::to_string(records) + " records, items sum to " +
          Money(std::round(items * 100) / 100));
      Note(path, "report data; tessel dump shows it");
    });
  }

  void Workbook() {
    steps.Run("write a SpreadsheetML workbook of the cost items (CXmlExcel)", [&] {
      std::wstring path = dir + L"costs-workbook.xml";
      {
        CXmlExcel book;
        book.SetPropertyValue(L"Title", L"示例工程 DEMO-01");
        book.GetXmlStyles()->AddXmlStyle(L"money")->SetStyleFormat(L"0.00");
        CXmlWorkSheet* sheet = book.GetXmlWorkSheets()->CreateXmlWorkSheet(L"工程量清单");
        const wchar_t* heads[] = {L"编码", L"计算式", L"工程量", L"单价", L"合价"};
        const double widths[] = {70, 110, 70, 60, 90};
        for (int c = 0; c < 5; ++c) sheet->AddColumn(c + 1)->SetColumnWidth(widths[c]);
        sheet->GetCell(1, 1)->SetCellData(DATATYPE_STRING, L"示例工程 DEMO-01");
        sheet->UniteCell(1, 1, 0, 4);
        for (int c = 0; c < 5; ++c) sheet->GetCell(2, c + 1)->SetCellData(DATATYPE_STRING, heads[c]);
        // Items start on row 3, below the title and the headings.
        int row = 3;
        // Writes a number with the money style and returns the cell so a formula can be attached.
        auto number = [&](int r, int c, double v) {
          CXmlCell* cell = sheet->GetCell(r, c);
          cell->SetCellData(DATATYPE_NUMBER, W(NumberText(v)));
          cell->SetStyleID(L"money");
          return cell;
        };
        for (auto& section : tree.sections) {
          int first = row;
          for (unsigned i = 0; i < section->getChildCount(); ++i, ++row) {
            CostItem* item = static_cast<CostItem*>(section->getChildNode(i));
            sheet->GetCell(row, 1)->SetCellData(DATATYPE_STRING, item->code);
            sheet->GetCell(row, 2)->SetCellData(DATATYPE_STRING, item->formula);
            number(row, 3, item->quantity);
            number(row, 4, item->price);
            number(row, 5, item->amount);
          }
          // The section total as a formula a spreadsheet recomputes.
          sheet->GetCell(row, 1)->SetCellData(DATATYPE_STRING, section->code + L" 小计");
          // The formula is relative in R1C1 form: in the first section the items fill rows 3 to
          // 252 and the subtotal sits on 253, so first - row is -250, giving SUM(R[-250]C:R[-1]C).
          number(row, 5, section->amount)
              ->SetCellFormula(tessel::Format(L"=SUM(R[%d]C:R[-1]C)", first - row));
          ++row;
        }
        if (!book.SaveXmlExcel(path)) Fail("cannot write " + U8(path));
      }
      CXmlExcel again;
      if (!again.LoadXmlExcel(path)) Fail("cannot read " + U8(path) + " back");
      CXmlWorkSheet* sheet = again.GetXmlWorkSheets()->GetXmlWorkSheet(0);
      // A missing sheet reports 0 rows.
      Say("read back: sheet with " + std::to_string(sheet ? sheet->GetRowArrayCount() : 0) +
          " rows; opens in Excel or LibreOffice Calc");
      Note(path, "SpreadsheetML workbook");
    });
  }

  void DamageAndRecover() {
    steps.Run("damage a copy; check finds it; the saved copy is offered and restored", [&] {
      package->close();
      std::wstring copy = dir + L"damaged.prj";
      std::error_code ec;
      // Copy errors are not checked here; a bad copy would show in the check below.
      fs::copy_file(ToPath(project), ToPath(copy), fs::copy_options::overwrite_existing, ec);
      std::string bytes;
      {
        std::ifstream in(ToPath(copy), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      // Flips bit 0x20 of the middle byte, which check is expected to detect.
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
      {
        std::ofstream out(ToPath(copy), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
      CTarFilePackageEx p;
      tessel::CString recovery;
      int r = p.check(copy.c_str(), recovery);
      Say("one byte changed: check returns " + std::to_string(r) + ": " + Flat(p.GetLastError()));
      Say("(tessel check " + U8(copy) + " gives exit code 3)");
      // A numbered copy left by an interrupted save is the recovery candidate.
      fs::copy_file(ToPath(project), ToPath(copy + L".1"), fs::copy_options::overwrite_existing, ec);
      // With the numbered copy beside it, check must report etRecoverable and put that copy's path
      // in recovery.
      r = p.check(copy.c_str(), recovery);
      Say("with " + U8(FromPath(ToPath(copy + L".1").filename())) + " beside it: check returns " +
          std::to_string(r) + ", offers " + U8(recovery));
      if (r != etRecoverable) Fail("the sound copy was not offered");
      // The damaged file is kept under a new name, then the offered copy takes its place and must
      // pass the check.
      fs::rename(ToPath(copy), ToPath(copy + L".damaged"), ec);
      fs::copy_file(ToPath(recovery), ToPath(copy), ec);
      tessel::CString none;
      r = p.check(copy.c_str(), none);
      Say("restored (as tessel check --recover does): check returns " + std::to_string(r));
      if (r != etNone) Fail("the recovered file does not pass the check");
      Note(copy, "recovered copy");
      Note(copy + L".damaged", "the damaged file, kept");
    });
  }

  static std::string Flat(const std::wstring& text) {
    std::string s = U8(text), out;
    for (char c : s) {
      // Drops CR and turns each LF into one space without doubling: "a\r\nb" becomes "a b".
      if (c == '\r') continue;
      if (c == '\n') {
        if (!out.empty() && out.back() != ' ') out += ' ';
        continue;
      }
      out += c;
    }
    return out;
  }

  void LogsAndCrash() {
    steps.Run("logs and a crash dump: background and direct log lines, a child process crashes", [&] {
      using tessel::access::CBLog;
      CBLog::WriteLog(CBLog::eNormalLog, L"演示: a line of the normal log");
      CBLog::WriteLog(CBLog::eCodeLog, L"演示: a line of the code log");
      try {
        throw tessel::Exception(L"演示异常", L" (thrown and caught)");
      } catch (tessel::Exception& e) {
        Say("caught: " + U8(e.what()) + U8(e.detail()) + " (written to the code log on construction)");
      }
      CBLog::StopBkLog();  // drains every line handed over
      // The background log was stopped first, so its lines are written before this direct line and
      // before the child crashes.
      tessel::commkit::CLog::WriteLog(L"演示: a line of the direct log");
      std::wstring childDir = dir.substr(0, dir.size() - 1);  // a trailing separator would escape the quote
      // The child runs the crash-child branch of RunDemo in the same folder. Its status is only
      // printed; the dump it leaves is checked in Summary.
      int code = RunSelf(exe, "demo --crash-child " + Quoted(childDir));
      char line[64];
      std::snprintf(line, sizeof line, "child status: %d (0x%08X)", code, static_cast<unsigned>(code));
      Say(line);
    });
  }

  int Summary() {
    Out("\nfiles written:\n");
    int dumps = 0;
    std::error_code ec;
    // An error while walking ends the listing quietly. Each file is labelled from produced first,
    // then by name patterns.
    for (fs::recursive_directory_iterator it(ToPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec)) continue;
      std::wstring path = FromPath(it->path());
      std::wstring name = FromPath(it->path().filename());
      std::string what;
      auto known = produced.find(path);
      if (known != produced.end()) {
        what = known->second;
      } else if (name.find(L".dmp") != std::wstring::npos) {
        what = "crash dump";
        ++dumps;
      } else if (path.find(L"normallog") != std::wstring::npos || path.find(L"NormalLog") != std::wstring::npos) {
        what = "background log, NormalLog";
      } else if (path.find(L"codelog") != std::wstring::npos || path.find(L"CodeLog") != std::wstring::npos) {
        what = "background log, CodeLog";
      } else if (name.find(L"SoftWorkingInfo") != std::wstring::npos) {
        what = "direct log";
      }
      char size[32];
      std::snprintf(size, sizeof size, "%10llu", static_cast<unsigned long long>(it->file_size(ec)));
      Out("  " + std::string(size) + " bytes  " + U8(path) + (what.empty() ? "" : "  (" + what + ")") + "\n");
    }
    // Exactly one .dmp file, the child's, must exist; none or several fail the run.
    if (dumps != 1) Fail("expected one crash dump, found " + std::to_string(dumps));
    return 0;
  }
};

}  // namespace

int RunDemo(Args& args) {
  // The crash child does nothing else, so it leaves only its dump and logs.
  if (args.Has("crash-child")) return CrashChild(args.Value("crash-child"));
  Demo demo;
  // This program: its folder (the application directory before any
  // override) and the name it was started by.
  fs::path self = ToPath(SelfPath());
  demo.exe = tessel::GetApplicationDirectory() + FromPath(self.filename());
  if (TESSEL_OS_WINDOWS && self.extension().empty()) demo.exe += L".exe";
  std::wstring dir = args.Value("dir");
  std::error_code ec;
  if (dir.empty()) {
    // Without --dir, a new folder under the system temp directory is named from the clock: a stamp
    // of 123456 gives tessel-demo-0001e240.
    unsigned stamp = static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
    dir = FromPath(fs::temp_directory_path(ec) / ToPath(tessel::Format(L"tessel-demo-%08x", stamp)));
  }
  fs::path dirPath = ToPath(dir).make_preferred();
  fs::create_directories(dirPath, ec);
  if (!fs::is_directory(dirPath, ec)) Fail("cannot create " + U8(dir));
  std::wstring native = FromPath(dirPath);
  while (native.size() > 1 && (native.back() == L'/' || native.back() == L'\\')) native.pop_back();
  // Trailing separators have just been trimmed, keeping a one-character root, so exactly one
  // separator ends dir.
  demo.dir = native + static_cast<wchar_t>(fs::path::preferred_separator);
  // Logs, dumps and the command log go under the demonstration folder.
  tessel::SetApplicationDirectory(demo.dir);
  Out("tessel demo: the road of one request through KqTessel " + U8(tessel::LibraryVersion()) + "\n");
  Out("working folder (also the application directory): " + U8(demo.dir) + "\n");
  // The order matters: Open sets package, Load fills docs, Recalculate builds the tree that Edit
  // and Save use, and DamageAndRecover closes the package.
  demo.Generate();
  demo.Check();
  demo.Open();
  demo.Load();
  demo.Recalculate();
  demo.Edit();
  demo.Save();
  demo.Report();
  demo.Workbook();
  demo.DamageAndRecover();
  demo.LogsAndCrash();
  // Summary's 0 becomes the exit code; a missing dump throws instead.
  return demo.Summary();
}

}  // namespace tool
