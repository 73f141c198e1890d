// XMDX: byte layout, writer and reader, limits, damaged input, cursors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "foundation/log_support.h"
#include "platform/platform.h"
#include "support/scoped_faults.h"
#include "support/test_support.h"
#include "tessel/tessel.h"

using namespace tessel;
using namespace tessel::access;

namespace {

// Copies the stream's content into a string sized by GetLength; CopyBuffer is skipped for an empty
// stream so &b[0] is never taken on an empty string.
std::string Bytes(CMemoryDataWriteStream& s) {
  std::string b(s.GetLength(), '\0');
  if (!b.empty()) s.CopyBuffer(&b[0]);
  return b;
}

// Little-endian 16-bit read at a byte offset; U32 joins two of these, the low half first.
uint16_t U16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               (static_cast<unsigned char>(b[at + 1]) << 8));
}
uint32_t U32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(U16(b, at)) | (static_cast<uint32_t>(U16(b, at + 2)) << 16);
}
// Writes the low bytes of v little-endian; Set16 keeps only 16 bits of v, and Set32 is built from
// two Set16 calls, low half first.
void Set16(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}
void Set32(std::string& b, size_t at, uint32_t v) {
  Set16(b, at, v);
  Set16(b, at + 2, v >> 16);
}

// Header and node-table field offsets.
enum { kCount = 7, kDataLen = 9, kTableLen = 13, kDataStart = 17, kTableStart = 21 };
// A node table entry is 19 bytes: five 16-bit ids (the node, its parent, next sibling, first and
// last child), a 32-bit record length, a one-byte attribute count and a 32-bit record start.
enum { kId = 0, kParent = 2, kNext = 4, kFirst = 6, kLast = 8, kLen = 10, kAttrs = 14, kStart = 15 };
// Table start read from the header plus 19 bytes per id; this relies on a node's id matching its
// index in the table.
size_t NodeAt(const std::string& b, unsigned id) { return U32(b, kTableStart) + 19u * id; }

// The document of the fixture tests/data/access/xmdx/sample.xmdx, which was
// encoded independently of this library.
void WriteSample(IRandomWriteStream& out) {
  // Cursors on the stack set the write order: a child is written when its cursor leaves scope, so
  // leaf is written before item and item2 after both.
  CXmdxDocumentWriter w(&out);
  {
    CXmdxElmWriter root(w.rootElement());
    EXPECT_TRUE(root.AddTextAttr("title", L"\u6837\u4f8b"));
    {
      CXmdxElmWriter item = root.NewElement("item");
      unsigned char buf[3] = {1, 2, 3};
      EXPECT_TRUE(item.AddDoubleAttr("d", 1.5));
      EXPECT_TRUE(item.AddIntAttr("l", 7));
      EXPECT_TRUE(item.AddShortAttr("s", 65535));
      EXPECT_TRUE(item.AddByteAttr("b", 200));
      EXPECT_TRUE(item.AddTextAttr("t", "abc"));
      EXPECT_TRUE(item.AddTextAttr("w", L"x\u00e9\u4e2d"));
      EXPECT_TRUE(item.AddAttrBuffer("buf", buf, 3));
      EXPECT_TRUE(item.SetValue("value"));
      CXmdxElmWriter leaf = item.NewElement("leaf");
    }  // leaf, then item, are written here
    CXmdxElmWriter item2 = root.NewElement("item2");
    // Submit writes item2 at once instead of at the end of the scope.
    item2.Submit();
  }  // the root stays for close
  // close writes what remains, the root record, the node table and the header, so the bytes are
  // complete only after it.
  w.close();
}

// Encodes the sample into memory; the layout test compares these bytes with the fixture file.
std::string SampleDocument() {
  CMemoryDataWriteStream out;
  WriteSample(out);
  return Bytes(out);
}

// The path is built with backslashes and handed to NativePath before the file is read.
std::string ReadFixture(const char* name) {
  return tessel_test::ReadFileBytes(
      platform::NativePath(tessel_test::DataDir() + L"access\\xmdx\\" + FromUtf8(std::string(name))));
}

// Runs body with a reader over the bytes, through a memory stream (records
// used in place) and through a file stream (records copied).
template <typename F>
void WithBothReaders(const std::string& bytes, F body) {
  {
    // Memory stream first: its reader may point into bytes instead of copying records.
    CMemoryDataReadStream in(const_cast<char*>(bytes.data()), bytes.size());
    CXmdxDocumentReader r(&in);
    SCOPED_TRACE("memory stream");
    // A document with nodes must be used in place here; a reader that found no nodes has nothing
    // to point into.
    EXPECT_TRUE(r.getNodeCount() == 0 || r.isInPlace());
    body(r);
  }
  tessel_test::TempDir dir;
  const std::wstring path = dir.file(L"doc.xmdx");
  ASSERT_TRUE(tessel_test::WriteFileBytes(path, bytes));
  // The same bytes through a file stream, whose reader can never be in place, so body must pass
  // with copied records too.
  CFileDataReadStream in;
  ASSERT_TRUE(in.OpenFile(path.c_str()));
  {
    CXmdxDocumentReader r(&in);
    SCOPED_TRACE("file stream");
    EXPECT_FALSE(r.isInPlace());
    body(r);
  }
  in.CloseFile();
}

// Returns the text of an exception thrown while the reader is constructed, or an empty string when
// the bytes pass its checks; the reader is built only for those checks.
CString ExceptionText(const std::string& bytes) {
  CMemoryDataReadStream in(const_cast<char*>(bytes.data()), bytes.size());
  try {
    CXmdxDocumentReader r(&in);
  } catch (Exception& e) {
    return e.what();
  }
  return L"";
}

// The single message every damaged header or node table case below must produce.
const wchar_t kDamaged[] =
    L"Xmdx文件访问CXmdxDocumentWriter-close关闭文件校验xmdx文件失败，XMDX文件损坏。";

}  // namespace

// First in the file: the code log writes each exact text at most 16 times.
TEST(XmdxLog, FailuresWriteTheirCodeLogLines) {
  // One log scope around all the failures so their lines collect in the same code log.
  tessel_test::LogScope scope;
  {
    CXmdxDocumentWriter none(nullptr);
    none.newElement(nullptr, "x");
    CXmdxDocumentReader noReader(nullptr);
    CMemoryDataWriteStream out;
    CXmdxDocumentWriter w(&out);
    w.newElement(nullptr, nullptr);
    std::string bytes = SampleDocument();
    // A record start of 0 makes the read of node 1 fail, which gives the getElementBuffer and
    // readElement lines.
    Set32(bytes, NodeAt(bytes, 1) + kStart, 0);
    CMemoryDataReadStream in(&bytes[0], bytes.size());
    CXmdxDocumentReader r(&in);
    EXPECT_EQ(r.readElement(r.getNode(1)), nullptr);
  }
  // The log is stopped before its lines are read back.
  CBLog::StopBkLog();
  const std::vector<std::wstring> lines = tessel_test::LogLines(scope.codeLog());
  // Only the presence of each fixed text is checked, not the order of the lines or how often each
  // appears.
  for (const wchar_t* expected : {
           L"Xmdx文件访问CXmdxDocumentWriter构造函数逻辑错误",
           L"Xmdx文件访问CXmdxDocumentWriter-newElement输出流对象为空",
           L"Xmdx文件访问CXmdxDocumentReader构造函数逻辑错误",
           L"Xmdx文件访问CXmdxDocumentWriter-newElement节点名称为空",
           L"Xmdx文件访问CXmdxDocumentReader-getElementBuffer读取文件失败，xmdx文件损坏。",
           L"Xmdx文件访问CXmdxDocumentReader-readElement读取对象失败",
       })
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << ToUtf8(expected);
}

