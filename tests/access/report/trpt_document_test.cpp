/*
 * Checks the report data document: CTrptDocument builds field definitions, records and record tags
 * in memory and saves them in a fixed item layout, while CTrptDocumentReader walks a saved stream
 * one record at a time. Fill and ExpectedLayout describe the same document, once through the API
 * and once item by item, so the saved bytes can be compared exactly. Round trips run over a memory
 * stream that knows its length and over a plain stream that does not. Records share equal values
 * through the document's pool. Damaged or cut-off data must end in an exception that leaves the
 * document empty.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tessel/tessel.h"

namespace {

using tessel::CString;
using tessel::commkit::DataConvert;
using tessel::access::CMemoryDataReadStream;
using tessel::access::CMemoryDataWriteStream;
using tessel::access::CTrptDocument;
using tessel::access::CTrptDocumentBase;
using tessel::access::CTrptDocumentReader;
using tessel::access::CTrptRecord;
using tessel::access::IDataReadStream;

// Copies all that was written to a memory write stream into a string so layouts compare byte by
// byte. An empty stream gives an empty string without calling CopyBuffer.
std::string Bytes(CMemoryDataWriteStream& s) {
  std::string out(s.GetLength(), '\0');
  if (!out.empty()) s.CopyBuffer(&out[0]);
  return out;
}

std::string Saved(CTrptDocument& doc) {
  CMemoryDataWriteStream out;
  doc.SaveToStream(&out);
  return Bytes(out);
}

// A stream over bytes that cannot tell its length, so counts are only found
// wrong when the bytes run out.
class PlainStream : public IDataReadStream {
 public:
  // m_pos only ever advances by at most the bytes left, so size minus m_pos never wraps.
  explicit PlainStream(std::string bytes) : m_bytes(std::move(bytes)), m_pos(0) {}
  // A short read still copies the remaining tail and reports how much it copied, but returns 0.
  // This is the only way a PlainStream reader can find that a count in the data was too large.
  int Read(void* buffer, unsigned long count, unsigned long& read) override {
    size_t n = std::min<size_t>(count, m_bytes.size() - m_pos);
    if (n) std::memcpy(buffer, m_bytes.data() + m_pos, n);
    m_pos += n;
    read = static_cast<unsigned long>(n);
    return n == count;
  }

 private:
  std::string m_bytes;
  size_t m_pos;
};

// random picks a CMemoryDataReadStream, which knows its length. Otherwise it picks a PlainStream,
// which does not. The tests run both so that checks on counts are exercised with and without a
// known length.
std::unique_ptr<IDataReadStream> MakeStream(const std::string& bytes, bool random) {
  if (!random) return std::unique_ptr<IDataReadStream>(new PlainStream(bytes));
  // The memory stream borrows: keep a copy alive with it.
  struct Owning : CMemoryDataReadStream {
    // The copy lives on the heap and is owned by keep, so the buffer the base class borrows lasts
    // as long as the stream. An empty copy is passed as nullptr with length 0.
    explicit Owning(std::string* b)
        : CMemoryDataReadStream(b->empty() ? nullptr : &(*b)[0], static_cast<unsigned long>(b->size())),
          keep(b) {}
    std::unique_ptr<std::string> keep;
  };
  return std::unique_ptr<IDataReadStream>(new Owning(new std::string(bytes)));
}

// Fields: qty (long), price (double), name (text).
void AddFields(CTrptDocumentBase& doc) {
  // The arguments after the caption and third text come back as first, second and flag. Price
  // passes null caption and third text, and the layout shows them saved as its name "Price" and as
  // an empty text.
  doc.AddFieldDef(CTrptDocumentBase::ftLong, L"Qty", L"数量", L"t1", 80, 2, false);
  doc.AddFieldDef(CTrptDocumentBase::ftDouble, L"Price", nullptr, nullptr, 100, 0, true);
  doc.AddFieldDef(CTrptDocumentBase::ftString, L"Name", L"名称", L"", 120, 1, true);
}

// Record 0 holds only Name and is a page title when titles is set. Record 1 starts a new page and
// holds all three fields. Record 2 spells its field names in other case; the layout still gives
// them indices 0 and 2, so field lookup ignores case. The tag marks record 1.
void Fill(CTrptDocument& doc, bool titles) {
  AddFields(doc);
  CTrptRecord* r0 = doc.AddRecordItem(false, titles);
  r0->AddField(L"Name", L"表头");
  CTrptRecord* r1 = doc.AddRecordItem(true, false);
  r1->AddField(L"Qty", 7L);
  r1->AddField(L"Price", 2.5);
  r1->AddField(L"Name", L"钢筋");
  CTrptRecord* r2 = doc.AddRecordItem(false, titles);
  // The integer 0 is saved as the text "0", as the layout below shows.
  r2->AddField(L"qty", 0L);
  r2->AddField(L"NAME", L"钢筋");
  doc.AddRecordTag(L"group", L"g1", 1);
}

// The layout written item by item with the typed stream operations.
std::string ExpectedLayout(bool titles) {
  // The layout is as follows. A header text and version 3. A definitions section with its count,
  // and per definition a type index (0 long, 1 double, 2 text), name, caption, third text and the
  // three numbers. A tags section with its count, and per tag the type, name and record index. A
  // records section with its count, and per record a new-page flag, a value count and index/text
  // pairs. Numbers are saved as text, for example 7 as "7".
  CMemoryDataWriteStream s;
  s.WriteString(L"<VELTO REPORTDATA>");
  s.WriteLong(3);
  s.WriteString(L"<FIELD DEFINES>");
  s.WriteLong(3);
  s.WriteLong(0), s.WriteString(L"Qty"), s.WriteString(L"数量"), s.WriteString(L"t1");
  s.WriteLong(80), s.WriteLong(2), s.WriteLong(0);
  s.WriteLong(1), s.WriteString(L"Price"), s.WriteString(L"Price"), s.WriteString(L"");
  s.WriteLong(100), s.WriteLong(0), s.WriteLong(1);
  s.WriteLong(2), s.WriteString(L"Name"), s.WriteString(L"名称"), s.WriteString(L"");
  s.WriteLong(120), s.WriteLong(1), s.WriteLong(1);
  s.WriteString(L"<RECORD TAGS>");
  s.WriteLong(1);
  s.WriteString(L"group"), s.WriteString(L"g1"), s.WriteLong(1);
  s.WriteString(L"<DATA RECORDS>");
  s.WriteLong(3);
  // Record 0: no new page, one value, field 2 with its text.
  s.WriteLong(0), s.WriteLong(1), s.WriteLong(2), s.WriteString(L"表头");
  s.WriteLong(1), s.WriteLong(3);
  s.WriteLong(0), s.WriteString(L"7");
  s.WriteLong(1), s.WriteString(DataConvert::Float2TextEx(2.5, -1, false).c_str());
  s.WriteLong(2), s.WriteString(L"钢筋");
  // Record 2: no new page, two values, Qty as "0" and Name.
  s.WriteLong(0), s.WriteLong(2), s.WriteLong(0), s.WriteString(L"0"), s.WriteLong(2),
      s.WriteString(L"钢筋");
  // With titles, records 0 and 2 are page titles, so a page-title section lists count 2 and then
  // indices 0 and 2. Without titles the section is absent.
  if (titles) {
    s.WriteString(L"页面标题");
    s.WriteLong(2), s.WriteLong(0), s.WriteLong(2);
  }
  s.WriteString(L"<END>");
  return Bytes(s);
}

TEST(TrptLayout, WrittenItemByItemWithAndWithoutPageTitles) {
  for (bool titles : {false, true}) {
    SCOPED_TRACE(titles ? "page titles" : "no page titles");
    CTrptDocument doc;
    Fill(doc, titles);
    EXPECT_EQ(ExpectedLayout(titles), Saved(doc));
  }
}

// Walks both documents with getNextRecord, so both cursors must start at the beginning and end up
// past the last record. The loop stops when both return null together. Values are matched by
// position and then read by field name.
void ExpectSameRecords(CTrptDocumentBase& a, CTrptDocumentBase& b, bool titles) {
  ASSERT_EQ(a.GetRecordCount(), b.GetRecordCount());
  for (;;) {
    CTrptRecord* x = nullptr;
    CTrptRecord* y = nullptr;
    a.getNextRecord(&x);
    b.getNextRecord(&y);
    ASSERT_EQ(x == nullptr, y == nullptr);
    if (!x) break;
    ASSERT_EQ(x->GetFieldCount(), y->GetFieldCount());
    EXPECT_EQ(x->HasNewPage(), y->HasNewPage());
    // The page-title flag is compared only on request.
    if (titles) EXPECT_EQ(x->IsPageTitle(), y->IsPageTitle());
    for (int i = 0; i < x->GetFieldCount(); ++i) {
      const auto& u = x->GetFieldVal(i);
      const auto& v = y->GetFieldVal(i);
      EXPECT_EQ(u.fieldIndex, v.fieldIndex);
      EXPECT_EQ(u.type, v.type);
      EXPECT_EQ(u.fieldName, v.fieldName);
      const wchar_t* n = u.fieldName.c_str();
      EXPECT_EQ(x->GetFieldOfStr(n), y->GetFieldOfStr(n));
      EXPECT_EQ(x->GetFieldOfDbl(n), y->GetFieldOfDbl(n));
    }
  }
}

// Every combination of page titles and stream kind is loaded twice: once into a whole document and
// once through the streaming reader.
TEST(TrptLayout, DocumentAndReaderReadBackWhatWasWritten) {
  for (bool titles : {false, true}) {
    for (bool random : {true, false}) {
      SCOPED_TRACE(std::string(titles ? "titles" : "no titles") + (random ? " random" : " plain"));
      CTrptDocument doc;
      Fill(doc, titles);
      std::string bytes = Saved(doc);

      CTrptDocument back;
      std::unique_ptr<IDataReadStream> s = MakeStream(bytes, random);
      back.LoadFromStream(s.get());
      ASSERT_EQ(3, back.GetFieldCount());
      const auto& qty = back.GetFieldDef(0);
      EXPECT_EQ(CTrptDocumentBase::ftLong, qty.type);
      EXPECT_EQ(L"数量", qty.caption);
      EXPECT_EQ(L"t1", qty.thirdText);
      EXPECT_EQ(80, qty.first);
      EXPECT_EQ(2, qty.second);
      EXPECT_FALSE(qty.flag);
      EXPECT_EQ(L"Price", back.GetFieldDef(1).caption);
      CTrptDocumentBase::RECORDTAG tag;
      // The lookup by record index finds the tag that Fill put on record 1.
      ASSERT_TRUE(back.LookupRecordTag(1u, tag));
      EXPECT_EQ(L"g1", tag.name);
      CTrptRecord* r1 = back.GetRecordItem(1);
      EXPECT_EQ(2.5, r1->GetFieldOfDbl(L"price"));
      EXPECT_EQ(7, r1->GetFieldOfLng(L"QTY"));
      // The file stored "0", yet reading Qty as text gives an empty string.
      EXPECT_EQ(L"", back.GetRecordItem(2)->GetFieldOfStr(L"Qty"));  // integer 0
      EXPECT_EQ(titles, back.GetRecordItem(2)->IsPageTitle());
      EXPECT_FALSE(back.GetRecordItem(1)->IsPageTitle());
      doc.getNextRecord(nullptr);  // no effect
      ExpectSameRecords(doc, back, true);
      // Saving the loaded document reproduces the original bytes exactly.
      EXPECT_EQ(bytes, Saved(back));

      CTrptDocumentReader reader;
      // The reader takes ownership of the stream it is given.
      reader.openTrptStream(MakeStream(bytes, random));
      // The record count is known right after opening, before any record is read.
      EXPECT_EQ(3u, reader.GetRecordCount());
      unsigned int tagged = 0;
      EXPECT_TRUE(reader.LookupRecordTag(L"group", L"g1", tagged));
      EXPECT_EQ(1u, tagged);
      CTrptDocument again;
      std::unique_ptr<IDataReadStream> s2 = MakeStream(bytes, random);
      again.LoadFromStream(s2.get());
      ExpectSameRecords(again, reader, false);
      // ExpectSameRecords read all three records, so the reader's index is 3.
      EXPECT_EQ(3u, reader.getCurrentIndex());
      // end starts out non-null so the test can see getNextRecord set it to null.
      CTrptRecord* end = doc.GetRecordItem(0);
      reader.getNextRecord(&end);
      EXPECT_EQ(nullptr, end);  // and stays at the end
    }
  }
}

// Equal values in two records are expected to share one handle from the document's pool. The cases
// run in order on the same two records, so the later Modify calls replace values added earlier.
// "x" and "X" stay apart, so text comparison is case-sensitive. 2.9999999 and 3.0000001 differ by
// 2e-7 and must share even though they lie on opposite sides of 3.0.
TEST(TrptRecord, EqualValuesAreSharedAndModifyingOneKeepsTheOther) {
  CTrptDocument doc;
  AddFields(doc);
  CTrptRecord* a = doc.AddRecordItem();
  CTrptRecord* b = doc.AddRecordItem();
  struct Case {
    const char* what;
    std::function<void(CTrptRecord*)> addA, addB;
    const wchar_t* field;
    bool shared;
  } cases[] = {
      {"same text", [](CTrptRecord* r) { r->AddField(L"Name", L"x"); },
       [](CTrptRecord* r) { r->AddField(L"name", L"x"); }, L"Name", true},
      {"other text", [](CTrptRecord* r) { r->ModifyFieldOfStr(L"Name", L"x"); },
       [](CTrptRecord* r) { r->ModifyFieldOfStr(L"Name", L"X"); }, L"Name", false},
      {"same integer", [](CTrptRecord* r) { r->AddField(L"Qty", 5L); },
       [](CTrptRecord* r) { r->AddField(L"Qty", 5L); }, L"Qty", true},
      {"doubles within 1e-6", [](CTrptRecord* r) { r->AddField(L"Price", 1.0); },
       [](CTrptRecord* r) { r->AddField(L"Price", 1.0000005); }, L"Price", true},
      {"doubles apart", [](CTrptRecord* r) { r->ModifyFieldOfDbl(L"Price", 1.0); },
       [](CTrptRecord* r) { r->ModifyFieldOfDbl(L"Price", 1.00001); }, L"Price", false},
      {"doubles across a bucket edge", [](CTrptRecord* r) { r->ModifyFieldOfDbl(L"Price", 2.9999999); },
       [](CTrptRecord* r) { r->ModifyFieldOfDbl(L"Price", 3.0000001); }, L"Price", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.addA(a);
    c.addB(b);
    CTrptRecord::RHandle ha = nullptr, hb = nullptr;
    ASSERT_TRUE(a->FindFieldVal(c.field, ha));
    ASSERT_TRUE(b->FindFieldVal(c.field, hb));
    EXPECT_EQ(c.shared, ha == hb);
  }
  // Same value in another field is another value.
  b->ModifyFieldOfLng(L"Qty", 1L);
  a->ModifyFieldOfStr(L"Name", L"1");
  CTrptRecord::RHandle q = nullptr, n = nullptr;
  ASSERT_TRUE(b->FindFieldVal(L"Qty", q));
  ASSERT_TRUE(a->FindFieldVal(L"Name", n));
  // The integer 1 and the text "1" get different handles.
  EXPECT_NE(q, n);

  // Both records share "shared" at first, and changing b must give b a new value instead of
  // altering the one a still uses.
  a->ModifyFieldOfStr(L"Name", L"shared");
  b->ModifyFieldOfStr(L"Name", L"shared");
  b->ModifyFieldOfStr(L"Name", L"changed");
  EXPECT_EQ(L"shared", a->GetFieldOfStr(L"Name"));
  EXPECT_EQ(L"changed", b->GetFieldOfStr(L"Name"));
  EXPECT_EQ(3, a->GetFieldCount());  // modify replaced, never appended

  // Loaded values are shared as well: 1000 records of 2 distinct texts.
  CTrptDocument big;
  AddFields(big);
  // The 1000 records alternate between two texts.
  for (int i = 0; i < 1000; ++i) big.AddRecordItem()->AddField(L"Name", i % 2 ? L"odd" : L"even");
  std::string bytes = Saved(big);
  CTrptDocument back;
  CMemoryDataReadStream in(&bytes[0], static_cast<unsigned long>(bytes.size()));
  back.LoadFromStream(&in);
  // Loading removes duplicates as well: the pool ends with exactly two values and two strings.
  EXPECT_EQ(2u, back.GetShareControl().GetValueCount());
  EXPECT_EQ(2u, back.GetShareControl().GetStringCount());
}

// The getters convert between types. A double is cut to a long by truncation, so -3.75 gives -3. A
// text is parsed as a number, so "12.9" gives 12.9 and 12. A field that has a definition but no
// value, or no definition at all, reads as empty text and zero.
TEST(TrptRecord, ValueAccessConvertsByType) {
  CTrptDocument doc;
  AddFields(doc);
  doc.AddFieldDef(CTrptDocumentBase::ftString, L"Note");
  CTrptRecord* r = doc.AddRecordItem();
  r->AddField(L"Qty", -42L);
  r->AddField(L"Price", -3.75);
  r->AddField(L"Name", L"12.9");
  // A name with no definition is still kept in the record, at position 3 and with field index 255.
  // FindFieldValIndex does not find it by name.
  r->AddField(L"Unknown", L"lost");
  struct Case {
    const wchar_t* name;
    const wchar_t* text;
    double dbl;
    long lng;
  } cases[] = {
      {L"QTY", L"-42", -42.0, -42},
      {L"price", L"-3.75", -3.75, -3},  // truncated toward zero
      {L"Name", L"12.9", 12.9, 12},
      {L"Note", L"", 0.0, 0},     // no value
      {L"Unknown", L"", 0.0, 0},  // no definition
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(CString(c.name)));
    EXPECT_EQ(c.text, r->GetFieldOfStr(c.name));
    EXPECT_DOUBLE_EQ(c.dbl, r->GetFieldOfDbl(c.name));
    EXPECT_EQ(c.lng, r->GetFieldOfLng(c.name));
  }
  EXPECT_EQ(-1, r->FindFieldValIndex(L"Unknown"));
  EXPECT_EQ(255, r->GetFieldVal(3).fieldIndex);
  EXPECT_EQ(1, r->FindFieldValIndex(L"PRICE"));
  EXPECT_EQ(L"Price", r->GetFieldVal(1).fieldName);  // the definition's spelling
  // The record holds four values (Qty, Price, Name, Unknown), so index 4 is out of range.
  EXPECT_THROW(r->GetFieldVal(4), tessel::CAtlException);
  EXPECT_THROW(doc.GetFieldDef(-1), tessel::CAtlException);

  // A value without definition is not written, so the file stays readable.
  CTrptDocument back;
  std::string bytes = Saved(doc);
  CMemoryDataReadStream in(&bytes[0], static_cast<unsigned long>(bytes.size()));
  back.LoadFromStream(&in);
  // Only the three defined values were saved; Unknown is dropped.
  EXPECT_EQ(3, back.GetRecordItem(0)->GetFieldCount());
  EXPECT_EQ(L"12.9", back.GetRecordItem(0)->GetFieldOfStr(L"Name"));
}

// InsertRecordItem accepts indices from 0 up to the count and returns null beyond that.
// DeleteRecordAt ignores indices outside the list.
TEST(TrptDocument, RecordListEditing) {
  CTrptDocument doc;
  AddFields(doc);
  // On an empty list, index 1 is past the count.
  EXPECT_EQ(nullptr, doc.InsertRecordItem(1));
  CTrptRecord* first = doc.InsertRecordItem(0);
  ASSERT_NE(nullptr, first);
  CTrptRecord* last = doc.InsertRecordItem(1, true, true);  // index == count appends
  ASSERT_EQ(last, doc.GetRecordItem(1));
  EXPECT_TRUE(last->HasNewPage());
  EXPECT_TRUE(last->IsPageTitle());
  // Index 3 is past the count of 2.
  EXPECT_EQ(nullptr, doc.InsertRecordItem(3));
  CTrptRecord* mid = doc.InsertRecordItem(1);
  EXPECT_EQ(mid, doc.GetRecordItem(1));
  EXPECT_EQ(last, doc.GetRecordItem(2));
  EXPECT_EQ(nullptr, doc.GetRecordItem(3));
  doc.DeleteRecordAt(-1);
  doc.DeleteRecordAt(3);
  EXPECT_EQ(3u, doc.GetRecordCount());
  doc.DeleteRecordAt(1);
  EXPECT_EQ(last, doc.GetRecordItem(1));
  doc.DeleteLastRecord();
  EXPECT_EQ(first, doc.GetRecordItem(0));
  EXPECT_EQ(1u, doc.GetRecordCount());

  first->AddField(L"Name", L"a");
  first->SetHasTag(true);
  first->SetNewPage(true);
  first->SetPageTilte(true);
  // Copying from null returns null and changes nothing.
  EXPECT_EQ(nullptr, first->CopyFrom(nullptr));
  CTrptRecord* copy = doc.AddRecordItem();
  EXPECT_EQ(copy, copy->CopyFrom(first));
  EXPECT_TRUE(copy->HasTag());
  EXPECT_TRUE(copy->HasNewPage());
  // Record CopyFrom keeps the tag and new-page flags and the values, but not the page-title flag.
  EXPECT_FALSE(copy->IsPageTitle());
  EXPECT_EQ(L"a", copy->GetFieldOfStr(L"Name"));

  doc.AddRecordTag(L"t", L"n", 0);
  CTrptDocument other;
  other.AddFieldDef(CTrptDocumentBase::ftLong, L"Old");
  // Document CopyFrom replaces the target's definitions, so "Old" is gone and 3 remain. It copies
  // the records but not the record tags: doc's tag "t" is missing afterwards.
  other.CopyFrom(&doc);
  EXPECT_EQ(3, other.GetFieldCount());
  ASSERT_EQ(2u, other.GetRecordCount());
  EXPECT_EQ(L"a", other.GetRecordItem(1)->GetFieldOfStr(L"name"));
  EXPECT_FALSE(other.GetRecordItem(0)->IsPageTitle());
  std::vector<CString> types;
  other.GetTagTypeArr(types);
  EXPECT_TRUE(types.empty());
  doc.DeleteAllRecord();
  // The copy's values live in its own pool.
  EXPECT_EQ(L"a", other.GetRecordItem(1)->GetFieldOfStr(L"name"));

  // Each call advances the cursor. After two records the index is 2, and the third call finds no
  // more and returns null.
  CTrptRecord* out = nullptr;
  other.getNextRecord(&out);
  other.getNextRecord(&out);
  EXPECT_EQ(2u, other.getCurrentIndex());
  other.getNextRecord(&out);
  EXPECT_EQ(nullptr, out);
}

// At most one tag name is kept per type and record. A new name for the same type and record
// replaces the old one, so "s1" is no longer found.
TEST(TrptTags, LookupReplaceAndDelete) {
  CTrptDocument doc;
  doc.AddRecordTag(L"sum", L"s1", 4);
  doc.AddRecordTag(L"sum", L"s2", 9);
  doc.AddRecordTag(L"group", L"g1", 4);
  doc.AddRecordTag(L"sum", L"s1b", 4);  // replaces the record's name of that type
  CTrptDocumentBase::RECORDTAG tag;
  ASSERT_TRUE(doc.LookupRecordTag(4u, L"sum", tag));
  EXPECT_EQ(L"s1b", tag.name);
  ASSERT_TRUE(doc.LookupRecordTag(4u, tag));
  EXPECT_EQ(L"group", tag.type);  // map order
  unsigned int rec = 0;
  EXPECT_TRUE(doc.LookupRecordTag(L"sum", L"s2", rec));
  EXPECT_EQ(9u, rec);
  EXPECT_FALSE(doc.LookupRecordTag(L"sum", L"s1", rec));
  EXPECT_FALSE(doc.LookupRecordTag(5u, tag));
  std::vector<unsigned int> recs;
  doc.GetTagTypeRecArr(L"sum", recs);
  // Records are listed in ascending order for the type.
  EXPECT_EQ((std::vector<unsigned int>{4, 9}), recs);

  // An unknown type gives false, but a known type on a record without that tag throws.
  EXPECT_FALSE(doc.DeleteRecordTag(L"none", L"x", 4));
  try {
    doc.DeleteRecordTag(L"sum", L"x", 5);
    ADD_FAILURE() << "no throw";
  } catch (const tessel::Exception& e) {
    EXPECT_STREQ(L"删除标记失败", e.what());
  }
  // Deleting by type and record ignores the name given.
  EXPECT_TRUE(doc.DeleteRecordTag(L"sum", L"any name", 9));
  // Deleting by type and name without a record fails here because s2 was already removed with
  // record 9.
  EXPECT_FALSE(doc.DeleteRecordTag(L"sum", L"s2"));
  EXPECT_TRUE(doc.DeleteRecordTag(L"sum", L"s1b"));
  EXPECT_TRUE(doc.DeleteRecordTag(4u));  // the group tag
  EXPECT_FALSE(doc.DeleteRecordTag(4u));
  std::vector<CString> types;
  doc.GetTagTypeArr(types);
  // Once its last tag is deleted, a type no longer appears in the type list.
  EXPECT_TRUE(types.empty());
  doc.AddRecordTag(L"a", L"b", 1);
  doc.DeleteAllRecordTag();
  EXPECT_FALSE(doc.LookupRecordTag(1u, tag));
}

// Replaces the 32-bit item at a byte offset.
std::string Patch(std::string bytes, size_t offset, uint32_t v) {
  // Writes v in little-endian order over the four bytes at offset, for example 0x102 as 02 01 00
  // 00.
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(v >> (8 * i));
  return bytes;
}

// Saves the text the same way the document does, finds those bytes in the file and returns the
// offset just past them. That offset is where the count or version that follows the text starts. A
// missing text is reported as a test failure.
size_t Find(const std::string& bytes, const wchar_t* text) {
  CMemoryDataWriteStream s;
  s.WriteString(text);
  size_t at = bytes.find(Bytes(s));
  EXPECT_NE(std::string::npos, at);
  return at + Bytes(s).size();  // the item after the text
}

// Both the document load and a full walk with the reader must throw, with the given message when
// there is one. A null message checks only that an exception occurs.
void ExpectRefused(const std::string& bytes, const wchar_t* message) {
  for (bool random : {true, false}) {
    SCOPED_TRACE(random ? "random stream" : "plain stream");
    CTrptDocument doc;
    AddFields(doc);
    // The document starts with definitions, a record and a tag, so the checks below show that a
    // failed load clears all three.
    doc.AddRecordItem();
    doc.AddRecordTag(L"t", L"n", 0);
    std::unique_ptr<IDataReadStream> s = MakeStream(bytes, random);
    try {
      doc.LoadFromStream(s.get());
      ADD_FAILURE() << "document loaded";
    } catch (const tessel::Exception& e) {
      if (message) EXPECT_STREQ(message, e.what());
    }
    EXPECT_EQ(0, doc.GetFieldCount());
    EXPECT_EQ(0u, doc.GetRecordCount());
    std::vector<CString> types;
    doc.GetTagTypeArr(types);
    EXPECT_TRUE(types.empty());

    CTrptDocumentReader reader;
    try {
      reader.openTrptStream(MakeStream(bytes, random));
      CTrptRecord* r = nullptr;
      do reader.getNextRecord(&r);
      while (r);
      ADD_FAILURE() << "reader read to the end";
    } catch (const tessel::Exception& e) {
      if (message) EXPECT_STREQ(message, e.what());
    }
  }
}

TEST(TrptDamage, RefusedWithAClearError) {
  CTrptDocument doc;
  Fill(doc, false);
  const std::string good = Saved(doc);
  // Each offset points at the item right after the section header: the version, or a section's
  // count.
  const size_t version = Find(good, L"<VELTO REPORTDATA>");
  const size_t fields = Find(good, L"<FIELD DEFINES>");
  const size_t tags = Find(good, L"<RECORD TAGS>");
  const size_t records = Find(good, L"<DATA RECORDS>");
  // records itself points at the record count, so 4 more bytes reach record 0's flag and 8 more
  // its first field index.
  const size_t firstIndex = records + 4 + 8;  // after new-page flag and value count
  struct Case {
    const char* what;
    std::string bytes;
    const wchar_t* message;
  } cases[] = {
      {"version 2", Patch(good, version, 2), L"数据文件版本不匹配，请重新生成报表。"},
      {"field index past the definitions", Patch(good, firstIndex, 3),
       L"报表数据文件已损坏：字段序号超出字段定义"},
      {"negative field index", Patch(good, firstIndex, 0xFFFFFFFFu), nullptr},
      {"field index whose low bits are valid", Patch(good, firstIndex, 0x102), nullptr},
      {"field type", Patch(good, fields + 4, 7), L"报表数据文件已损坏：字段类型无效"},
      {"huge definition count", Patch(good, fields, 0x7FFFFFFF), nullptr},
      {"huge tag count", Patch(good, tags, 0xFFFFFFFFu), nullptr},
      {"huge record count", Patch(good, records, 0xFFFFFFF0u), nullptr},
      {"huge value count", Patch(good, records + 8, 0x40000000), nullptr},
      {"empty", std::string(), L"报表数据文件不完整：数据提前结束"},
  };
  // Field index 0x102 has a valid low byte (2) but must still be refused. Field type 7 is past the
  // three known types. The huge counts must fail with either stream kind instead of being acted
  // on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectRefused(c.bytes, c.message);
  }
}

// Every proper prefix of a good file, including the empty one, must throw and leave no records
// behind.
TEST(TrptDamage, EveryTruncationFails) {
  CTrptDocument doc;
  Fill(doc, false);
  const std::string good = Saved(doc);
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    for (bool random : {true, false}) {
      CTrptDocument back;
      std::unique_ptr<IDataReadStream> s = MakeStream(good.substr(0, n), random);
      EXPECT_THROW(back.LoadFromStream(s.get()), tessel::Exception);
      EXPECT_EQ(0u, back.GetRecordCount());
    }
  }
}

// The reader reuses a single record object, emptying it before each record, while its pool
// collects every distinct value seen. Qty takes 5 values (i % 5) and Name takes 2, so the pool
// holds 7. Records with i divisible by 3 carry only Qty.
TEST(TrptReader, HoldsOneRecordAndThePool) {
  CTrptDocument doc;
  AddFields(doc);
  for (int i = 0; i < 2000; ++i) {
    CTrptRecord* r = doc.AddRecordItem(i % 7 == 0, false);
    r->AddField(L"Qty", static_cast<long>(i % 5));
    if (i % 3) r->AddField(L"Name", i % 2 ? L"odd" : L"even");
  }
  std::string bytes = Saved(doc);
  CTrptDocumentReader reader;
  reader.openTrptStream(MakeStream(bytes, false));
  CTrptRecord* r = nullptr;
  for (unsigned i = 0; i < 2000; ++i) {
    reader.getNextRecord(&r);
    ASSERT_NE(nullptr, r);
    ASSERT_EQ(i % 3 ? 2 : 1, r->GetFieldCount());  // the record is emptied each time
    ASSERT_EQ(i % 7 == 0, r->HasNewPage());
    ASSERT_EQ(static_cast<long>(i % 5), r->GetFieldOfLng(L"Qty"));
  }
  EXPECT_EQ(7u, reader.GetShareControl().GetValueCount());  // 5 numbers, 2 texts
  reader.getNextRecord(&r);
  EXPECT_EQ(nullptr, r);

  // Closing empties the pool and the count. Reading after the close returns null.
  reader.closeTrptFile();
  EXPECT_EQ(0u, reader.GetShareControl().GetValueCount());
  EXPECT_EQ(0u, reader.GetRecordCount());
  reader.getNextRecord(&r);
  EXPECT_EQ(nullptr, r);

  try {
    reader.openTrptStream(nullptr);
    ADD_FAILURE() << "no throw";
  } catch (const tessel::Exception& e) {
    EXPECT_STREQ(L"stream：空指针", e.what());
  }
}

// Covers the file entry points: they write and read the same bytes as the stream forms, and every
// open failure throws with a non-empty message.
TEST(TrptFile, SaveLoadAndOpenFailures) {
  tessel_test::TempDir dir;
  CTrptDocument doc;
  Fill(doc, true);
  const std::wstring path = dir.file(L"报表.trpt");
  doc.SaveToFile(path.c_str());
  EXPECT_EQ(ExpectedLayout(true), tessel_test::ReadFileBytes(path));
  // A second save must produce the same bytes, so an existing file is overwritten.
  doc.SaveToFile(path.c_str());  // truncates, not appends
  EXPECT_EQ(ExpectedLayout(true), tessel_test::ReadFileBytes(path));

  CTrptDocument back;
  back.LoadFromFile(path.c_str());
  ExpectSameRecords(doc, back, true);

  CTrptDocumentReader reader;
  reader.openTrptFile(path.c_str());
  CTrptRecord* r = nullptr;
  reader.getNextRecord(&r);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(L"表头", r->GetFieldOfStr(L"Name"));
  // Opening again rewinds the reader, so the index returns to 0.
  reader.openTrptFile(path.c_str());  // reopening starts again
  EXPECT_EQ(0u, reader.getCurrentIndex());

  const std::wstring missing = dir.file(L"none.trpt");
  for (int which = 0; which < 3; ++which) {
    try {
      if (which == 0) back.LoadFromFile(missing.c_str());
      if (which == 1) reader.openTrptFile(missing.c_str());
      // The save fails because the folder does not exist.
      if (which == 2) doc.SaveToFile(dir.file(L"no_dir/x.trpt").c_str());
      ADD_FAILURE() << which;
    } catch (const tessel::Exception& e) {
      EXPECT_GT(std::wcslen(e.what()), 0u) << which;
    }
  }
}

}  // namespace
