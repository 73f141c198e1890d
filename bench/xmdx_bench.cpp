// XMDX writing and reading at the node limit, beside the same trees as XML
// text through CXmlDocument and through pugixml, in the same run.
//
// One pass = sixteen generated documents of 65000 elements (the root, 1000
// groups of 64 items; 65001 nodes), each element with five typed attributes:
// id (long), qty (short), price (double), code (8-bit text), name (wide text).
// XMDX writing includes generating the elements; the XML save figures save a
// tree built beforehand (building is not timed). Reading visits every element
// and reads all five attributes as numbers or texts. bytes_per_second is the
// size of the documents written or read; items_per_second counts elements.
#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tessel/tessel.h"

using namespace tessel;
using namespace tessel::access;

namespace {

// Each pass handles sixteen documents; the per-document index d feeds Make, so the documents
// differ in content but all have the same shape.
const int kDocs = 16;
const int kGroups = 1000;
const int kItems = 64;
// Counts groups and items but not the root: 1000 + 1000 × 64 = 65000. Every reader compares its
// own count against this, so the readers count only the elements below the root.
const int kElements = kGroups + kGroups * kItems;  // 65000

// One element's attribute values, filled by Make and passed to each writer. code holds "C-", six
// digits and a terminator (9 of 16 chars); name holds two wide characters, a space, five digits
// and a terminator (9 of 24).
struct Values {
  unsigned long id;
  unsigned short qty;
  double price;
  char code[16];
  wchar_t name[24];
};

// Decimal digits of v at the end of [p, p + width), zero-padded.
template <typename Ch>
void PutDigits(Ch* p, int width, unsigned v) {
  // Fills from the right and zero-pads; higher digits that do not fit are dropped. For example,
  // width 6 and v = 42 give "000042". Since e stays below 65000, five digits are enough for name.
  for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<Ch>('0' + v % 10);
}

// The values of element e (0 = first group) of document d. Formatting is kept
// cheap so the figures measure the writers, not printf.
void Make(int d, int e, Values* v) {
  // For example, d = 3 and e = 65 give id 300065. Because e < 100000, ids never collide across
  // documents.
  v->id = static_cast<unsigned long>(d) * 100000u + static_cast<unsigned long>(e);
  v->qty = static_cast<unsigned short>(e % 1000);
  // Multiples of 0.25 are exact in a double. For example, e = 10 and d = 2 give 4.5.
  v->price = e * 0.25 + d;
  std::memcpy(v->code, "C-", 2);
  PutDigits(v->code + 2, 6, static_cast<unsigned>(e));
  v->code[8] = 0;
  v->name[0] = L'\u9879';  // "项目 " and five digits
  v->name[1] = L'\u76EE';
  v->name[2] = L' ';
  PutDigits(v->name + 3, 5, static_cast<unsigned>(e));
  v->name[8] = 0;
}

// The readers store their sums here so the compiler cannot discard the attribute reads as unused.
volatile double g_sink;

// ------------------------------------------------------------------ XMDX

void AddAttrs(IXmdxElementWriter* w, const Values& v) {
  // code is added as narrow text and name as wide text, which matches getAttrTextA and
  // getAttrTextW in ReadElement.
  w->addAttrLong("id", v.id);
  w->addAttrShort("qty", v.qty);
  w->addAttrDouble("price", v.price);
  w->addAttrText("code", v.code);
  w->addAttrText("name", v.name);
}

// Elements are written children first. Each item is written and freed before the next is created,
// and a group is written only after its 64 items, so at most one group and one item are open at a
// time. The counter e runs from 0 to 64999 in document order.
void WriteXmdx(IRandomWriteStream* out, int d) {
  CXmdxDocumentWriter w(out);
  IXmdxElementWriter* root = w.rootElement();
  Values v;
  int e = 0;
  for (int g = 0; g < kGroups; ++g) {
    IXmdxElementWriter* group = w.newElement(root, "group");
    Make(d, e++, &v);
    AddAttrs(group, v);
    for (int i = 0; i < kItems; ++i) {
      IXmdxElementWriter* item = w.newElement(group, "item");
      Make(d, e++, &v);
      AddAttrs(item, v);
      w.writeElement(item);
      w.freeElement(item);
    }
    w.writeElement(group);
    w.freeElement(group);
  }
  // Callers read the stream's length or bytes only after this returns.
  w.close();
}

// Adds up the numbers and the text lengths so that every attribute is really decoded. A missing
// attribute contributes 0.
void ReadElement(IXmdxElementReader* e, double* sum) {
  *sum += e->getAttrLong("id", 0) + e->getAttrShort("qty", 0) + e->getAttrDouble("price", 0);
  *sum += std::strlen(e->getAttrTextA("code", "")) + std::wcslen(e->getAttrTextW("name", L""));
}

// Visits every element; returns how many.
int ReadXmdx(IRandomReadStream* in) {
  CXmdxDocumentReader r(in);
  double sum = 0;
  int count = 0;
  XMDXNODE* group = nullptr;
  // findFirstChild returns a search handle and sets group. If the root has no children, group
  // stays null and the loop is skipped, but the handle is still closed.
  XMDXFIND* groups = r.findFirstChild(r.rootNode(), &group);
  for (bool more = group != nullptr; more; more = r.findNextChild(groups, &group) != 0) {
    IXmdxElementReader* ge = r.readElement(group);
    ReadElement(ge, &sum);
    r.freeElement(ge);
    ++count;
    XMDXNODE* item = nullptr;
    // Each group gets its own item search, which is closed before the next group's search begins.
    XMDXFIND* items = r.findFirstChild(group, &item);
    for (bool m = item != nullptr; m; m = r.findNextChild(items, &item) != 0) {
      IXmdxElementReader* ie = r.readElement(item);
      ReadElement(ie, &sum);
      r.freeElement(ie);
      ++count;
    }
    r.closeFindHandle(items);
  }
  r.closeFindHandle(groups);
  g_sink = sum;
  return count;
}

std::string MemoryBytes(CMemoryDataWriteStream& s) {
  // The string is sized from GetLength, and CopyBuffer then fills exactly that many bytes.
  std::string b(s.GetLength(), '\0');
  s.CopyBuffer(&b[0]);
  return b;
}

// Documents are generated outside timing so the read benchmarks measure only reading.
std::vector<std::string> XmdxDocuments() {
  std::vector<std::string> docs;
  for (int d = 0; d < kDocs; ++d) {
    CMemoryDataWriteStream out;
    WriteXmdx(&out, d);
    docs.push_back(MemoryBytes(out));
  }
  return docs;
}

std::wstring TempFolder() {
  // The process id in the name keeps simultaneous runs out of each other's files. The trailing
  // separator lets callers append bare file names.
  std::wstring dir = platform::TempDirectory() + L"xmdx_bench_" +
                     std::to_wstring(platform::ProcessId());
  platform::CreateDirectories(dir);
  return dir + platform::PathSeparator();
}

// Items per run are iterations × 16 × 65000; 10 iterations give 10,400,000. bytesPerPass is
// decimal megabytes in MB_per_pass.
void Finish(benchmark::State& state, int64_t bytesPerPass) {
  state.SetItemsProcessed(state.iterations() * int64_t(kDocs) * kElements);
  state.SetBytesProcessed(state.iterations() * bytesPerPass);
  state.counters["MB_per_pass"] = bytesPerPass / 1e6;
}

void BM_Xmdx_WriteMemory(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    // Reset on every pass so bytes holds one pass's total. Make is deterministic, so every pass
    // writes the same sizes.
    bytes = 0;
    for (int d = 0; d < kDocs; ++d) {
      CMemoryDataWriteStream out;
      WriteXmdx(&out, d);
      bytes += out.GetLength();
    }
  }
  Finish(state, bytes);
}