// ------------------------------------------------------------------ layout

TEST(XmdxLayout, RootOnlyDocumentIs25Plus9Plus19Bytes) {
  // 25-byte header, the root's 9-byte record, and one 19-byte table entry.
  CMemoryDataWriteStream out;
  CXmdxDocumentWriter w(&out);
  ASSERT_NE(w.rootElement(), nullptr);
  EXPECT_STREQ(w.rootElement()->getName(), "xmdx");
  w.close();
  const std::string b = Bytes(out);
  ASSERT_EQ(b.size(), 25u + 9u + 19u);
  // The header opens with the magic and its zero byte; the byte after them is the version, which
  // the newer-version test sets to 2.
  EXPECT_EQ(std::string(b.data(), 7), std::string("xmdx\0\x01\0", 7));
  EXPECT_EQ(U16(b, kCount), 1);
  EXPECT_EQ(U32(b, kDataLen), 9u);
  EXPECT_EQ(U32(b, kTableLen), 19u);
  EXPECT_EQ(U32(b, kDataStart), 25u);
  EXPECT_EQ(U32(b, kTableStart), 34u);
  // The root record is a 16-bit name length counting the zero byte, "xmdx" and its zero, then a
  // 16-bit value length of 0: 2 + 5 + 2 = 9, with no attribute directory since the count is 0.
  EXPECT_EQ(b.substr(25, 9), std::string("\x05\0xmdx\0\0\0", 9));
  const size_t n = NodeAt(b, 0);
  EXPECT_EQ(U32(b, n + kStart), 25u);
  EXPECT_EQ(U32(b, n + kLen), 9u);
  EXPECT_EQ(b[n + kAttrs], 0);
}

// 262 bytes is the fixture's size; a writer change that moves any byte fails here.
TEST(XmdxLayout, WriterMatchesIndependentlyEncodedFixture) {
  // The same fixture is checked on both targets: files are byte-identical.
  const std::string golden = ReadFixture("sample.xmdx");
  ASSERT_EQ(golden.size(), 262u);
  EXPECT_EQ(SampleDocument(), golden);
}

