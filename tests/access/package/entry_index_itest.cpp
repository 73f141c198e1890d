// The packages' entry index: order, first match by case-folded name, and
// files from outside that hold one name several times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "access/package/entry_index.h"
#include "access/package/package_test_util.h"
#include "access/package/zip_engine.h"
#include "support/test_support.h"
#include "tessel/tessel.h"
#include "util/coding.h"

using namespace tessel::access;
using package_test::Mem;
using package_test::TestTar;
using package_test::TestZip;
using tessel_test::EntryText;
using tessel_test::Names;
using tessel_test::RunTool;

namespace {

// The behaviour the index must keep: a plain list scanned from the front.
struct ListModel {
  std::vector<std::pair<int, FILEENTRY*>> entries;  // (run, entry), runs in order
  FILEENTRY* Find(const wchar_t* name) const {
    for (int run : {0, 1})
      for (const auto& e : entries)
        if (e.first == run && tessel::AsciiEqualNoCase(e.second->name, name)) return e.second;
    return nullptr;
  }
  std::vector<FILEENTRY*> Ordered() const {
    std::vector<FILEENTRY*> out;
    for (int run : {0, 1})
      for (const auto& e : entries)
        if (e.first == run) out.push_back(e.second);
    return out;
  }
};

// Random adding, removing, dropping and clearing over names that differ only
// by case, checked against the list after every step. Thousands of removals
// make the index close its holes many times.
TEST(EntryIndex, AgreesWithAScannedList) {
  const wchar_t* const kNames[] = {L"a.xml", L"A.XML", L"a.Xml", L"b", L"B", L"c.bin", L"数据.xmdx", L"d"};
  std::mt19937 rng(7);
  EntryIndex index;
  ListModel model;
  uint64_t tableBytes = 0, dataBytes = 0;
  for (int step = 0; step < 20000; ++step) {
    int op = static_cast<int>(rng() % 100);
    if (op < 50 || model.entries.empty()) {
      int run = static_cast<int>(rng() % 2);
      FILEENTRY* e = NewFileEntry(kNames[rng() % 8]);
      uint64_t t = rng() % 50, d = rng() % 1000;
      index.Append(run == 0 ? EntryIndex::kRead : EntryIndex::kAdded, e, t, d);
      model.entries.emplace_back(run, e);
      e->size = static_cast<uint32_t>(t << 16 | d);  // remembers the weights
      tableBytes += t;
      dataBytes += d;
    } else if (op < 95) {
      size_t at = rng() % model.entries.size();
      FILEENTRY* e = model.entries[at].second;
      tableBytes -= e->size >> 16;
      dataBytes -= e->size & 0xFFFF;
      model.entries.erase(model.entries.begin() + static_cast<std::ptrdiff_t>(at));
      ASSERT_TRUE(index.Erase(e));
    } else if (op < 99) {
      // The read entries named like an added one go.
      std::vector<std::pair<int, FILEENTRY*>> kept;
      for (const auto& e : model.entries) {
        bool replaced = false;
        for (const auto& a : model.entries)
          if (a.first == 1 && tessel::AsciiEqualNoCase(a.second->name, e.second->name)) replaced = true;
        if (e.first == 0 && replaced) {
          tableBytes -= e.second->size >> 16;
          dataBytes -= e.second->size & 0xFFFF;
        } else {
          kept.push_back(e);
        }
      }
      model.entries.swap(kept);
      index.DropReadNamedLikeAdded();
    } else {
      for (const auto& e : model.entries)
        if (e.first == 0) {
          tableBytes -= e.second->size >> 16;
          dataBytes -= e.second->size & 0xFFFF;
        }
      model.entries.erase(std::remove_if(model.entries.begin(), model.entries.end(),
                                         [](const std::pair<int, FILEENTRY*>& e) { return e.first == 0; }),
                          model.entries.end());
      index.Clear(EntryIndex::kRead);
    }
    ASSERT_EQ(index.Entries(), model.Ordered()) << "step " << step;
    ASSERT_EQ(index.TableBytes(), tableBytes);
    ASSERT_EQ(index.DataBytes(), dataBytes);
    for (const wchar_t* n : kNames) ASSERT_EQ(index.Find(n), model.Find(n)) << "step " << step;
    for (const auto& e : model.entries) ASSERT_TRUE(index.Contains(e.second));
  }
  // An entry it does not hold is neither found nor erased.
  FILEENTRY* stranger = NewFileEntry(L"a.xml");
  EXPECT_FALSE(index.Contains(stranger));
  EXPECT_FALSE(index.Erase(stranger));
  EXPECT_FALSE(index.Erase(nullptr));
  DeleteFileEntry(stranger);
}

TEST(EntryIndex, ExactLookupWalksTheNamesThatFoldAlike) {
  EntryIndex index;
  FILEENTRY* upper = NewFileEntry(L"Data.XML");
  FILEENTRY* lower = NewFileEntry(L"data.xml");
  index.Append(EntryIndex::kRead, upper);
  index.Append(EntryIndex::kAdded, lower);
  EXPECT_EQ(index.Find(L"DATA.xml"), upper);
  EXPECT_EQ(index.FindExact(L"data.xml"), lower);
  EXPECT_EQ(index.FindExact(L"Data.XML"), upper);
  EXPECT_EQ(index.FindExact(L"DATA.XML"), nullptr);
  EXPECT_EQ(index.Find(nullptr), nullptr);
}

// ------------------------------------------------------------------ files from outside

struct Item {
  std::wstring name;
  std::string data;
};

// A plain tar (12-byte records) or project (16-byte records) file with the
// items as given, equal names included.
std::string HandMadePackage(const std::vector<Item>& items, bool project) {
  const size_t fixed = project ? 16 : 12;
  uint64_t table = 4;
  for (const Item& it : items) table += fixed + 2 * (it.name.size() + 1);
  std::vector<uint8_t> out(136, 0);
  const wchar_t tag[] = L"Varnex Resource Database File";
  for (size_t i = 0; tag[i] != 0; ++i) tessel::coding::EncodeFixed16(&out[2 * i], static_cast<uint16_t>(tag[i]));
  tessel::coding::EncodeFixed32(&out[128], 136);
  tessel::coding::EncodeFixed32(&out[132], static_cast<uint32_t>(table));
  tessel::coding::PutFixed32(&out, static_cast<uint32_t>(items.size()));
  uint64_t offset = 136 + table;
  for (const Item& it : items) {
    tessel::coding::PutFixed32(&out, static_cast<uint32_t>(it.data.size()));
    if (project) tessel::coding::PutFixed32(&out, static_cast<uint32_t>(it.data.size()));
    tessel::coding::PutFixed32(&out, static_cast<uint32_t>(offset));
    tessel::coding::PutFixed32(&out, static_cast<uint32_t>(it.name.size() + 1));
    for (wchar_t c : it.name) tessel::coding::PutFixed16(&out, static_cast<uint16_t>(c));
    tessel::coding::PutFixed16(&out, 0);
    offset += it.data.size();
  }
  for (const Item& it : items) out.insert(out.end(), it.data.begin(), it.data.end());
  return std::string(out.begin(), out.end());
}

std::string ZipWithItems(const std::vector<Item>& items) {
  CZipWriter w;
  EXPECT_EQ(w.CreateInMemory(1 << 16, nullptr, false), ZR_OK);
  for (const Item& it : items) EXPECT_EQ(w.AddBuffer(it.name.c_str(), it.data.data(), it.data.size()), ZR_OK);
  const void* data = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(w.GetMemory(&data, &length), ZR_OK);
  return std::string(static_cast<const char*>(data), length);
}

// One name stored three times (in two letter cases) among others: the first
// wins every lookup until it is removed; adding the name again replaces
// every copy; enumeration keeps the file's order throughout.
TEST(EntryIndex, RepeatedNamesInAFileKeepTheFirstMatch) {
  const std::vector<Item> items = {{L"dup.xml", "1"}, {L"x", "x"}, {L"DUP.xml", "2"}, {L"dup.xml", "3"}};
  tessel_test::TempDir dir;
  struct Case {
    const char* kind;
    std::string bytes;
    std::vector<std::wstring> names;  // as the package lists them
  };
  const std::vector<Case> cases = {
      {"tar", HandMadePackage(items, false), {L"dup.xml", L"x", L"DUP.xml", L"dup.xml"}},
      {"project", HandMadePackage(items, true), {L"dup.xml", L"x", L"dup.xml", L"dup.xml"}},
      {"zip", ZipWithItems(items), {L"dup.xml", L"x", L"DUP.xml", L"dup.xml"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::wstring path = dir.file(tessel::FromUtf8(c.kind));
    ASSERT_TRUE(tessel_test::WriteFileBytes(path, c.bytes));
    std::unique_ptr<IFilePackage> p;
    if (std::string(c.kind) == "tar") p.reset(new CTarFilePackage);
    if (std::string(c.kind) == "project") p.reset(new CTarFilePackageEx);
    if (std::string(c.kind) == "zip") p.reset(new CZipFilePackage);
    p->open(path.c_str());
    EXPECT_EQ(Names(*p), c.names);
    EXPECT_EQ(EntryText(*p, L"Dup.XML"), "1");
    p->removeEntry(p->getEntry(L"dup.xml"));
    EXPECT_EQ(EntryText(*p, L"dup.xml"), "2");
    p->removeEntry(p->getEntry(L"dup.xml"));
    EXPECT_EQ(EntryText(*p, L"dup.xml"), "3");
    p->putNextEntry(L"x", Mem("y"));
    p->putNextEntry(L"DUP.XML", Mem("4"));
    EXPECT_EQ(EntryText(*p, L"dup.xml"), "4");
    EXPECT_EQ(Names(*p).size(), 2u);
    // Removing and adding again puts the entry last.
    p->removeEntry(p->getEntry(L"x"));
    EXPECT_EQ(EntryText(*p, L"x"), "<missing>");
    p->putNextEntry(L"x", Mem("z"));
    EXPECT_EQ(Names(*p).back(), L"x");
    EXPECT_EQ(EntryText(*p, L"X"), "z");
  }
}

// Many entries: removing most of them (the index closes its holes on the
// way) and replacing others keeps order, lookups and the table length that
// a save writes.
TEST(EntryIndex, ManyEntriesRoundTrip) {
  tessel_test::TempDir dir;
  TestTar p(0);
  const int n = 3000;
  for (int i = 0; i < n; ++i) p.putNextEntry((L"e" + std::to_wstring(i)).c_str(), Mem(std::to_string(i)));
  std::vector<std::wstring> expected;
  for (int i = 0; i < n; ++i) {
    std::wstring name = L"e" + std::to_wstring(i);
    if (i % 4 != 0) p.removeEntry(p.getEntry(name.c_str()));
    else expected.push_back(name);
  }
  for (int i = 0; i < n; i += 8) {
    std::wstring name = L"E" + std::to_wstring(i);
    p.putNextEntry(name.c_str(), Mem("r"));
    expected.erase(std::find(expected.begin(), expected.end(), L"e" + std::to_wstring(i)));
    expected.push_back(name);
  }
  EXPECT_EQ(Names(p), expected);
  std::wstring path = dir.file(L"many.tar");
  p._submit(path);
  EXPECT_EQ(p.calcPackageLength(), tessel_test::ReadFileBytes(path).size());
  TestTar q;
  q.open(path.c_str());
  EXPECT_EQ(Names(q), expected);
  EXPECT_EQ(EntryText(q, L"e4"), "4");
  EXPECT_EQ(EntryText(q, L"e8"), "r");
  EXPECT_EQ(EntryText(q, L"e5"), "<missing>");
}

}  // namespace

// More items than the end record's 16-bit count: the Zip64 end record
// carries the count; the archive reads back here and in other tools.
TEST(EntryIndex, ZipWithMoreItemsThanTheEndRecordCounts) {
  tessel_test::TempDir dir;
  const int n = 66000;
  for (ZipFilePackageFormat format : {zfpStandard, zfpPrivateSignature}) {
    SCOPED_TRACE(format);
    std::wstring path = dir.file(format == zfpStandard ? L"many.zip" : L"many.vt");
    {
      TestZip p(format);
      for (int i = 0; i < n; ++i) p.putNextEntry((L"d\\e" + std::to_wstring(i)).c_str(), Mem(std::to_string(i)));
      p._submit(path);
    }
    CZipFilePackage q;
    q.open(path.c_str());
    EXPECT_EQ(Names(q).size(), static_cast<size_t>(n));
    EXPECT_EQ(EntryText(q, L"D\\E0"), "0");
    EXPECT_EQ(EntryText(q, L"d\\e65999"), "65999");
  }
  int code = -1;
  const std::wstring script = L"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                              L"sys.exit(0 if len(z.namelist()) == 66000 and z.testzip() is None else 1)";
  if (!RunTool(L"python3", {L"-c", script, dir.file(L"many.zip")}, &code)) GTEST_SKIP() << "python3 not available";
  EXPECT_EQ(code, 0);
}