void BM_Xmdx_WriteFile(benchmark::State& state) {
  const std::wstring dir = TempFolder();
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (int d = 0; d < kDocs; ++d) {
      const std::wstring path = dir + std::to_wstring(d) + L".xmdx";
      // kCreateAlways lets every pass rewrite the same sixteen files.
      platform::FileHandle h = platform::OpenFile(path, platform::kAccessWrite,
                                                  platform::kShareRead, platform::kCreateAlways);
      {
        // The inner scope destroys the stream before CloseFile. FlushStream runs before GetLength
        // so that buffered bytes are included.
        CFileDataWriteStream out(h);
        WriteXmdx(&out, d);
        out.FlushStream();
        bytes += out.GetLength();
      }
      platform::CloseFile(h);
    }
  }
  Finish(state, bytes);
  // Files are deleted before their folder is removed.
  for (int d = 0; d < kDocs; ++d) platform::DeleteFile(dir + std::to_wstring(d) + L".xmdx");
  platform::RemoveDirectory(dir);
}

void BM_Xmdx_ReadMemory(benchmark::State& state) {
  const std::vector<std::string> docs = XmdxDocuments();
  int64_t bytes = 0;
  for (const std::string& d : docs) bytes += d.size();
  for (auto _ : state) {
    for (const std::string& d : docs) {
      // The constructor takes a non-const pointer. The strings in docs outlive every stream built
      // over them.
      CMemoryDataReadStream in(const_cast<char*>(d.data()), d.size());
      // A wrong element count marks the benchmark as failed rather than reporting a figure.
      if (ReadXmdx(&in) != kElements) state.SkipWithError("element count");
    }
  }
  Finish(state, bytes);
}