// Ids follow creation order; the children are linked under the root whatever order they are
// written in.
TEST(XmdxLayout, TwoChildrenLinkFirstLastAndNextSibling) {
  CMemoryDataWriteStream out;
  CXmdxDocumentWriter w(&out);
  IXmdxElementWriter* a = w.newElement(w.rootElement(), "a");
  IXmdxElementWriter* b = w.newElement(w.rootElement(), "b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(+a->getNode()->nodeId, 1);
  EXPECT_EQ(+b->getNode()->nodeId, 2);
  w.writeElement(a);
  w.writeElement(b);
  w.freeElement(a);
  w.freeElement(b);
  w.close();
  const std::string bytes = Bytes(out);
  const size_t root = NodeAt(bytes, 0), n1 = NodeAt(bytes, 1), n2 = NodeAt(bytes, 2);
  // The root's first and last child are 1 and 2; the last sibling's next is 0, which can mean none
  // because id 0 is always the root.
  EXPECT_EQ(U16(bytes, root + kFirst), 1);
  EXPECT_EQ(U16(bytes, root + kLast), 2);
  EXPECT_EQ(U16(bytes, n1 + kNext), 2);
  EXPECT_EQ(U16(bytes, n2 + kNext), 0);
  EXPECT_EQ(U16(bytes, n1 + kParent), 0);
  EXPECT_EQ(U16(bytes, n2 + kId), 2);
}

// Six bytes precede the document, so the header lands at offset 6 and its offsets count from the
// stream's start: data starts at 6 + 25 = 31.
TEST(XmdxLayout, HeaderSitsAtTheWritersStartPosition) {
  CMemoryDataWriteStream out;
  out.Write("prefix", 6);
  {
    CXmdxDocumentWriter w(&out);
    // The temporary cursor writes and frees the child at the end of this statement.
    CXmdxElmWriter(w.rootElement()).NewElement("child");
    w.close();
  }
  EXPECT_EQ(out.GetPosition(), out.GetLength());  // left at the end
  out.Write("tail", 4);
  const std::string b = Bytes(out);
  const std::string doc = b.substr(6, b.size() - 10);
  EXPECT_EQ(U32(doc, kDataStart), 31u);
  // The table ends exactly at the document's end, 6 bytes in plus the document's size.
  EXPECT_EQ(U32(doc, kTableStart) + U32(doc, kTableLen), 6u + doc.size());
  EXPECT_EQ(b.substr(b.size() - 4), "tail");

  CMemoryDataReadStream in(const_cast<char*>(b.data()), b.size());
  // The reader starts at the current position, so it must be placed on the header first.
  in.SetPosition(6);
  CXmdxDocumentReader r(&in);
  ASSERT_EQ(r.getNodeCount(), 2u);
  CXmdxElmReader root(r);
  EXPECT_STREQ(root.FindChildElement("child").GetName(), "child");
}

// ------------------------------------------------------------------ reading back

TEST(XmdxRead, FixtureReadsBackThroughEveryGetter) {
  // Attributes keep the order in which they were added: d, l, s, b, t, w, buf at indexes 0 to 6.
  WithBothReaders(ReadFixture("sample.xmdx"), [](CXmdxDocumentReader& r) {
    ASSERT_EQ(r.getNodeCount(), 4u);
    CXmdxElmReader root(r);
    EXPECT_STREQ(root.GetName(), "xmdx");
    EXPECT_EQ(CString(root.GetTextAttrW("title")), L"\u6837\u4f8b");
    CXmdxElmReader item = root.FindChildElement("item");
    ASSERT_FALSE(item.IsNone());
    EXPECT_STREQ(item.GetValue(), "value");
    // Seven attributes; the value and the leaf child are not counted.
    EXPECT_EQ(item.GetAttrCount(), 7);
    EXPECT_EQ(item.GetDoubleAttr("d"), 1.5);
    EXPECT_EQ(item.GetIntAttr("l"), 7);
    EXPECT_EQ(item.GetShortAttr("s"), 65535);
    EXPECT_EQ(item.GetByteAttr("b"), 200);
    EXPECT_STREQ(item.GetTextAttrA("t"), "abc");
    EXPECT_EQ(CString(item.GetTextAttrW("w")), L"x\u00e9\u4e2d");
    int length = -1;
    unsigned char* buf = item.GetAttrBuffer("buf", length);
    ASSERT_EQ(length, 3);
    EXPECT_EQ(buf[0] + buf[1] + buf[2], 6);
    // The same through the index forms.
    EXPECT_EQ(item.GetAttrIndex("buf"), 6);
    // Index 6 is buf, the seventh one added.
    EXPECT_EQ(item.GetAttrType(6), XMDX_ATTR_BUFFER);
    EXPECT_EQ(item.GetDoubleAttr(0), 1.5);
    EXPECT_EQ(item.GetIntAttr(1), 7);
    EXPECT_EQ(item.GetShortAttr(2), 65535);
    EXPECT_EQ(item.GetByteAttr(3), 200);
    EXPECT_STREQ(item.GetTextAttrA(4), "abc");
    EXPECT_EQ(CString(item.GetTextAttrW(5)), L"x\u00e9\u4e2d");
    length = -1;
    EXPECT_EQ(item.GetAttrBuffer(6, length), buf);
    EXPECT_EQ(length, 3);
    EXPECT_STREQ(item.FindChildElement("leaf").GetName(), "leaf");
    EXPECT_TRUE(root.FindChildElement("leaf").IsNone());  // grandchildren are not searched
    EXPECT_STREQ(root.FindChildElement("item2").GetName(), "item2");
  });
}

// A value set with an explicit length of 3 is stored without a zero byte, so it is compared by
// length, never as a C string.
TEST(XmdxRead, CursorsGiveAValueWithoutZeroByteAsStored) {
  CMemoryDataWriteStream out;
  {
    CXmdxDocumentWriter w(&out);
    CXmdxElmWriter root(w.rootElement());
    CXmdxElmWriter item = root.NewElement("item");
    item.Get()->setValue("raw", 3);
    unsigned int length = 0;
    // The cursor's GetValue returns the same pointer the element writer holds.
    EXPECT_EQ(item.GetValue(), item.Get()->getValue(&length));
    ASSERT_EQ(length, 3u);
    EXPECT_EQ(std::string(item.GetValue(), 3), "raw");
    EXPECT_STREQ(root.GetValue(), "");  // an element without a value
    item.Submit();
    EXPECT_STREQ(item.GetValue(), "");  // no element
    w.close();
  }
  WithBothReaders(Bytes(out), [](CXmdxDocumentReader& r) {
    CXmdxElmReader item = CXmdxElmReader(r).FindChildElement("item");
    ASSERT_FALSE(item.IsNone());
    // The stored length stays 3 after reading back through either stream.
    ASSERT_EQ(item.Get()->getValueLength(), 3u);
    EXPECT_EQ(item.GetValue(), item.Get()->getValue());
    EXPECT_EQ(std::string(item.GetValue(), 3), "raw");
  });
}

// In place, the reader's nodes and names point into the caller's string, so bytes must outlive the
// reader.
TEST(XmdxRead, MemoryStreamRecordsAreUsedInPlace) {
  const std::string bytes = SampleDocument();
  CMemoryDataReadStream in(const_cast<char*>(bytes.data()), bytes.size());
  CXmdxDocumentReader r(&in);
  ASSERT_TRUE(r.isInPlace());
  // The root node is the first table entry, at the table start read from the header.
  EXPECT_EQ(reinterpret_cast<const char*>(r.rootNode()), bytes.data() + U32(bytes, kTableStart));
  CXmdxElmReader root(r);
  const char* name = root.GetName();
  EXPECT_TRUE(name > bytes.data() && name < bytes.data() + bytes.size());
}

// read parses the record again from the stream's position into the element's own memory, replacing
// the in-place view readElement gave.
TEST(XmdxRead, ReadCopiesTheRecordFromAStream) {
  const std::string bytes = SampleDocument();
  CMemoryDataReadStream in(const_cast<char*>(bytes.data()), bytes.size());
  CXmdxDocumentReader r(&in);
  IXmdxElementReader* e = r.readElement(r.getNode(1));
  ASSERT_NE(e, nullptr);
  const char* inPlace = e->getName();
  // Position the stream at node 1's record start so read finds the item record.
  ASSERT_TRUE(in.SetPosition(r.getNode(1)->start));
  ASSERT_EQ(e->read(&in), 1);
  EXPECT_STREQ(e->getName(), "item");
  EXPECT_NE(e->getName(), inPlace);
  EXPECT_EQ(e->getAttrLong("l", 0), 7u);
  // 6 is "value" and its zero byte.
  EXPECT_EQ(e->getValueLength(), 6u);
  // From a wrong position the record does not parse: nothing of it is left.
  ASSERT_TRUE(in.SetPosition(0));
  EXPECT_EQ(e->read(&in), 0);
  EXPECT_STREQ(e->getName(), "");
  EXPECT_EQ(e->getValue(), nullptr);
  EXPECT_EQ(e->getAttrCount(), 0);
  EXPECT_EQ(e->getAttrLong("l", 5), 5u);
  // A record whose last attribute is damaged keeps none of its attributes.
  std::string bad = bytes;
  // Record start, then the 16-bit name length, "item" and its zero (5), the 16-bit value length,
  // "value" and its zero (6), reaches the directory; 6 entries of 7 bytes reach the last one.
  const size_t lastEntry = r.getNode(1)->start + 2 + 5 + 2 + 6 + 6 * 7;
  // Offset 5 in an entry is its 16-bit data offset; 65535 lies past the record, so the whole
  // record is refused.
  Set16(bad, lastEntry + 5, 65535);
  CMemoryDataReadStream badIn(&bad[0], bad.size());
  ASSERT_TRUE(badIn.SetPosition(r.getNode(1)->start));
  EXPECT_EQ(e->read(&badIn), 0);
  XMDXATTR a;
  EXPECT_EQ(e->getAttrCount(), 0);
  EXPECT_EQ(e->getAttrValue(0, &a), 0);
  EXPECT_EQ(e->getAttrName(0), nullptr);
  r.freeElement(e);
}

// Elements are read on this thread while another frees them, so readElement and freeElement must
// run together without harm.
TEST(XmdxRead, ElementReadersMayBeFreedOnAnotherThread) {
  const std::string bytes = SampleDocument();
  CMemoryDataReadStream in(const_cast<char*>(bytes.data()), bytes.size());
  CXmdxDocumentReader r(&in);
  std::vector<IXmdxElementReader*> handed;
  std::mutex lock;
  bool done = false;
  std::thread freer([&] {
    for (;;) {
      std::vector<IXmdxElementReader*> batch;
      {
        std::lock_guard<std::mutex> g(lock);
        batch.swap(handed);
        // The freer leaves only when done is set and no batch remains, so every reader handed over
        // gets freed.
        if (batch.empty() && done) return;
      }
      for (IXmdxElementReader* e : batch) r.freeElement(e);
    }
  });
  // 20000 reads cycle through the four nodes, each checked to carry its own id.
  for (int i = 0; i < 20000; ++i) {
    IXmdxElementReader* e = r.readElement(r.getNode(i % 4));
    if (!e) {
      ADD_FAILURE() << "read " << i;
      continue;
    }
    EXPECT_EQ(+e->getNode()->nodeId, i % 4);
    std::lock_guard<std::mutex> g(lock);
    handed.push_back(e);
  }
  {
    std::lock_guard<std::mutex> g(lock);
    done = true;
  }
  freer.join();
}

TEST(XmdxRead, ChildIterationAndIndexes) {
  CMemoryDataWriteStream out;
  {
    CXmdxDocumentWriter w(&out);
    CXmdxElmWriter root(w.rootElement());
    // Five children named "0" to "4", each written when its temporary cursor ends.
    for (int i = 0; i < 5; ++i) root.NewElement(std::to_string(i).c_str());
    w.close();
  }
  const std::string bytes = Bytes(out);
  CMemoryDataReadStream in(const_cast<char*>(bytes.data()), bytes.size());
  CXmdxDocumentReader r(&in);
  CXmdxElmReader root(r);
  std::string names;
  {
    CXmdxElmFind find(root);
    while (find.FindNext()) {
      names += find->GetName();
      // After each FindNext, NextIndex is the number of children found so far: 1 after "0", 5
      // after "4".
      EXPECT_EQ(find.NextIndex(), static_cast<int>(names.size()));
    }
    EXPECT_FALSE(find.FindNext());
  }
  EXPECT_EQ(names, "01234");

  // The low-level walk fills node with each child in order, ids 1 to 5, and leaves it null once it
  // runs out.
  CXmdxFindChildren children(root.Get());
  XMDXNODE* node = nullptr;
  unsigned short seen = 0;
  while (children.findNext(&node)) {
    EXPECT_EQ(+node->nodeId, seen + 1);
    EXPECT_EQ(children.nextIndex(), ++seen);
  }
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(node, nullptr);

  // A node without children: false at once.
  CXmdxElmReader leaf = root.FindChildElement("3");
  CXmdxElmFind none(leaf);
  EXPECT_FALSE(none.FindNext());
  EXPECT_EQ(none.NextIndex(), 0);

  // DetachReader takes the element reader out of the cursor, which then reports IsNone; the caller
  // must free it.
  CXmdxElmFind detach(root);
  ASSERT_TRUE(detach.FindNext());
  IXmdxElementReader* mine = detach.DetachReader();
  ASSERT_NE(mine, nullptr);
  EXPECT_TRUE(detach->IsNone());
  EXPECT_STREQ(mine->getName(), "0");
  r.freeElement(mine);
}

// ------------------------------------------------------------------ attributes

TEST(XmdxAttributes, RefusedAdditions) {
  // Every refused addition returns 0 and stores nothing.
  CMemoryDataWriteStream out;
  CXmdxDocumentWriter w(&out);
  IXmdxElementWriter* e = w.newElement(w.rootElement(), "e");
  unsigned char byte = 1;
  std::vector<unsigned char> big(65532, 'x');
  const std::string longText(65535, 'a');
  // The additions run while cases is built, left to right, with each result kept for the loop
  // below.
  struct Case {
    const char* what;
    int result;
  } cases[] = {
      {"empty wide text", e->addAttrText("a", L"")},
      {"null wide text", e->addAttrText("a", static_cast<const wchar_t*>(nullptr))},
      {"null name", e->addAttrLong(nullptr, 1)},
      {"empty name", e->addAttrByte("", 1)},
      {"empty buffer", e->addAttrBuffer("a", &byte, 0)},
      {"buffer beyond 65535 stored bytes", e->addAttrBuffer("a", big.data(), 65532)},
      {"text beyond 65535 stored bytes", e->addAttrText("a", longText.c_str())},
      {"empty narrow text is a text", 1 - e->addAttrText("a", "")},
  };
  // The last case is flipped, 1 - 1 = 0, since an empty narrow text is accepted.
  for (const Case& c : cases) EXPECT_EQ(c.result, 0) << c.what;
  ASSERT_GT(w.writeElement(e), 0u);
  // Only the empty narrow text was stored.
  EXPECT_EQ(+e->getNode()->attrCount, 1);  // only the one accepted
}

// 'a', U+1F600 and U+4E2D are stored as UTF-16LE units, one as a surrogate pair, on both wchar_t
// widths.
TEST(XmdxAttributes, WideTextIsUtf16OnEveryTarget) {
  const std::wstring text = FromUtf16(u"a\U0001F600\u4e2d", 4);
  const std::wstring longText(300, L'\u4e2d');  // beyond the writer's stack buffer
  const std::wstring lone{static_cast<wchar_t>(0xD800), L'x'};
  CMemoryDataWriteStream out;
  {
    CXmdxDocumentWriter w(&out);
    CXmdxElmWriter root(w.rootElement());
    ASSERT_TRUE(root.AddTextAttr("w", text.c_str()));
    ASSERT_TRUE(root.AddTextAttr("long", longText.c_str()));
    ASSERT_TRUE(root.AddTextAttr("lone", lone.c_str()));
    w.close();
  }
  const std::string bytes = Bytes(out);
  // Attribute data starts after the name, value and two directory entries.
  const size_t data = 25 + 2 + 5 + 2 + 3 * 7;
  // An attribute's data begins with its name, so +2 skips "w" and its zero byte; 10 bytes are four
  // units and a zero unit.
  EXPECT_EQ(bytes.substr(data + 2, 10), std::string("a\0\x3d\xd8\x00\xde\x2d\x4e\0\0", 10));
  CMemoryDataReadStream in(const_cast<char*>(bytes.data()), bytes.size());
  CXmdxDocumentReader r(&in);
  CXmdxElmReader root(r);
  EXPECT_EQ(CString(root.GetTextAttrW("w")), text);
  EXPECT_EQ(CString(root.GetTextAttrW("long")), longText);
  // A lone surrogate is kept where wchar_t is UTF-16 and replaced elsewhere.
  const std::wstring expected =
      sizeof(wchar_t) == 2 ? lone : std::wstring{static_cast<wchar_t>(0xFFFD), L'x'};
  EXPECT_EQ(CString(root.GetTextAttrW("lone")), expected);
}

// The attribute count is one byte, so 255 is the most an element can hold.
TEST(XmdxAttributes, The256thAttributeIsRefused) {
  CMemoryDataWriteStream out;
  CXmdxDocumentWriter w(&out);
  IXmdxElementWriter* e = w.newElement(w.rootElement(), "e");
  // Distinct names a0 to a254, each short value equal to its index.
  for (int i = 0; i < 255; ++i) ASSERT_EQ(e->addAttrShort(("a" + std::to_string(i)).c_str(), i), 1);
  EXPECT_EQ(e->addAttrShort("one-more", 1), 0);
  w.writeElement(e);
  w.close();
  const std::string bytes = Bytes(out);
  EXPECT_EQ(static_cast<unsigned char>(bytes[NodeAt(bytes, 1) + kAttrs]), 255);
  CMemoryDataReadStream in(const_cast<char*>(bytes.data()), bytes.size());
  CXmdxDocumentReader r(&in);
  CXmdxElmReader root(r);
  CXmdxElmReader el = root.FindChildElement("e");
  EXPECT_EQ(el.GetAttrCount(), 255);
  EXPECT_EQ(el.GetShortAttr("a254"), 254);
}

// Attribute data offsets are 16 bits: "a" and its zero, 2, plus 40000 bytes of text and its zero
// put b at 40003; c would start at 80006, past 65535.
TEST(XmdxAttributes, AttributeDataStopsWhereTheSixteenBitOffsetsEnd) {
  CMemoryDataWriteStream out;
  CXmdxDocumentWriter w(&out);
  IXmdxElementWriter* e = w.newElement(w.rootElement(), "e");
  const std::string text(40000, 't');
  EXPECT_EQ(e->addAttrText("a", text.c_str()), 1);  // offset 0
  EXPECT_EQ(e->addAttrText("b", text.c_str()), 1);  // offset 40003
  EXPECT_EQ(e->addAttrText("c", "x"), 0);           // offset 80006 would not fit
  w.writeElement(e);
  w.close();
  const std::string bytes = Bytes(out);
  CMemoryDataReadStream in(const_cast<char*>(bytes.data()), bytes.size());
  CXmdxDocumentReader r(&in);
  CXmdxElmReader el = CXmdxElmReader(r).FindChildElement("e");
  EXPECT_EQ(std::strlen(el.GetTextAttrA("b")), 40000u);
}

// Duplicates are kept; a name lookup returns the first match, an index reaches each.
TEST(XmdxAttributes, DuplicateNamesAreStoredTwiceAndTheFirstIsFound) {
  CMemoryDataWriteStream out;
  {
    CXmdxDocumentWriter w(&out);
    CXmdxElmWriter root(w.rootElement());
    root.AddIntAttr("n", 1);
    root.AddIntAttr("n", 2);
    root.AddTextAttr("N", "case");
    w.close();
  }
  const std::string bytes = Bytes(out);
  CMemoryDataReadStream in(const_cast<char*>(bytes.data()), bytes.size());
  CXmdxDocumentReader r(&in);
  CXmdxElmReader root(r);
  EXPECT_EQ(root.GetAttrCount(), 3);
  EXPECT_EQ(root.GetIntAttr("n"), 1);
  // Index 1 is the second "n" with value 2.
  EXPECT_EQ(root.GetIntAttr(1), 2);
  EXPECT_EQ(root.GetAttrIndex("N"), 2);  // names are matched exactly
}

// A zero byte written inside a stored name ends it early when names are compared.
TEST(XmdxAttributes, AStoredNameWithAZeroByteMatchesUpToIt) {
  std::string bytes = SampleDocument();
  // The item's seventh attribute is "buf"; its "f" becomes a zero byte.
  const uint32_t itemStart = U32(bytes, NodeAt(bytes, 1) + kStart);
  // From the record start: name length word, "item" and its zero, value length word, "value" and
  // its zero.
  const size_t dir = itemStart + 2 + 5 + 2 + 6;
  // Attribute data follows the 7 directory entries of 7 bytes each.
  const size_t data = dir + 7 * 7;
  // The seventh entry's data offset, plus 2, is the "f" of buf, since an attribute's data starts
  // with its name.
  bytes[data + U16(bytes, dir + 6 * 7 + 5) + 2] = 0;
  WithBothReaders(bytes, [](CXmdxDocumentReader& r) {
    CXmdxElmReader root(r);
    CXmdxElmReader item = root.FindChildElement("item");
    ASSERT_FALSE(item.IsNone());
    int length = 0;
    EXPECT_NE(item.Get()->getAttrBuffer("bu", length, nullptr), nullptr);
    EXPECT_EQ(3, length);
    // The name now ends after "bu", so the full name no longer matches.
    EXPECT_EQ(item.Get()->getAttrBuffer("buf", length, nullptr), nullptr);
    EXPECT_EQ(6, item.GetAttrIndex("bu"));
    EXPECT_EQ(-1, item.GetAttrIndex("buf"));
  });
}

// Element and attribute names are both kept to their first 259 characters.
TEST(XmdxAttributes, NamesAreCutAt259Characters) {
  CMemoryDataWriteStream out;
  const std::string longName(300, 'n');
  {
    CXmdxDocumentWriter w(&out);
    CXmdxElmWriter root(w.rootElement());
    root.SetName(longName.c_str());
    root.AddByteAttr(longName.c_str(), 9);
    w.close();
  }
  const std::string bytes = Bytes(out);
  // The root's stored name length at offset 25 is 260: 259 characters and the zero byte.
  EXPECT_EQ(U16(bytes, 25), 260);
  CMemoryDataReadStream in(const_cast<char*>(bytes.data()), bytes.size());
  CXmdxDocumentReader r(&in);
  CXmdxElmReader root(r);
  EXPECT_EQ(std::string(root.GetName()), longName.substr(0, 259));
  EXPECT_EQ(root.GetByteAttr(longName.substr(0, 259).c_str()), 9);
  XMDXATTR a;
  ASSERT_TRUE(root.Get()->getAttrValue(0, &a));
  EXPECT_EQ(std::strlen(a.name), 259u);
  EXPECT_EQ(a.type, XMDX_ATTR_BYTE);
  EXPECT_EQ(a.value.bytValue, 9);
}

// Numeric getters convert from any numeric or text type: 3.9 gives 3, -1.5 gives -1 as unsigned,
// so every width is all ones, and narrower widths keep the low bytes of 70000 and 300.
TEST(XmdxAttributes, TypedGettersConvertByType) {
  CMemoryDataWriteStream out;
  {
    CXmdxDocumentWriter w(&out);
    CXmdxElmWriter root(w.rootElement());
    unsigned char buf[2] = {5, 6};
    root.AddDoubleAttr("d39", 3.9);
    root.AddDoubleAttr("dneg", -1.5);
    root.AddDoubleAttr("dbig", 1e300);
    root.AddIntAttr("l", 70000);
    root.AddShortAttr("s", 300);
    root.AddByteAttr("b", 7);
    root.AddTextAttr("ta", " -12.75xyz");
    root.AddTextAttr("tw", L"  42.5");
    root.AddAttrBuffer("buf", buf, 2);
    w.close();
  }
  const std::string bytes = Bytes(out);
  CMemoryDataReadStream in(const_cast<char*>(bytes.data()), bytes.size());
  CXmdxDocumentReader r(&in);
  IXmdxElementReader* e = r.readElement(r.rootNode());
  ASSERT_NE(e, nullptr);
  // Expected results of each getter per attribute; a text attribute is read as the number at its
  // start, after leading spaces.
  struct Case {
    const char* name;
    double asDouble;
    unsigned long asLong;
    unsigned short asShort;
    unsigned char asByte;
  } cases[] = {
      {"d39", 3.9, 3, 3, 3},
      {"dneg", -1.5, 0xFFFFFFFFul, 0xFFFF, 0xFF},
      {"dbig", 1e300, 0, 0, 0},  // beyond any integer: 0
      {"l", 70000, 70000, 70000 & 0xFFFF, 70000 & 0xFF},
      {"s", 300, 300, 300, 300 & 0xFF},
      {"b", 7, 7, 7, 7},
      {"ta", -12.75, 0xFFFFFFF4ul, 0xFFF4, 0xF4},
      {"tw", 42.5, 42, 42, 42},
      {"buf", -1, 99, 99, 99},      // no number: the defaults
      {"missing", -1, 99, 99, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // -12.75 gives -12 for the integer getters, 0xFFFFFFF4 and its low bytes.
    EXPECT_EQ(e->getAttrDouble(c.name, -1), c.asDouble);
    EXPECT_EQ(e->getAttrLong(c.name, 99), c.asLong);
    EXPECT_EQ(e->getAttrShort(c.name, 99), c.asShort);
    EXPECT_EQ(e->getAttrByte(c.name, 99), c.asByte);
  }
  // Texts and buffers only from their own type.
  EXPECT_STREQ(e->getAttrTextA("ta", "def"), " -12.75xyz");
  // Each text getter reads only its own width, giving the default for the other.
  EXPECT_STREQ(e->getAttrTextA("tw", "def"), "def");
  EXPECT_EQ(CString(e->getAttrTextW("tw", L"def")), L"  42.5");
  EXPECT_EQ(CString(e->getAttrTextW("ta", L"def")), L"def");
  int length = 5;
  unsigned char fallback = 0;
  // A non-buffer attribute gives the caller's fallback pointer and sets length to 0.
  EXPECT_EQ(e->getAttrBuffer("ta", length, &fallback), &fallback);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(e->getAttrBuffer("buf", length, &fallback)[1], 6);
  EXPECT_EQ(length, 2);
  r.freeElement(e);
}

// GetTextAttr turns every type into wide text: doubles with six decimals, integers in decimal,
// narrow text through the ANSI code page; a buffer or a missing name gives the default.
TEST(XmdxAttributes, GetTextAttrFormatsEachType) {
  // The ANSI code page is set to UTF-8 so the narrow bytes below convert to U+4E2D.
  tessel_test::ScopedAnsiCodePage codePage(65001);
  CMemoryDataWriteStream out;
  {
    CXmdxDocumentWriter w(&out);
    CXmdxElmWriter root(w.rootElement());
    unsigned char buf[1] = {1};
    root.AddDoubleAttr("d", 1.5);
    root.AddIntAttr("l", 7);
    root.AddShortAttr("s", 65535);
    root.AddByteAttr("b", 255);
    root.AddTextAttr("a", "\xe4\xb8\xad");  // UTF-8 as the ANSI code page here
    root.AddTextAttr("w", L"wide");
    root.AddAttrBuffer("buf", buf, 1);
    w.close();
  }
  const std::string bytes = Bytes(out);
  CMemoryDataReadStream in(const_cast<char*>(bytes.data()), bytes.size());
  CXmdxDocumentReader r(&in);
  CXmdxElmReader root(r);
  EXPECT_EQ(root.GetTextAttr("d"), L"1.500000");
  EXPECT_EQ(root.GetTextAttr("l"), L"7");
  EXPECT_EQ(root.GetTextAttr("s"), L"65535");
  EXPECT_EQ(root.GetTextAttr("b"), L"255");
  EXPECT_EQ(root.GetTextAttr("a"), L"\u4e2d");
  EXPECT_EQ(root.GetTextAttr("w"), L"wide");
  EXPECT_EQ(root.GetTextAttr("buf", L"dflt"), L"dflt");
  EXPECT_EQ(root.GetTextAttr("none", L"dflt"), L"dflt");
}

// ------------------------------------------------------------------ writer errors and limits

TEST(XmdxWriter, NullStreamAndNullName) {
  // Without a stream there is no root, newElement fails with its error text, and close does
  // nothing harmful.
  CXmdxDocumentWriter none(nullptr);
  EXPECT_EQ(none.rootElement(), nullptr);
  EXPECT_EQ(none.newElement(nullptr, "x"), nullptr);
  EXPECT_EQ(none.getLastError(), L"没有指定输出流对象。");
  none.close();

  CMemoryDataWriteStream out;
  CXmdxDocumentWriter w(&out);
  EXPECT_EQ(w.newElement(w.rootElement(), nullptr), nullptr);
  EXPECT_EQ(w.getLastError(), L"节点名称空指针。");
  // A null element writes nothing and reports length 0.
  EXPECT_EQ(w.writeElement(nullptr), 0u);
}

// The root is node 0, so 65534 more nodes reach the 65535 limit.
TEST(XmdxWriter, NodeLimitIs65535) {
  CMemoryDataWriteStream out;
  CXmdxDocumentWriter w(&out);
  // Each element is written and freed at once so its writer is reused and the loop stays small.
  for (unsigned i = 1; i < 65535; ++i) {
    IXmdxElementWriter* e = w.newElement(w.rootElement(), "n");
    ASSERT_NE(e, nullptr) << i;
    w.writeElement(e);
    w.freeElement(e);
  }
  EXPECT_EQ(w.getNodeCount(), 65535u);
  EXPECT_EQ(w.newElement(w.rootElement(), "n"), nullptr);
  EXPECT_EQ(w.getLastError(), L"已达到支持的最大结点数量65535。");
  w.close();
  const std::string bytes = Bytes(out);
  // The header's 16-bit count and the table length hold 65535 nodes and 65535 x 19 bytes.
  EXPECT_EQ(U16(bytes, kCount), 65535);
  EXPECT_EQ(U32(bytes, kTableLen), 65535u * 19u);
  CMemoryDataReadStream in(const_cast<char*>(bytes.data()), bytes.size());
  CXmdxDocumentReader r(&in);
  // The last node has id 65534 and is the root's last child.
  EXPECT_EQ(+r.getNode(65534)->nodeId, 65534);
  EXPECT_EQ(+r.rootNode()->lastChildId, 65534);
}

// writeElement returns the record length: the 2-byte name length, "e" and its zero, and the 2-byte
// value length, 6 in all.
TEST(XmdxWriter, ElementIsWrittenOnceAndParentMustBelongToTheDocument) {
  CMemoryDataWriteStream out, other;
  CXmdxDocumentWriter w(&out), w2(&other);
  IXmdxElementWriter* e = w.newElement(w.rootElement(), "e");
  const unsigned length = w.writeElement(e);
  EXPECT_EQ(length, 2u + 2u + 2u);
  const unsigned long position = out.GetPosition();
  e->addAttrByte("late", 1);
  // A second write of the same element returns that length and writes nothing, so the late
  // attribute is never stored.
  EXPECT_EQ(w.writeElement(e), length);  // already written: nothing more
  EXPECT_EQ(out.GetPosition(), position);
  // A parent from another writer is refused, and that writer will not write the element either.
  EXPECT_EQ(w2.newElement(e, "x"), nullptr);
  EXPECT_EQ(w2.writeElement(e), 0u);
  w.freeElement(e);
  w.freeElement(e);  // twice is harmless
  // With a null parent the node gets parent id 0 but is not linked under the root, whose last
  // child stays 1.
  IXmdxElementWriter* a = w.newElement(nullptr, "a");
  IXmdxElementWriter* b = w.newElement(nullptr, "b");
  EXPECT_NE(a, b);  // the handed-back writer is reused once only
  EXPECT_EQ(+a->getNode()->parentId, 0);
  EXPECT_EQ(+w.rootElement()->getNode()->lastChildId, 1);  // unlinked nodes stay out
}

TEST(XmdxWriter, ChildCursorWritesAndFreesRootCursorDoesNeither) {
  CMemoryDataWriteStream out;
  CXmdxDocumentWriter w(&out);
  XMDXNODE* childNode = nullptr;
  {
    CXmdxElmWriter root(w.rootElement());
    CXmdxElmWriter child = root.NewElement("child");
    childNode = child.Get()->getNode();
    EXPECT_EQ(+childNode->start, 0u);
    EXPECT_STREQ(child.GetName(), "child");
  }
  EXPECT_EQ(+childNode->start, 25u);                 // written on leaving the scope
  EXPECT_EQ(+w.getNode(0)->start, 0u);               // the root is not written
  EXPECT_STREQ(w.rootElement()->getName(), "xmdx");  // nor freed
  // The freed child's writer is reused for the next element.
  IXmdxElementWriter* next = w.newElement(w.rootElement(), "next");
  EXPECT_EQ(+next->getNode()->nodeId, 2);
  // The child's record starts at 25 and is 2 + "child" and its zero (6) + 2 = 10 bytes; nothing
  // else was written yet.
  EXPECT_EQ(out.GetLength(), 25u + 10u);  // the child record only
}

// Copying or assigning a cursor moves its element writer, leaving the source empty: an empty
// cursor gives "" as name and refuses additions.
TEST(XmdxWriter, OwnershipTransfersOnCopy) {
  CMemoryDataWriteStream out;
  CXmdxDocumentWriter w(&out);
  CXmdxElmWriter root(w.rootElement());
  CXmdxElmWriter a = root.NewElement("a");
  CXmdxElmWriter b(a);
  EXPECT_EQ(a.Get(), nullptr);
  EXPECT_STREQ(a.GetName(), "");
  EXPECT_FALSE(a.AddIntAttr("x", 1));
  EXPECT_TRUE(b.AddIntAttr("x", 1));
  CXmdxElmWriter c;
  c = b;
  EXPECT_EQ(b.Get(), nullptr);
  // Detach hands out the raw element writer without writing it.
  IXmdxElementWriter* raw = c.Detach();
  EXPECT_EQ(c.Get(), nullptr);
  EXPECT_EQ(+raw->getNode()->start, 0u);  // Detach does not write
  CXmdxAutoWriteElement autoWrite(raw);
  EXPECT_EQ(autoWrite->getName(), std::string("a"));
  // submit writes the element and empties the wrapper.
  autoWrite.submit();
  EXPECT_EQ(autoWrite.get(), nullptr);
  EXPECT_EQ(+w.getNode(1)->start, 25u);
  EXPECT_EQ(+w.getNode(1)->attrCount, 1);

  w.close();
  const std::string bytes = Bytes(out);
  CMemoryDataReadStream in(const_cast<char*>(bytes.data()), bytes.size());
  CXmdxDocumentReader r(&in);
  CXmdxElmReader x(r);
  // Reader cursors move on copy too.
  CXmdxElmReader y(x);
  EXPECT_TRUE(x.IsNone());
  EXPECT_STREQ(x.GetName(), "");
  EXPECT_STREQ(y.GetName(), "xmdx");
  {
    // The element is read on first access and the same reader is returned after that.
    CXmdxAutoReadElement lazy(&r, r.getNode(1));
    EXPECT_STREQ(lazy->getName(), "a");
    EXPECT_EQ(lazy.get(), lazy.get());
  }
}

// close detaches the cursors still alive: their node pointer becomes null and a later Submit
// writes nothing.
TEST(XmdxWriter, CursorsOutlivingCloseAreHarmless) {
  CMemoryDataWriteStream out;
  CXmdxDocumentWriter w(&out);
  CXmdxElmWriter root(w.rootElement());
  CXmdxElmWriter child = root.NewElement("late");
  w.close();
  EXPECT_EQ(child.Get()->getNode(), nullptr);
  const unsigned long length = out.GetLength();
  child.Submit();  // writes nothing after close
  EXPECT_EQ(out.GetLength(), length);
  EXPECT_EQ(w.newElement(nullptr, "x"), nullptr);
}

// The sample written through a file stream must equal the fixture byte for byte.
TEST(XmdxWriter, FileStreamWritesTheSameBytes) {
  tessel_test::TempDir dir;
  const std::wstring path = dir.file(L"sample.xmdx");
  platform::FileHandle h = platform::OpenFile(path, platform::kAccessWrite, platform::kShareRead,
                                              platform::kCreateAlways);
  ASSERT_NE(h, nullptr);
  {
    CFileDataWriteStream out(h);
    WriteSample(out);
    // The flush and the stream's end both come before the handle is closed.
    EXPECT_EQ(out.FlushStream(), 1);
  }
  platform::CloseFile(h);
  EXPECT_EQ(tessel_test::ReadFileBytes(path), ReadFixture("sample.xmdx"));
}

// ------------------------------------------------------------------ reader errors

TEST(XmdxReaderErrors, NullStreamAndWrongMagicGiveAnEmptyReader) {
  // A reader without a stream is empty: no root, and reading a null node gives null.
  CXmdxDocumentReader none(nullptr);
  EXPECT_EQ(none.rootNode(), nullptr);
  EXPECT_EQ(none.readElement(nullptr), nullptr);

  // Too short, a wrong magic, and no bytes at all must each give an empty reader without an
  // exception.
  for (std::string bytes : {std::string("xmdx"), std::string("XMDX\0", 5) + std::string(20, '\0'),
                            std::string()}) {
    if (bytes.size() >= 5) bytes.resize(25, '\0');
    // copy always has at least one byte so &copy[0] is valid, while the stream's length stays
    // bytes.size().
    std::string copy = bytes.empty() ? std::string(1, '\0') : bytes;
    CMemoryDataReadStream in(&copy[0], bytes.size());
    CXmdxDocumentReader r(&in);
    EXPECT_EQ(r.rootNode(), nullptr);
    // A non-null start value shows that findFirstChild clears the out parameter.
    XMDXNODE* child = reinterpret_cast<XMDXNODE*>(1);
    EXPECT_EQ(r.findFirstChild(r.rootNode(), &child), nullptr);
    EXPECT_EQ(child, nullptr);
    CXmdxElmReader root(r);
    EXPECT_TRUE(root.IsNone());
  }
}

TEST(XmdxReaderErrors, NewerVersionIsRefusedWithTheVersion) {
  std::string bytes = SampleDocument();
  // Offset 5 is the version byte; the message names the version found.
  bytes[5] = 2;
  EXPECT_EQ(ExceptionText(bytes), L"不支持高版本“2”的文件。");
}

// Each case changes one header or table field, and every one of them must throw the same
// damaged-file exception from the constructor.
TEST(XmdxReaderErrors, DamagedHeadersAndNodeTablesThrow) {
  const std::string good = SampleDocument();
  const uint32_t tableStart = U32(good, kTableStart);
  // The 2-byte cases patch table entries: node 2's id and parent, node 1's next sibling, the
  // root's first and last child.
  struct Case {
    const char* what;
    size_t at;
    int width;
    uint32_t value;
  } cases[] = {
      {"lengths wrapping 32 bits", kDataLen, 4, 0xFFFFFFF0u},
      {"table length wrapping 32 bits", kTableLen, 4, 0xFFFFFFE0u},
      {"table length not count x 19", kTableLen, 4, 19u * 3},
      {"node count larger than the table", kCount, 2, 5},
      {"table start past the end", kTableStart, 4, 0xFFFFFF00u},
      {"data start past the end", kDataStart, 4, 0xFFFFFFF0u},
      {"node id not its index", tableStart + 19 * 2 + kId, 2, 3},
      {"next sibling out of range", tableStart + 19 * 1 + kNext, 2, 999},
      {"next sibling pointing back", tableStart + 19 * 1 + kNext, 2, 1},
      {"first child pointing at the root", tableStart + 0 + kFirst, 2, 0xFFFF},
      {"last child before first", tableStart + 0 + kLast, 2, 0},
      {"parent after the node", tableStart + 19 * 2 + kParent, 2, 3},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    if (c.width == 2)
      Set16(bytes, c.at, c.value);
    else
      Set32(bytes, c.at, c.value);
    EXPECT_EQ(ExceptionText(bytes), kDamaged) << c.what;
  }
  // Truncated: the table no longer fits.
  EXPECT_EQ(ExceptionText(good.substr(0, good.size() - 1)), kDamaged);
  // A sound file reads without exception.
  EXPECT_EQ(ExceptionText(good), L"");
}

// Record damage is found only when that element is read: the constructor still succeeds, the other
// nodes still read and child iteration still works.
TEST(XmdxReaderErrors, DamagedRecordsFailTheElementRead) {
  const std::string good = SampleDocument();
  const size_t item = NodeAt(good, 1);
  const uint32_t itemStart = U32(good, item + kStart);
  // One past the last data byte.
  const uint32_t dataEnd = U32(good, kDataStart) + U32(good, kDataLen);
  // The item record: name length 5 "item", value length 6 "value", then the
  // directory of 7 entries.
  const size_t dir = itemStart + 2 + 5 + 2 + 6;
  struct Case {
    const char* what;
    size_t at;
    int width;
    uint32_t value;
  } cases[] = {
      {"record start 0", item + kStart, 4, 0},
      {"record start before the data", item + kStart, 4, 3},
      {"record start past the data", item + kStart, 4, dataEnd + 1},
      {"record running past the data", item + kLen, 4, dataEnd},
      {"record length wrapping", item + kLen, 4, 0xFFFFFFFFu},
      {"name length 0", itemStart, 2, 0},
      {"name length 65535", itemStart, 2, 65535},
      {"name without its zero byte", itemStart, 2, 4},
      {"value length past the record", itemStart + 7, 2, 65535},
      {"attribute count past the record", item + kAttrs, 1, 255},
      {"attribute offset past the record", dir + 5, 2, 65535},
      {"attribute name length 0", dir + 1, 2, 0},
      {"attribute name length 65535", dir + 1, 2, 65535},
      {"attribute value length 65535", dir + 3, 2, 65535},
      {"double of 7 bytes", dir + 3, 2, 7},
      {"buffer length disagreeing", dir + 6 * 7 + 3, 2, 6},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    if (c.width == 1)
      bytes[c.at] = static_cast<char>(c.value);
    else if (c.width == 2)
      Set16(bytes, c.at, c.value);
    else
      Set32(bytes, c.at, c.value);
    // Both readers must refuse the record the same way.
    WithBothReaders(bytes, [&](CXmdxDocumentReader& r) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(r.getNodeCount(), 4u);
      EXPECT_EQ(r.readElement(r.getNode(1)), nullptr);
      EXPECT_FALSE(r.getLastError().empty());
      IXmdxElementReader* leaf = r.readElement(r.getNode(2));  // others still read
      ASSERT_NE(leaf, nullptr);
      EXPECT_STREQ(leaf->getName(), "leaf");
      r.freeElement(leaf);
      CXmdxElmReader root(r);
      // The walk uses the node table alone, so the root's two children are still found though
      // item's record is damaged.
      CXmdxElmFind find(root);
      int children = 0;
      while (find.FindNext()) ++children;
      EXPECT_EQ(children, 2);
    });
  }
}

TEST(XmdxReaderErrors, CloseEmptiesElementReadersStillHeld) {
  const std::string bytes = SampleDocument();
  CMemoryDataReadStream in(const_cast<char*>(bytes.data()), bytes.size());
  CXmdxDocumentReader r(&in);
  CXmdxElmReader root(r);
  EXPECT_EQ(root.GetAttrCount(), 1);
  // close empties element readers still held by cursors: names read as "" and counts as 0.
  r.close();
  EXPECT_STREQ(root.GetName(), "");
  EXPECT_EQ(root.GetAttrCount(), 0);
  EXPECT_EQ(r.rootNode(), nullptr);
}

// ------------------------------------------------------------------ conversion

namespace {

// Converts into a fresh writer without calling close; the readers below still find a complete
// header and table, and 1 is expected.
std::string Convert(CXmlDocument& doc) {
  CMemoryDataWriteStream out;
  CXmdxDocumentWriter w(&out);
  EXPECT_EQ(CXmdxHelper::xmd2xmdx(&doc, &w), 1);
  return Bytes(out);
}

}  // namespace

// Attributes become wide text, names narrow via the UTF-8 code page, and an element's text its
// narrow value.
TEST(XmdxConvert, ElementTreeBecomesWideTextAttributesAndAnsiNames) {
  tessel_test::ScopedAnsiCodePage codePage(65001);
  CXmlDocument doc;
  ASSERT_TRUE(doc.SetXmlString(
      L"<root a=\"x\" b=\"\" n=\"2.5\"><c>t\u00e9xt</c><d><e/></d><c/></root>"));
  const std::string bytes = Convert(doc);
  CMemoryDataReadStream in(const_cast<char*>(bytes.data()), bytes.size());
  CXmdxDocumentReader r(&in);
  ASSERT_EQ(r.getNodeCount(), 5u);
  CXmdxElmReader root(r);
  EXPECT_STREQ(root.GetName(), "root");
  EXPECT_EQ(root.GetAttrCount(), 2);  // the empty value is left out
  EXPECT_EQ(root.GetAttrType(0), XMDX_ATTR_TEXTW);
  EXPECT_EQ(CString(root.GetTextAttrW("a")), L"x");
  EXPECT_EQ(root.GetDoubleAttr("n"), 2.5);
  // The numeric getters read the number out of the text "2.5".
  EXPECT_EQ(root.GetIntAttr("n"), 2);
  EXPECT_EQ(root.Get()->getValueLength(), 0u);
  std::string order;
  CXmdxElmFind find(root);
  while (find.FindNext()) order += std::string(find->GetName()) + ";";
  EXPECT_EQ(order, "c;d;c;");
  CXmdxElmReader c = root.FindChildElement("c");
  // "t", "é" as two bytes, "x", "t": 5 bytes plus the zero byte gives 6.
  EXPECT_STREQ(c.GetValue(), "t\xc3\xa9xt");
  EXPECT_EQ(c.Get()->getValueLength(), 6u);  // with its zero byte
  EXPECT_STREQ(root.FindChildElement("d").FindChildElement("e").GetName(), "e");
}

TEST(XmdxConvert, NullArgumentsAndElementsThatDoNotFit) {
  CXmlDocument doc;
  CMemoryDataWriteStream out;
  CXmdxDocumentWriter w(&out);
  EXPECT_EQ(CXmdxHelper::xmd2xmdx(static_cast<CXmlDocument*>(nullptr), &w), 0);
  EXPECT_EQ(CXmdxHelper::xmd2xmdx(&doc, nullptr), 0);
  EXPECT_EQ(CXmdxHelper::xmd2xmdx(static_cast<CXmlElement*>(nullptr), w.rootElement()), 0);
  // 256 attributes cannot be stored: the conversion fails instead of dropping one.
  CXmlElement* root = doc.GetElementRoot();
  for (int i = 0; i < 256; ++i)
    root->AddAttrValue(Format(L"a%d", i).c_str(), L"v");
  // 256 attributes cannot fit in the one-byte count, so the conversion returns 0.
  EXPECT_EQ(CXmdxHelper::xmd2xmdx(root, w.rootElement()), 0);
}

// A chain of 3000 nested elements; ids are handed out down the chain, so the deepest has id 3000
// and parent 2999.
TEST(XmdxConvert, DeepTreesConvertWithoutRecursion) {
  CXmlDocument doc;
  CXmlElement* e = doc.GetElementRoot();
  const int depth = 3000;
  for (int i = 0; i < depth; ++i) e = e->GetChildElementAt(L"n", 1);
  e->SetElementText(L"bottom");
  const std::string bytes = Convert(doc);
  CMemoryDataReadStream in(const_cast<char*>(bytes.data()), bytes.size());
  CXmdxDocumentReader r(&in);
  ASSERT_EQ(r.getNodeCount(), static_cast<unsigned>(depth + 1));
  IXmdxElementReader* last = r.readElement(r.getNode(depth));
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(last->getValue(), "bottom");
  EXPECT_EQ(+last->getNode()->parentId, depth - 1);
  r.freeElement(last);
}

TEST(XmdxConvert, XmdFileToXmdxFile) {
  tessel_test::TempDir dir;
  const std::wstring xmd = dir.file(L"in.xmd"), xmdx = dir.file(L"out.xmdx");
  {
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetXmlString(L"<list><item id=\"7\"/><item id=\"8\"/></list>"));
    ASSERT_TRUE(doc.SaveFile(xmd.c_str(), DocFormatXmd));
  }
  // A missing input gives 0 and no output file is created.
  EXPECT_EQ(CXmdxHelper::xmd2xmdx(dir.file(L"missing.xmd").c_str(), xmdx.c_str()), 0);
  EXPECT_FALSE(tessel_test::Exists(xmdx));
  ASSERT_EQ(CXmdxHelper::xmd2xmdx(xmd.c_str(), xmdx.c_str()), 1);
  ASSERT_EQ(CXmdxHelper::xmd2xmdx(xmd.c_str(), xmdx.c_str()), 1);  // truncates and rewrites
  const std::string bytes = tessel_test::ReadFileBytes(xmdx);
  CMemoryDataReadStream in(const_cast<char*>(bytes.data()), bytes.size());
  CXmdxDocumentReader r(&in);
  CXmdxElmReader root(r);
  EXPECT_STREQ(root.GetName(), "list");
  CXmdxElmFind find(root);
  long sum = 0;
  while (find.FindNext()) sum += find->GetIntAttr("id");
  EXPECT_EQ(sum, 15);
  // The file ends exactly at the table's end: the second run left nothing of the first behind.
  EXPECT_EQ(U32(bytes, kTableStart) + U32(bytes, kTableLen), bytes.size());
}

TEST(XmdxConvert, AFailedWriteGivesZero) {
  tessel_test::TempDir dir;
  const std::wstring xmd = dir.file(L"in.xmd"), xmdx = dir.file(L"out.xmdx");
  {
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetXmlString(L"<list><item id=\"7\"/></list>"));
    ASSERT_TRUE(doc.SaveFile(xmd.c_str(), DocFormatXmd));
  }
  {
    // A write fault is active only inside this scope, so the conversion there returns 0.
    tessel_test::ScopedFaults faults(platform::kFaultWrite, 1, true);
    EXPECT_EQ(CXmdxHelper::xmd2xmdx(xmd.c_str(), xmdx.c_str()), 0);
  }
  // With the fault gone the same files convert.
  EXPECT_EQ(CXmdxHelper::xmd2xmdx(xmd.c_str(), xmdx.c_str()), 1);
}