void BM_Xmdx_ReadFile(benchmark::State& state) {
  const std::wstring dir = TempFolder();
  int64_t bytes = 0;
  {
    // The in-memory copies are freed when this block ends, so only the files remain while timing
    // runs.
    const std::vector<std::string> docs = XmdxDocuments();
    for (int d = 0; d < kDocs; ++d) {
      platform::FileHandle h = platform::OpenFile(dir + std::to_wstring(d) + L".xmdx",
                                                  platform::kAccessWrite, platform::kShareRead,
                                                  platform::kCreateAlways);
      uint32_t written = 0;
      platform::WriteFile(h, docs[d].data(), static_cast<uint32_t>(docs[d].size()), &written);
      platform::CloseFile(h);
      bytes += docs[d].size();
    }
  }
  for (auto _ : state) {
    for (int d = 0; d < kDocs; ++d) {
      // Each document is opened, read and closed inside timing, so file opening counts toward the
      // read figure.
      CFileDataReadStream in;
      in.OpenFile((dir + std::to_wstring(d) + L".xmdx").c_str());
      if (ReadXmdx(&in) != kElements) state.SkipWithError("element count");
      in.CloseFile();
    }
  }
  Finish(state, bytes);
  for (int d = 0; d < kDocs; ++d) platform::DeleteFile(dir + std::to_wstring(d) + L".xmdx");
  platform::RemoveDirectory(dir);
}

// ------------------------------------------------------------------ CXmlDocument

void AddXmlAttrs(CXmlElement* e, const Values& v) {
  // XML keeps every value as text. price is formatted with %f, giving six decimals such as
  // 4.500000, and code is widened from UTF-8.
  e->AddAttrValue(L"id", std::to_wstring(v.id).c_str());
  e->AddAttrValue(L"qty", std::to_wstring(v.qty).c_str());
  e->AddAttrValue(L"price", Format(L"%f", v.price).c_str());
  e->AddAttrValue(L"code", FromUtf8(std::string(v.code)).c_str());
  e->AddAttrValue(L"name", v.name);
}

void BuildXml(CXmlDocument& doc, int d) {
  CXmlElement* root = doc.GetElementRoot();
  root->SetElementName(L"xmdx");
  // Building passes 1 and uses the result directly. ReadXml passes 0 and checks for null.
  CXmlElements* groups = root->GetChildElements(1);
  Values v;
  int e = 0;
  for (int g = 0; g < kGroups; ++g) {
    CXmlElement* group = groups->Add();
    group->SetElementName(L"group");
    Make(d, e++, &v);
    AddXmlAttrs(group, v);
    CXmlElements* items = group->GetChildElements(1);
    for (int i = 0; i < kItems; ++i) {
      CXmlElement* item = items->Add();
      item->SetElementName(L"item");
      Make(d, e++, &v);
      AddXmlAttrs(item, v);
    }
  }
}

std::string SaveXml(CXmlDocument& doc) {
  CMemoryDataWriteStream out;
  doc.SaveStream(&out, DocFormatXmlUtf8);
  return MemoryBytes(out);
}

void ReadXmlElement(CXmlElement* e, double* sum) {
  // Attributes are read by position 0 to 4, so this relies on the order in which AddXmlAttrs added
  // them.
  CXmlAttributes* a = e->GetAttributes(0);
  *sum += a->GetAt(0)->GetLngValue() + a->GetAt(1)->GetIntValue() + a->GetAt(2)->GetDblValue();
  *sum += std::wcslen(a->GetAt(3)->GetStrValue()) + std::wcslen(a->GetAt(4)->GetStrValue());
}

int ReadXml(CXmlDocument& doc) {
  double sum = 0;
  int count = 0;
  CXmlElements* groups = doc.GetElementRoot()->GetChildElements(0);
  // The null checks let a document without groups or items give a count of 0 instead of failing.
  for (int g = 0; groups && g < groups->GetCount(); ++g) {
    CXmlElement* group = groups->GetAt(g);
    ReadXmlElement(group, &sum);
    ++count;
    CXmlElements* items = group->GetChildElements(0);
    for (int i = 0; items && i < items->GetCount(); ++i) {
      ReadXmlElement(items->GetAt(i), &sum);
      ++count;
    }
  }
  g_sink = sum;
  return count;
}

void BM_XmlDocument_Save(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (int d = 0; d < kDocs; ++d) {
      // Only SaveStream and the growth of the memory stream are timed. Building and destroying
      // each document are paused, which is why the document sits in a unique_ptr and can be
      // released between the pause calls.
      state.PauseTiming();
      std::unique_ptr<CXmlDocument> doc(new CXmlDocument);
      BuildXml(*doc, d);
      state.ResumeTiming();
      CMemoryDataWriteStream out;
      doc->SaveStream(&out, DocFormatXmlUtf8);
      bytes += out.GetLength();
      state.PauseTiming();
      doc.reset();
      state.ResumeTiming();
    }
  }
  Finish(state, bytes);
}

// Both the CXmlDocument and pugixml load benchmarks parse these same bytes.
std::vector<std::string> XmlTexts() {
  std::vector<std::string> texts;
  for (int d = 0; d < kDocs; ++d) {
    CXmlDocument doc;
    BuildXml(doc, d);
    texts.push_back(SaveXml(doc));
  }
  return texts;
}

void BM_XmlDocument_Load(benchmark::State& state) {
  const std::vector<std::string> texts = XmlTexts();
  int64_t bytes = 0;
  for (const std::string& t : texts) bytes += t.size();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      CMemoryDataReadStream in(const_cast<char*>(t.data()), t.size());
      // Constructing, loading, walking and destroying the document all fall inside timing.
      CXmlDocument doc;
      if (!doc.LoadStream(&in, DocFormatXmlUtf8) || ReadXml(doc) != kElements)
        state.SkipWithError("load");
    }
  }
  Finish(state, bytes);
}

// ------------------------------------------------------------------ pugixml

void AddPugiAttrs(pugi::xml_node n, const Values& v) {
  // The largest id is 15 × 100000 + 64999 = 1564999, which fits in unsigned int.
  n.append_attribute("id") = static_cast<unsigned int>(v.id);
  n.append_attribute("qty") = static_cast<unsigned int>(v.qty);
  n.append_attribute("price") = v.price;
  n.append_attribute("code") = v.code;
  // The wide name is converted to UTF-8 here, during building, which the save benchmark does not
  // time.
  n.append_attribute("name") = ToUtf8(v.name).c_str();
}

void BuildPugi(pugi::xml_document& doc, int d) {
  pugi::xml_node root = doc.append_child("xmdx");
  Values v;
  int e = 0;
  for (int g = 0; g < kGroups; ++g) {
    pugi::xml_node group = root.append_child("group");
    Make(d, e++, &v);
    AddPugiAttrs(group, v);
    for (int i = 0; i < kItems; ++i) {
      pugi::xml_node item = group.append_child("item");
      Make(d, e++, &v);
      AddPugiAttrs(item, v);
    }
  }
}

// Collects pugixml's output in memory, in the same way CMemoryDataWriteStream does for the other
// writers.
struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};

void BM_Pugixml_Save(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (int d = 0; d < kDocs; ++d) {
      state.PauseTiming();
      std::unique_ptr<pugi::xml_document> doc(new pugi::xml_document);
      BuildPugi(*doc, d);
      state.ResumeTiming();
      StringWriter w;
      // Tab indentation with a UTF-8 byte order mark.
      doc->save(w, "\t", pugi::format_default | pugi::format_write_bom, pugi::encoding_utf8);
      bytes += w.out.size();
      state.PauseTiming();
      doc.reset();
      state.ResumeTiming();
    }
  }
  Finish(state, bytes);
}

void ReadPugiElement(pugi::xml_node e, double* sum) {
  *sum += e.attribute("id").as_uint() + e.attribute("qty").as_uint() +
          e.attribute("price").as_double();
  *sum += std::strlen(e.attribute("code").value()) + std::strlen(e.attribute("name").value());
}

int ReadPugi(pugi::xml_document& doc) {
  double sum = 0;
  int count = 0;
  // parse_default drops whitespace-only text between elements, so children() yields only the
  // groups and their items.
  for (pugi::xml_node g : doc.document_element().children()) {
    ReadPugiElement(g, &sum);
    ++count;
    for (pugi::xml_node item : g.children()) {
      ReadPugiElement(item, &sum);
      ++count;
    }
  }
  g_sink = sum;
  return count;
}

void BM_Pugixml_Load(benchmark::State& state) {
  const std::vector<std::string> texts = XmlTexts();
  int64_t bytes = 0;
  for (const std::string& t : texts) bytes += t.size();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      pugi::xml_document doc;
      if (!doc.load_buffer(t.data(), t.size(), pugi::parse_default, pugi::encoding_utf8) ||
          ReadPugi(doc) != kElements)
        state.SkipWithError("load");
    }
  }
  Finish(state, bytes);
}

}  // namespace

// Each benchmark runs for at least two seconds. The writers come first, then the readers.
BENCHMARK(BM_Xmdx_WriteMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Xmdx_WriteFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_XmlDocument_Save)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Pugixml_Save)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Xmdx_ReadMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Xmdx_ReadFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_XmlDocument_Load)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Pugixml_Load)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
