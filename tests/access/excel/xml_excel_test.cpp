// The SpreadsheetML workbook model: sheet names, rows/columns/cells on
// demand, merges, data text, named ranges, properties, validations, styles,
// page setup and the font record, written through the XML model and read
// back, also in the forms other programs write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tessel/tessel.h"

using namespace tessel;
using namespace tessel::access;
using tessel_test::TempDir;

namespace {

// The workbook as an XML tree (what SaveXmlExcel writes to the file).
struct Saved {
  // Element pointers taken from a Saved object point into this tree, so they are only usable while
  // the Saved object is alive.
  CXmlDocument doc;
  CXmlElement* workbook = nullptr;
  // Writes the workbook under the document root, then keeps its Workbook child; workbook is null
  // if no such child was written, which is why tests check it before use.
  explicit Saved(CXmlExcel& x) {
    x.SaveXmlExcelStorage(doc.GetElementRoot());
    workbook = doc.GetElementRoot()->GetChildElementAt(L"Workbook");
  }
  // Serialises the whole document, processing instructions included, so tests can compare the
  // exact leading text as well as escaped characters.
  std::wstring Text() {
    CString s;
    doc.GetXmlString(s);
    return s;
  }
};

// A child by a path of names ("Worksheet/Table/Row"), the n-th of the last.
CXmlElement* At(CXmlElement* e, const std::vector<const wchar_t*>& path, int nth = 0) {
  // Every name except the last takes the first child of that name; only the last step honours nth.
  // The loop stops once e is null, so a missing step yields null instead of a crash. Example:
  // At(wb, {"Worksheet","Table","Row"}, 1) is the second Row of the first Table of the first
  // Worksheet.
  for (size_t i = 0; e && i < path.size(); ++i) {
    if (i + 1 < path.size()) {
      e = e->GetChildElementAt(path[i]);
      continue;
    }
    // seen++ == nth compares before incrementing, so nth 0 picks the first matching child and nth
    // 2 the third.
    int seen = 0;
    CXmlElement* hit = nullptr;
    for (int k = 0; k < e->GetChildElementCount(); ++k) {
      CXmlElement* c = e->GetChildElements()->GetAt(k);
      if (std::wstring(c->GetElementName()) == path[i] && seen++ == nth) {
        hit = c;
        break;
      }
    }
    // With fewer than nth+1 matches, hit stays null and the whole lookup returns null.
    e = hit;
  }
  return e;
}

// Counts only direct children whose name matches exactly; a null element counts as 0.
int CountNamed(CXmlElement* e, const wchar_t* name) {
  int n = 0;
  for (int k = 0; e && k < e->GetChildElementCount(); ++k)
    if (std::wstring(e->GetChildElements()->GetAt(k)->GetElementName()) == name) ++n;
  return n;
}

// The two fallbacks are kept apart so a failure message shows whether the attribute or the whole
// element was missing.
std::wstring AttrOf(CXmlElement* e, const wchar_t* name) {
  return e ? e->GetAttrValue(name, L"<none>") : L"<no element>";
}

// Round trip through a file.
void Reload(CXmlExcel& from, CXmlExcel& to) {
  // An ASSERT inside a void helper only returns from the helper; the calling test keeps running
  // after a failed save or load.
  TempDir dir;
  std::wstring path = dir.file(L"book.xml");
  ASSERT_TRUE(from.SaveXmlExcel(path));
  ASSERT_TRUE(to.LoadXmlExcel(path));
}

// Loads SpreadsheetML text as another program would have written it.
bool LoadForeign(CXmlExcel& x, const std::string& utf8) {
  // The helper returns bool, and gtest's ASSERT needs a void function, so the write is checked
  // with EXPECT_TRUE.
  TempDir dir;
  std::wstring path = dir.file(L"foreign.xml");
  EXPECT_TRUE(tessel_test::WriteFileBytes(path, utf8));
  return x.LoadXmlExcel(path);
}

}  // namespace

// The cases show the rules of FomateWorkSheetName. A replacement of 0 drops each disallowed
// character, while a non-zero one stands in for it. A name left empty becomes Sheet1. The result
// is cut to 31 characters, so the 40-digit name keeps its first 31. Brackets count as disallowed
// too.
TEST(XmlExcel, SheetNames) {
  struct Case {
    const wchar_t* name;
    wchar_t replacement;
    const wchar_t* expected;
  } cases[] = {
      {L"a/b:c", 0, L"abc"},
      {L"a/b:c", L'_', L"a_b_c"},
      {L"", 0, L"Sheet1"},
      {L"?*[]\\", 0, L"Sheet1"},
      {L"0123456789012345678901234567890123456789", 0, L"0123456789012345678901234567890"},
      {L"成本表[1]", L'-', L"成本表-1-"},
  };
  // The raw name is streamed into each failure message so a failing case can be identified.
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, CXmlWorkSheets::FomateWorkSheetName(c.name, c.replacement)) << c.name;

  CXmlExcel x;
  CXmlWorkSheets* sheets = x.GetXmlWorkSheets();
  // Creating a sheet with a name that already exists returns that same sheet. Names that would
  // need cleaning, empty names and names over 31 characters are refused: 32 x's fail while 31
  // succeed.
  CXmlWorkSheet* s = sheets->CreateXmlWorkSheet(L"S");
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(s, sheets->CreateXmlWorkSheet(L"S"));
  EXPECT_EQ(nullptr, sheets->CreateXmlWorkSheet(L"a*b"));
  EXPECT_EQ(nullptr, sheets->CreateXmlWorkSheet(L""));
  EXPECT_EQ(nullptr, sheets->CreateXmlWorkSheet(std::wstring(32, L'x')));
  EXPECT_NE(nullptr, sheets->CreateXmlWorkSheet(std::wstring(31, L'x')));
  // Lookup is case-sensitive, so "s" is not found although "S" exists.
  EXPECT_EQ(-1, sheets->GetXmlWorkSheetIndex(L"s"));  // exact comparison

  // The active index follows removals; it is not checked when set.
  sheets->CreateXmlWorkSheet(L"T");
  // The sheets are now S, the 31 x's and T, so index 2 is T. Removing index 0 shifts T to index 1,
  // and the active index moves with it. Removing index 1 then deletes T itself, so no sheet is
  // active. An index past the end is accepted by the setter but reads back as null.
  sheets->SetActiveXmlWorkSheet(2);
  EXPECT_TRUE(sheets->RemoveXmlWorkSheet(0));
  EXPECT_STREQ(L"T", sheets->GetActiveXmlWorkSheet()->GetName().c_str());
  EXPECT_TRUE(sheets->RemoveXmlWorkSheet(1));
  EXPECT_EQ(nullptr, sheets->GetActiveXmlWorkSheet());
  sheets->SetActiveXmlWorkSheet(7);
  EXPECT_EQ(nullptr, sheets->GetActiveXmlWorkSheet());
  EXPECT_FALSE(sheets->RemoveXmlWorkSheet(5));
}

// find() == 0 requires the saved text to start with the declaration, the application instruction
// and the Workbook start tag with its five namespaces, each followed by CRLF.
TEST(XmlExcel, NewWorkbookDocument) {
  CXmlExcel x;
  x.GetXmlWorkSheets()->CreateXmlWorkSheet(L"S");
  Saved saved(x);
  std::wstring text = saved.Text();
  EXPECT_EQ(0u, text.find(L"<?xml version=\"1.0\"?>\r\n<?mso-application progid=\"Excel.Sheet\"?>\r\n"
                          L"<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\" "
                          L"xmlns:o=\"urn:schemas-microsoft-com:office:office\" "
                          L"xmlns:x=\"urn:schemas-microsoft-com:office:excel\" "
                          L"xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\" "
                          L"xmlns:html=\"http://www.w3.org/TR/REC-html40\">\r\n"))
      << text;
  CXmlElement* wb = saved.workbook;
  ASSERT_NE(nullptr, wb);
  // These six children are written in this fixed order even when a fresh workbook has no
  // properties or names.
  const wchar_t* order[] = {L"DocumentProperties", L"CustomDocumentProperties", L"ExcelWorkbook", L"Names",
                            L"Styles", L"Worksheet"};
  ASSERT_EQ(6, wb->GetChildElementCount());
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(order[i], wb->GetChildElements()->GetAt(i)->GetElementName());
  EXPECT_EQ(L"8700", std::wstring(At(wb, {L"ExcelWorkbook", L"WindowHeight"})->GetElementText()));

  // The one default style.
  ASSERT_EQ(1, CountNamed(At(wb, {L"Styles"}), L"Style"));
  // A fresh workbook has only the Default style. Its font carries no ss:Bold attribute, and no
  // NumberFormat element is written while no format is set.
  CXmlElement* style = At(wb, {L"Styles", L"Style"});
  EXPECT_EQ(L"Default", AttrOf(style, L"ss:ID"));
  EXPECT_EQ(L"Automatic", AttrOf(At(style, {L"Alignment"}), L"ss:Horizontal"));
  EXPECT_EQ(L"Automatic", AttrOf(At(style, {L"Alignment"}), L"ss:Vertical"));
  CXmlElement* font = At(style, {L"Font"});
  EXPECT_EQ(L"宋体", AttrOf(font, L"ss:FontName"));
  EXPECT_EQ(L"134", AttrOf(font, L"x:CharSet"));
  EXPECT_EQ(L"8", AttrOf(font, L"ss:Size"));
  EXPECT_EQ(L"<none>", AttrOf(font, L"ss:Bold"));
  EXPECT_EQ(nullptr, At(style, {L"NumberFormat"}));

  // The sheet's table and default page setup.
  CXmlElement* sheet = At(wb, {L"Worksheet"});
  // A sheet gets its own Names element only when it has print titles; the named-range test checks
  // the case where it does.
  EXPECT_EQ(L"S", AttrOf(sheet, L"ss:Name"));
  EXPECT_EQ(nullptr, At(sheet, {L"Names"}));
  CXmlElement* table = At(sheet, {L"Table"});
  // A fresh sheet reports 5 expanded rows and columns. The same default shows up after reload in
  // ColumnsAndRowsWriteOnlyWhatDiffers, where only 3 rows were added.
  const wchar_t* attrs[][2] = {{L"ss:ExpandedColumnCount", L"5"}, {L"ss:ExpandedRowCount", L"5"},
                               {L"x:FullColumns", L"1"},          {L"x:FullRows", L"1"},
                               {L"ss:DefaultColumnWidth", L"54"}, {L"ss:DefaultRowHeight", L"15"}};
  for (auto& a : attrs) EXPECT_EQ(a[1], AttrOf(table, a[0])) << a[0];
  CXmlElement* options = At(sheet, {L"WorksheetOptions"});
  EXPECT_EQ(L"urn:schemas-microsoft-com:office:excel", AttrOf(options, L"xmlns"));
  // Default options write exactly two children: an empty PageSetup and a Print holding only
  // PaperSizeIndex.
  ASSERT_EQ(2, options->GetChildElementCount());
  EXPECT_EQ(0, At(options, {L"PageSetup"})->GetChildElementCount());
  ASSERT_EQ(1, At(options, {L"Print"})->GetChildElementCount());
  EXPECT_STREQ(L"9", At(options, {L"Print", L"PaperSizeIndex"})->GetElementText());
}

// Indices are 1-based, so row 0 is refused. GetCell returns null past the default column count of
// 5 and does not grow the grid.
TEST(XmlExcel, RowsColumnsAndCellsOnDemand) {
  CXmlExcel x;
  CXmlWorkSheet* s = x.GetXmlWorkSheets()->CreateXmlWorkSheet(L"S");
  EXPECT_EQ(nullptr, s->AddRow(0));
  EXPECT_EQ(nullptr, s->GetCell(1, 6));  // beyond the column count
  EXPECT_EQ(nullptr, s->GetCell(0, 1));
  // AddRow(7) raises the row count to 7 and also creates rows 1 to 6, which is why GetRow(3)
  // exists. AddCell(6) is still refused because only 5 columns exist.
  CXmlRow* r7 = s->AddRow(7);
  ASSERT_NE(nullptr, r7);
  EXPECT_EQ(7, s->GetRowCount());
  EXPECT_EQ(7, r7->GetRowIndex());
  EXPECT_EQ(3, s->GetRow(3)->GetRowIndex());
  EXPECT_EQ(nullptr, r7->AddCell(6));
  s->SetColumnCount(8);
  // Once there are 8 columns, GetCell(7, 8) fills row 7 with all 8 cells, not just the one asked
  // for. A cell past the column count is still null.
  CXmlCell* c = s->GetCell(7, 8);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(8, c->GetCellColumnID());
  EXPECT_EQ(7, c->GetCellRowID());
  EXPECT_EQ(8, r7->GetCellCount());
  EXPECT_NE(nullptr, r7->GetCell(2));
  EXPECT_EQ(nullptr, r7->GetCell(9));
  // AddColumn(4) creates column objects 1 to 4, so the array count is 4, each with the default
  // width of 54 also written as DefaultColumnWidth.
  EXPECT_EQ(4, s->AddColumn(4)->GetColumnIndex());
  EXPECT_EQ(4, s->GetColumnArrayCount());
  EXPECT_EQ(54.0, s->GetColumn(2)->GetColumnWidth());

  // Shrinking drops what lies beyond.
  ASSERT_NE(nullptr, s->GetCell(3, 6));
  // SetRowCount(4) drops rows 5 to 7. SetColumnCount(2) trims the column array and every row's
  // cells, so row 3 goes from 6 cells to 2. A negative count clamps to 0.
  s->SetRowCount(4);
  EXPECT_EQ(4, s->GetRowArrayCount());
  s->SetColumnCount(2);
  EXPECT_EQ(2, s->GetColumnArrayCount());
  EXPECT_EQ(2, s->GetRow(3)->GetCellCount());
  s->SetRowCount(-3);
  EXPECT_EQ(0, s->GetRowCount());
}

TEST(XmlExcel, MergedCellsWrittenAndReadBack) {
  CXmlExcel x;
  CXmlWorkSheet* s = x.GetXmlWorkSheets()->CreateXmlWorkSheet(L"S");
  // The last two arguments count the extra rows and columns beyond the head. The head becomes the
  // master, and every other cell in the block is covered and points back to the head.
  ASSERT_TRUE(s->UniteCell(2, 2, 1, 2));  // rows 2-3, columns 2-4
  CXmlCell* head = s->GetCell(2, 2);
  EXPECT_EQ(UNITECELL_MASTER, head->GetUniteType());
  EXPECT_EQ(UNITECELL_COVERED, s->GetCell(3, 4)->GetUniteType());
  EXPECT_EQ(head, s->GetCell(3, 4)->GetUniteCell());

  // Refused: overlaps, covered top-left, out of the grid, negative sizes.
  EXPECT_FALSE(s->UniteCell(3, 1, 0, 1));
  EXPECT_FALSE(s->UniteCell(2, 3, 0, 0));
  EXPECT_FALSE(s->UniteCell(4, 4, 2, 0));
  EXPECT_FALSE(s->UniteCell(1, 1, -1, 0));
  EXPECT_FALSE(s->UnUniteCell(3, 3));
  EXPECT_FALSE(s->UnUniteCell(1, 1));

  // In the written form, the first Row element is row 1, so entries 1 and 2 are rows 2 and 3.
  // Covered cells are not written. The head carries its own index plus MergeAcross and MergeDown.
  Saved saved(x);
  CXmlElement* row2 = At(saved.workbook, {L"Worksheet", L"Table", L"Row"}, 1);
  CXmlElement* row3 = At(saved.workbook, {L"Worksheet", L"Table", L"Row"}, 2);
  EXPECT_EQ(L"2", AttrOf(row2, L"ss:Index"));
  ASSERT_EQ(2, CountNamed(row2, L"Cell"));  // column 1 and the head
  CXmlElement* cell = At(row2, {L"Cell"}, 1);
  EXPECT_EQ(L"2", AttrOf(cell, L"ss:Index"));
  EXPECT_EQ(L"2", AttrOf(cell, L"ss:MergeAcross"));
  EXPECT_EQ(L"1", AttrOf(cell, L"ss:MergeDown"));
  ASSERT_EQ(1, CountNamed(row3, L"Cell"));
  EXPECT_EQ(L"1", AttrOf(At(row3, {L"Cell"}), L"ss:Index"));

  // After reload, the merge comes back from the attributes alone. Five cells point to the head:
  // the six cells of the block minus the head, whose own unite cell is not itself.
  CXmlExcel back;
  Reload(x, back);
  CXmlWorkSheet* b = back.GetXmlWorkSheets()->GetXmlWorkSheet(0);
  ASSERT_NE(nullptr, b);
  CXmlCell* bh = b->GetCell(2, 2);
  EXPECT_EQ(2, bh->GetUnitedColumnCount());
  EXPECT_EQ(1, bh->GetUnitedRowCount());
  int covered = 0;
  for (int r = 2; r <= 3; ++r)
    for (int c = 2; c <= 4; ++c)
      if (b->GetCell(r, c)->GetUniteCell() == bh) ++covered;
  EXPECT_EQ(5, covered);

  // Merging the same head again replaces the area; unmerging clears it.
  ASSERT_TRUE(s->UniteCell(2, 2, 0, 1));
  EXPECT_EQ(UNITECELL_NONE, s->GetCell(3, 2)->GetUniteType());
  EXPECT_EQ(UNITECELL_NONE, s->GetCell(2, 4)->GetUniteType());
  EXPECT_EQ(head, s->GetCell(2, 3)->GetUniteCell());
  ASSERT_TRUE(s->UnUniteCell(2, 2));
  EXPECT_EQ(UNITECELL_NONE, s->GetCell(2, 3)->GetUniteType());
  EXPECT_EQ(UNITECELL_NONE, head->GetUniteType());
}

TEST(XmlExcel, RemovingRowsAndColumnsKeepsMergesSound) {
  CXmlExcel x;
  CXmlWorkSheet* s = x.GetXmlWorkSheets()->CreateXmlWorkSheet(L"S");
  // The merge covers rows 1 to 3. Removing row 2 cuts its row span from 2 to 1. Rows below move up
  // and are renumbered, so "below" moves from row 4 to row 3 and reports row ID 3. The row count
  // drops from 5 to 4.
  ASSERT_TRUE(s->UniteCell(1, 1, 2, 1));  // rows 1-3, columns 1-2
  s->GetCell(4, 1)->SetCellData(DATATYPE_STRING, L"below");
  ASSERT_TRUE(s->RemoveRow(2));
  EXPECT_EQ(4, s->GetRowCount());
  EXPECT_EQ(1, s->GetCell(1, 1)->GetUnitedRowCount());
  EXPECT_EQ(L"below", s->GetCell(3, 1)->GetCellData());
  EXPECT_EQ(3, s->GetCell(3, 1)->GetCellRowID());
  // Removing the merge's second column leaves no extra columns, but the head stays a master.
  ASSERT_TRUE(s->RemoveColumn(2));
  EXPECT_EQ(0, s->GetCell(1, 1)->GetUnitedColumnCount());
  EXPECT_EQ(4, s->GetColumnCount());
  // Removing the head's row frees the cells it covered.
  ASSERT_TRUE(s->RemoveRow(1));
  EXPECT_EQ(UNITECELL_NONE, s->GetCell(1, 1)->GetUniteType());
  // Out-of-range removals fail: row 40 with 3 rows, and column 9 with 4 columns.
  EXPECT_FALSE(s->RemoveRow(40));
  EXPECT_FALSE(s->RemoveColumn(9));
  // This area covers rows 1 and 2 and columns 2 and 3. Cutting the grid to 2 columns removes
  // column 3, so the across count drops to 0 while the down count of 1 stays.
  ASSERT_TRUE(s->UniteCell(1, 2, 1, 1));
  s->SetColumnCount(2);
  EXPECT_EQ(0, s->GetCell(1, 2)->GetUnitedColumnCount());
  EXPECT_EQ(1, s->GetCell(1, 2)->GetUnitedRowCount());
  Saved saved(x);  // nothing dangles while writing
  EXPECT_NE(nullptr, saved.workbook);
}

TEST(XmlExcel, CellDataTextsAndTypes) {
  CXmlExcel x;
  CXmlWorkSheet* s = x.GetXmlWorkSheets()->CreateXmlWorkSheet(L"S");
  // The CRLF inside this text is saved as a bare LF in the element text and appears as &#x0A; in
  // the serialised file. After reload it reads as CRLF again.
  s->GetCell(1, 1)->SetCellData(DATATYPE_STRING, L"第一行\r\n第二行");
  s->GetCell(1, 2)->SetCellData(DATATYPE_NUMBER, L"12.5");
  s->GetCell(1, 3)->SetCellData(DATATYPE_DATETIME, L"2024-02-29T00:00:00.000");
  s->GetCell(1, 4)->SetCellData(DATATYPE_BOOLEAN, L"1");
  // This cell gets only a style and a formula. It is saved without a Data element and reads back
  // as an empty string.
  s->GetCell(1, 5)->SetStyleID(L"TableCell");
  s->GetCell(1, 5)->SetCellFormula(L"=RC[-3]*2");
  s->GetCell(2, 1)->SetCellData(DATATYPE_ERROR, L"#N/A");

  Saved saved(x);
  CXmlElement* row = At(saved.workbook, {L"Worksheet", L"Table", L"Row"});
  EXPECT_STREQ(L"第一行\n第二行", At(row, {L"Cell", L"Data"})->GetElementText());
  // The Number type is carried by the Data element's ss:Type attribute.
  EXPECT_EQ(L"Number", AttrOf(At(row, {L"Cell"}, 1)->GetChildElementAt(L"Data"), L"ss:Type"));
  CXmlElement* c5 = At(row, {L"Cell"}, 4);
  EXPECT_EQ(nullptr, c5->GetChildElementAt(L"Data"));  // empty text: no Data
  EXPECT_EQ(L"TableCell", AttrOf(c5, L"ss:StyleID"));
  EXPECT_EQ(L"=RC[-3]*2", AttrOf(c5, L"ss:Formula"));
  EXPECT_NE(std::wstring::npos, saved.Text().find(L"第一行&#x0A;第二行"));

  CXmlExcel back;
  Reload(x, back);
  CXmlWorkSheet* b = back.GetXmlWorkSheets()->GetXmlWorkSheet(0);
  struct Case {
    int column;
    DATATYPE type;
    const wchar_t* text;
  } cases[] = {{1, DATATYPE_STRING, L"第一行\r\n第二行"},
               {2, DATATYPE_NUMBER, L"12.5"},
               {3, DATATYPE_DATETIME, L"2024-02-29T00:00:00.000"},
               {4, DATATYPE_BOOLEAN, L"1"},
               {5, DATATYPE_STRING, L""}};
  for (const Case& c : cases) {
    // The type comes back from ss:Type for each data kind, and the text comes back unchanged.
    EXPECT_EQ(c.type, b->GetCell(1, c.column)->GetCellTextType()) << c.column;
    EXPECT_EQ(c.text, b->GetCell(1, c.column)->GetCellData()) << c.column;
  }
  EXPECT_EQ(L"=RC[-3]*2", b->GetCell(1, 5)->GetCellFormula());
  EXPECT_EQ(DATATYPE_ERROR, b->GetCell(2, 1)->GetCellTextType());

  // With one pair, every occurrence is replaced. With lists, the pairs apply in order and later
  // pairs see the output of earlier ones: "<and>" becomes "&amp;", which then becomes "&". Lists
  // of unequal length (one search text, no replacements) leave the text untouched.
  EXPECT_EQ(L"a-b-c", CData::ReplaceUnIdentify(L"a<>b<>c", L"<>", L"-"));
  typedef std::vector<CString> Texts;
  EXPECT_EQ(L"x&y", CData::ReplaceUnIdentify(L"x<and>y", Texts{L"<and>", L"&amp;"}, Texts{L"&amp;", L"&"}));
  EXPECT_EQ(L"keep", CData::ReplaceUnIdentify(L"keep", Texts{L"k"}, Texts{}));
}

TEST(XmlExcel, NamedRangesPropertiesValidationsAndPrintTitles) {
  CXmlExcel x;
  CXmlWorkSheet* s = x.GetXmlWorkSheets()->CreateXmlWorkSheet(L"S");
  // A begin position alone gives a single cell (R2C3), begin plus end gives an area, and row 0 at
  // both ends gives whole columns (C2:C3). Adding a name that exists returns the existing range.
  CXmlNamedRange* one = x.AddNamedRange(L"One");
  one->SetSheetName(L"S");
  one->SetBeginPosition(2, 3);
  CXmlNamedRange* area = x.AddNamedRange(L"Area");
  area->SetSheetName(L"S");
  area->SetBeginPosition(2, 3);
  area->SetEndPosition(5, 4);
  EXPECT_EQ(one, x.AddNamedRange(L"One"));
  x.AddNamedRange(L"");  // not written
  CXmlNamedRange* cols = x.AddNamedRange(L"Cols");
  cols->SetSheetName(L"S");
  cols->SetBeginPosition(0, 2);
  cols->SetEndPosition(0, 3);
  // Print titles are written as a sheet-level NamedRange called Print_Titles rather than among the
  // workbook names.
  s->SetPrintTitles(L"=S!R1:R2");

  x.SetPropertyValue(L"Author", L"张三");
  // A second value for the same property replaces the first; only the later one is written.
  x.SetPropertyValue(L"Author", L"李四");
  x.SetPropertyValue(L"", L"ignored");
  // Custom property types are written as dt:dt values: NUMBER as float, BOOLEAN as boolean,
  // DATETIME as dateTime.tz, and ERROR as string. ERROR therefore reads back as STRING.
  x.SetCustomPropertyValue(L"Total", L"12.5", DATATYPE_NUMBER);
  x.SetCustomPropertyValue(L"Checked", L"1", DATATYPE_BOOLEAN);
  x.SetCustomPropertyValue(L"When", L"2024-01-01T00:00:00Z", DATATYPE_DATETIME);
  x.SetCustomPropertyValue(L"Note", L"text", DATATYPE_ERROR);

  CXmlDataValidation* list = s->AddDataValidation(DATAVALIDATION_LIST);
  // A new validation starts at row 0. Only the parts that were set are written: the list has a
  // Value and no Min, while the whole-number rule has Max and no Value.
  EXPECT_EQ(0, list->GetBeginPosition().row);
  list->SetBeginPosition(2, 1);
  list->SetEndPosition(9, 1);
  list->SetValue(L"\"甲,乙\"");
  CXmlDataValidation* whole = s->AddDataValidation(DATAVALIDATION_WHOLE);
  whole->SetBeginPosition(1, 2);
  whole->SetMin(L"1");
  whole->SetMax(L"10");

  Saved saved(x);
  CXmlElement* wb = saved.workbook;
  // The dt namespace attribute appears here because custom properties exist. A plain workbook with
  // none omits it, as checked at the end of this test.
  EXPECT_EQ(L"uuid:C2F41010-65B3-11d1-A29F-00AA00C14882", AttrOf(wb, L"xmlns:dt"));
  CXmlElement* names = At(wb, {L"Names"});
  // Four names were added, but "One" was returned again and the empty name is skipped, so 3
  // NamedRange elements are written.
  ASSERT_EQ(3, CountNamed(names, L"NamedRange"));
  const wchar_t* refers[] = {L"=S!R2C3", L"=S!R2C3:R5C4", L"=S!C2:C3"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(refers[i], AttrOf(At(names, {L"NamedRange"}, i), L"ss:RefersTo"));
  EXPECT_EQ(L"=S!R1:R2", AttrOf(At(wb, {L"Worksheet", L"Names", L"NamedRange"}), L"ss:RefersTo"));
  EXPECT_EQ(L"Print_Titles", AttrOf(At(wb, {L"Worksheet", L"Names", L"NamedRange"}), L"ss:Name"));
  EXPECT_STREQ(L"李四", At(wb, {L"DocumentProperties", L"Author"})->GetElementText());
  const wchar_t* types[][2] = {{L"Total", L"float"}, {L"Checked", L"boolean"},
                               {L"When", L"dateTime.tz"}, {L"Note", L"string"}};
  for (auto& t : types) EXPECT_EQ(t[1], AttrOf(At(wb, {L"CustomDocumentProperties", t[0]}), L"dt:dt"));
  CXmlElement* v0 = At(wb, {L"Worksheet", L"DataValidation"}, 0);
  EXPECT_STREQ(L"R2C1:R9C1", At(v0, {L"Range"})->GetElementText());
  EXPECT_STREQ(L"List", At(v0, {L"Type"})->GetElementText());
  EXPECT_EQ(nullptr, At(v0, {L"Min"}));
  CXmlElement* v1 = At(wb, {L"Worksheet", L"DataValidation"}, 1);
  EXPECT_STREQ(L"R1C2", At(v1, {L"Range"})->GetElementText());
  EXPECT_STREQ(L"10", At(v1, {L"Max"})->GetElementText());
  EXPECT_EQ(nullptr, At(v1, {L"Value"}));

  CXmlExcel back;
  Reload(x, back);
  ASSERT_EQ(3, back.GetNamedRangeCount());
  CXmlNamedRange* b = back.GetNamedRange(L"Area");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(L"S", b->GetSheetName());
  EXPECT_EQ(5, b->GetEndPosition().row);
  EXPECT_EQ(4, b->GetEndPosition().column);
  // A single-cell range reads back with end row 0, the same as before it was saved.
  EXPECT_EQ(0, back.GetNamedRange(L"One")->GetEndPosition().row);
  EXPECT_EQ(L"=S!C2:C3", back.GetNamedRange(L"Cols")->GetRefersTo());
  EXPECT_EQ(L"李四", back.GetPropertyValue(L"Author"));
  EXPECT_EQ(L"12.5", back.GetCustomPropertyValue(L"Total"));
  EXPECT_EQ(L"", back.GetCustomPropertyValue(L"Missing"));
  ASSERT_EQ(4u, back.GetCustomProperties().size());
  EXPECT_EQ(DATATYPE_BOOLEAN, back.GetCustomProperties()[1].GetType());
  EXPECT_EQ(DATATYPE_STRING, back.GetCustomProperties()[3].GetType());
  CXmlWorkSheet* bs = back.GetXmlWorkSheets()->GetXmlWorkSheet(0);
  EXPECT_EQ(L"=S!R1:R2", bs->GetPrintTitles());
  ASSERT_EQ(2, bs->GetDataValidationCount());
  EXPECT_EQ(DATAVALIDATION_LIST, bs->GetDataValidationAt(0)->GetType());
  EXPECT_EQ(L"\"甲,乙\"", bs->GetDataValidationAt(0)->GetValue());
  EXPECT_EQ(9, bs->GetDataValidationAt(0)->GetEndPosition().row);
  EXPECT_EQ(0, bs->GetDataValidationAt(1)->GetEndPosition().row);
  EXPECT_EQ(L"1", bs->GetDataValidationAt(1)->GetMin());

  // Each delete succeeds once; a second delete of the same name or index, or an index past the
  // end, returns false.
  EXPECT_TRUE(back.DeleteNamedRange(L"One"));
  EXPECT_FALSE(back.DeleteNamedRange(L"One"));
  EXPECT_FALSE(back.DeleteNamedRangeAt(5));
  EXPECT_TRUE(bs->DeleteDataValidateionAt(1));
  EXPECT_FALSE(bs->DeleteDataValidateionAt(1));

  CXmlExcel plain;
  // The temporary Saved lives until the end of the full expression, so its workbook pointer is
  // still valid while AttrOf reads it.
  EXPECT_EQ(L"<none>", AttrOf(Saved(plain).workbook, L"xmlns:dt"));
}

TEST(XmlExcel, ColumnsAndRowsWriteOnlyWhatDiffers) {
  CXmlExcel x;
  CXmlWorkSheet* s = x.GetXmlWorkSheets()->CreateXmlWorkSheet(L"S");
  s->AddColumn(1);
  CXmlColumn* c2 = s->AddColumn(2);
  c2->SetColumnWidth(80.5);
  c2->SetStyleID(L"TableCell");
  c2->SetAutoFitWidth(0);
  c2->SetIsHidden(1);
  // Setting the "Default" style ID does not add ss:StyleID, so column 1 keeps just two attributes.
  s->GetColumn(1)->SetStyleID(L"Default");
  s->AddRow(1);
  CXmlRow* r2 = s->AddRow(2);
  r2->SetRowHeight(30);
  r2->SetAutoFitHeight(0);
  r2->SetStyleID(L"TableTitle");
  // A height equal to the 15 written as DefaultRowHeight is not written, so row 3 has no
  // ss:Height.
  s->AddRow(3)->SetRowHeight(15);  // the default height

  Saved saved(x);
  CXmlElement* table = At(saved.workbook, {L"Worksheet", L"Table"});
  CXmlElement* col1 = At(table, {L"Column"}, 0);
  ASSERT_EQ(2, col1->GetAttributeCount());  // ss:Index, ss:Width
  EXPECT_EQ(L"54", AttrOf(col1, L"ss:Width"));
  CXmlElement* col2 = At(table, {L"Column"}, 1);
  EXPECT_EQ(L"80.5", AttrOf(col2, L"ss:Width"));
  EXPECT_EQ(L"TableCell", AttrOf(col2, L"ss:StyleID"));
  EXPECT_EQ(L"0", AttrOf(col2, L"ss:AutoFitWidth"));
  EXPECT_EQ(L"1", AttrOf(col2, L"ss:Hidden"));
  EXPECT_EQ(1, At(table, {L"Row"}, 0)->GetAttributeCount());
  CXmlElement* row2 = At(table, {L"Row"}, 1);
  EXPECT_EQ(L"30", AttrOf(row2, L"ss:Height"));
  EXPECT_EQ(L"0", AttrOf(row2, L"ss:AutoFitHeight"));
  EXPECT_EQ(L"TableTitle", AttrOf(row2, L"ss:StyleID"));
  EXPECT_EQ(L"<none>", AttrOf(At(table, {L"Row"}, 2), L"ss:Height"));

  CXmlExcel back;
  Reload(x, back);
  CXmlWorkSheet* b = back.GetXmlWorkSheets()->GetXmlWorkSheet(0);
  EXPECT_EQ(80.5, b->GetColumn(2)->GetColumnWidth());
  EXPECT_EQ(1, b->GetColumn(2)->GetIsHidden());
  EXPECT_EQ(0, b->GetColumn(2)->GetAutoFitWidth());
  EXPECT_EQ(30.0, b->GetRow(2)->GetRowHeight());
  EXPECT_EQ(0, b->GetRow(2)->GetAutoFitHeight());
  EXPECT_EQ(L"TableTitle", b->GetRow(2)->GetStyleID());
  // Only 3 rows and 2 columns were added, but the counts read back as 5, the default expanded
  // counts.
  EXPECT_EQ(5, b->GetRowCount());
  EXPECT_EQ(5, b->GetColumnCount());
}

TEST(XmlExcel, StylesWrittenAndReadBack) {
  CXmlExcel x;
  CXmlStyles* styles = x.GetXmlStyles();
  // The table styles are created on first request, and the same pointer comes back after that.
  // TableCell sits at index 1 after Default. Lookup is case-sensitive. An unknown name with false
  // returns style 0 instead of adding one. The count is 3: Default, TableCell and TableTitle.
  CXmlStyle* cell = styles->GetTableCellStyle();
  CXmlStyle* title = styles->GetTableTitleStyle();
  EXPECT_EQ(cell, styles->GetTableCellStyle());
  EXPECT_EQ(1, styles->FindXmlStyle(L"TableCell"));
  EXPECT_EQ(-1, styles->FindXmlStyle(L"tablecell"));
  EXPECT_EQ(styles->GetXmlStyle(0), styles->GetXmlStyle(L"Nope", false));
  EXPECT_EQ(3, styles->GetXmlStyleCount());

  LOGFONTW f = title->GetLogFont();
  // Size is written as lfHeight * -15 / 20, so -16 gives 12; reading uses the inverse, so 12 * -20
  // / 15 gives -16 again. Weight 700 becomes ss:Bold="1", and the upper bits 0x20 of pitch and
  // family become Swiss.
  f.lfHeight = -16;
  f.lfWeight = 700;
  f.lfItalic = 1;
  f.lfUnderline = 1;
  f.lfStrikeOut = 1;
  f.lfPitchAndFamily = 0x20;  // Swiss
  title->SetLogFont(f);
  // The lowest byte of the colour value is red, so it is written in the order #RRGGBB as #FF8000.
  title->SetFontColor(0x0080FF);  // red 255, green 128, blue 0
  title->SetStyleName(L"标题");
  title->SetIsWorkBreak(1);
  title->SetIsAutoSize(1);
  CXmlStyle* money = styles->AddXmlStyle(L"Money");
  money->SetStyleFormat(L"#,##0.00");
  money->SetAlignMent(HALIGN_JUSTIFYDISTRIBUTED, VALIGN_JUSTIFYDISTRIBUTED);

  Saved saved(x);
  CXmlElement* st = At(saved.workbook, {L"Styles"});
  // The Default style writes an empty Borders element. TableCell writes four continuous weight-1
  // borders in the order Top, Bottom, Left, Right.
  CXmlElement* borders = At(st, {L"Style", L"Borders"}, 0);
  EXPECT_EQ(0, borders->GetChildElementCount());
  CXmlElement* cellStyle = At(st, {L"Style"}, 1);
  EXPECT_EQ(L"Left", AttrOf(At(cellStyle, {L"Alignment"}), L"ss:Horizontal"));
  EXPECT_EQ(L"Center", AttrOf(At(cellStyle, {L"Alignment"}), L"ss:Vertical"));
  const wchar_t* positions[] = {L"Top", L"Bottom", L"Left", L"Right"};
  ASSERT_EQ(4, At(cellStyle, {L"Borders"})->GetChildElementCount());
  for (int i = 0; i < 4; ++i) {
    CXmlElement* b = At(cellStyle, {L"Borders", L"Border"}, i);
    EXPECT_EQ(positions[i], AttrOf(b, L"ss:Position"));
    EXPECT_EQ(L"Continuous", AttrOf(b, L"ss:LineStyle"));
    EXPECT_EQ(L"1", AttrOf(b, L"ss:Weight"));
  }
  CXmlElement* titleStyle = At(st, {L"Style"}, 2);
  EXPECT_EQ(L"标题", AttrOf(titleStyle, L"ss:Name"));
  // SetIsWorkBreak is written as ss:WrapText and SetIsAutoSize as ss:ShrinkToFit.
  EXPECT_EQ(L"1", AttrOf(At(titleStyle, {L"Alignment"}), L"ss:WrapText"));
  EXPECT_EQ(L"1", AttrOf(At(titleStyle, {L"Alignment"}), L"ss:ShrinkToFit"));
  CXmlElement* font = At(titleStyle, {L"Font"});
  const wchar_t* fontAttrs[][2] = {{L"ss:Size", L"12"},      {L"ss:Bold", L"1"},
                                   {L"ss:Italic", L"1"},     {L"ss:Underline", L"Single"},
                                   {L"ss:StrikeThrough", L"1"}, {L"ss:Family", L"Swiss"},
                                   {L"ss:Color", L"#FF8000"}};
  for (auto& a : fontAttrs) EXPECT_EQ(a[1], AttrOf(font, a[0])) << a[0];
  CXmlElement* moneyStyle = At(st, {L"Style"}, 3);
  EXPECT_EQ(L"#,##0.00", AttrOf(At(moneyStyle, {L"NumberFormat"}), L"ss:Format"));
  EXPECT_EQ(L"JustifyDistributed", AttrOf(At(moneyStyle, {L"Alignment"}), L"ss:Horizontal"));

  CXmlExcel back;
  Reload(x, back);
  CXmlStyles* bs = back.GetXmlStyles();
  ASSERT_EQ(4, bs->GetXmlStyleCount());
  // The four written borders read back as BORDER_ALL. The title's horizontal alignment was never
  // set here, yet it reads back as HALIGN_CENTER.
  EXPECT_EQ(BORDER_ALL, bs->GetXmlStyle(L"TableCell", false)->GetBorderType());
  CXmlStyle* bt = bs->GetXmlStyle(L"TableTitle", false);
  EXPECT_EQ(0x0080FFu, bt->GetFontColor());
  EXPECT_EQ(L"标题", bt->GetStyleName());
  EXPECT_EQ(HALIGN_CENTER, bt->GetHAlignMent());
  const LOGFONTW& bf = bt->GetLogFont();
  EXPECT_EQ(-16, bf.lfHeight);
  EXPECT_EQ(700, bf.lfWeight);
  EXPECT_EQ(1, bf.lfItalic);
  EXPECT_EQ(1, bf.lfUnderline);
  EXPECT_EQ(1, bf.lfStrikeOut);
  // Only the family bits in the upper nibble are compared, since the written form carries just the
  // family name. Charset and face name come back as the defaults, because the title font kept
  // them.
  EXPECT_EQ(0x20, bf.lfPitchAndFamily & 0xF0);
  EXPECT_EQ(134, bf.lfCharSet);
  EXPECT_EQ(std::wstring(L"宋体"), bf.lfFaceName);
  EXPECT_EQ(1, bt->GetIsWorkBreak());
  EXPECT_EQ(1, bt->GetIsAutoSize());
  CXmlStyle* bm = bs->GetXmlStyle(L"Money", false);
  EXPECT_EQ(L"#,##0.00", bm->GetStyleFormat());
  EXPECT_EQ(VALIGN_JUSTIFYDISTRIBUTED, bm->GetVAlignMent());
  // The Default style is written with Size 8, and 8 * -20 / 15 truncates to -10.
  EXPECT_EQ(-10, bs->GetXmlStyle(L"Default", false)->GetLogFont().lfHeight);

  // Clear keeps the Default style and removes all others.
  styles->Clear();
  EXPECT_EQ(1, styles->GetXmlStyleCount());
  EXPECT_EQ(L"Default", styles->GetXmlStyle(0)->GetStyleID());
}

// Values the reader does not recognise leave defaults in place. The lower-case "center" and
// "Middle" stay AUTOMATIC. DiagonalLeft adds no border, so only Left is counted. A five-digit
// colour gives 0, Double underline gives 0, and Bold "0" gives weight 400. The face name is cut to
// 31 characters so it fits the LOGFONTW buffer.
TEST(XmlExcel, StyleReadingIgnoresWhatItDoesNotKnow) {
  CXmlDocument doc;
  ASSERT_EQ(1, doc.SetXmlString(
                   L"<Style ss:ID=\"s1\"><Alignment ss:Horizontal=\"center\" ss:Vertical=\"Middle\"/>"
                   L"<Borders><Border ss:Position=\"DiagonalLeft\"/><Border ss:Position=\"Left\"/></Borders>"
                   L"<Font ss:FontName=\"An extremely long face name beyond 31 chars\" ss:Size=\"11\" "
                   L"ss:Color=\"#12345\" ss:Underline=\"Double\" ss:Bold=\"0\"/></Style>"));
  CXmlStyle s(L"s1");
  s.LoadXmlExcelStorage(doc.GetElementRoot());
  EXPECT_EQ(HALIGN_AUTOMATIC, s.GetHAlignMent());
  EXPECT_EQ(VALIGN_AUTOMATIC, s.GetVAlignMent());
  EXPECT_EQ(BORDER_LEFT, s.GetBorderType());
  EXPECT_EQ(std::wstring(L"An extremely long face name bey"), s.GetLogFont().lfFaceName);
  EXPECT_EQ(-14, s.GetLogFont().lfHeight);  // 11 * -20 / 15 in integers
  EXPECT_EQ(0u, s.GetFontColor());
  EXPECT_EQ(0, s.GetLogFont().lfUnderline);
  EXPECT_EQ(400, s.GetLogFont().lfWeight);
}

TEST(XmlExcel, PageSetupWrittenWhereItDiffers) {
  struct Case {
    const char* what;
    // The non-capturing lambdas below convert to this plain function pointer, which lets each case
    // hold its own setup in an aggregate.
    void (*change)(CXmlWorkSheetOptions&);
    const wchar_t* expected;  // the PageSetup/FitToPage/Print part, raw
  } cases[] = {
      {"defaults", [](CXmlWorkSheetOptions&) {},
       L"<PageSetup /><Print><PaperSizeIndex>9</PaperSizeIndex></Print>"},
      {"header centre", [](CXmlWorkSheetOptions& o) { o.SetHeaderCenterText(L"第&P页"); },
       L"<PageSetup><Header x:Data=\"&amp;L&amp;C第&amp;P页&amp;R\" /></PageSetup>"
       L"<Print><PaperSizeIndex>9</PaperSizeIndex></Print>"},
      {"top margin", [](CXmlWorkSheetOptions& o) { o.SetTopMargin(0.5); },
       L"<PageSetup><PageMargins x:Top=\"0.5\" /></PageSetup><Print><PaperSizeIndex>9</PaperSizeIndex></Print>"},
      {"landscape, first page, footer margin",
       [](CXmlWorkSheetOptions& o) {
         o.SetPageOrientation(ORIENTATION_LANDSCAPE);
         o.SetStartPage(3);
         o.SetFooterHeight(0.3);
         o.SetFooterRightText(L"R");
       },
       L"<PageSetup><Layout x:Orientation=\"Landscape\" x:StartPageNumber=\"3\" />"
       L"<Footer x:Margin=\"0.3\" x:Data=\"&amp;L&amp;C&amp;RR\" /></PageSetup>"
       L"<Print><PaperSizeIndex>9</PaperSizeIndex></Print>"},
      {"fit to page",
       [](CXmlWorkSheetOptions& o) {
         o.SetUseFitToPage(1);
         o.SetWidthPageCount(2);
         o.SetHeightPageCount(0);
         o.SetPageScale(85);
         o.SetPageSizeIndex(8);
         o.SetHorizontalCenter(0);  // kept, never written
       },
       L"<PageSetup /><FitToPage /><Print><FitWidth>2</FitWidth><FitHeight>0</FitHeight>"
       L"<Scale>85</Scale><PaperSizeIndex>8</PaperSizeIndex></Print>"},
  };
  for (const Case& c : cases) {
    // Each case writes the options on their own, so the expected text covers only the
    // WorksheetOptions element.
    CXmlWorkSheetOptions o;
    // Header and footer data always carry the &L, &C and &R sections, with each text after its own
    // code, and & is escaped as &amp;. A margin, the layout or the fit settings appear only once
    // changed. Print always holds PaperSizeIndex, and FitHeight 0 is still written.
    c.change(o);
    CXmlDocument doc;
    CXmlElement* e = doc.GetElementRoot();
    o.SaveXmlExcelStorage(e);
    CString text;
    e->GetXmlString(text);
    std::wstring expected =
        L"<WorksheetOptions xmlns=\"urn:schemas-microsoft-com:office:excel\">" + std::wstring(c.expected) +
        L"</WorksheetOptions>";
    // GetXmlString drops indentation, not line ends.
    std::wstring flat;
    // Removing CR and LF lets the comparison ignore the line breaks GetXmlString keeps.
    for (wchar_t ch : text)
      if (ch != L'\r' && ch != L'\n') flat += ch;
    EXPECT_EQ(expected, flat) << c.what;
  }

  // Page setup is not read back.
  CXmlExcel x;
  // The top margin of 2 is saved, but the loaded sheet reports 1.0, its default value.
  x.GetXmlWorkSheets()->CreateXmlWorkSheet(L"S")->GetOptions()->SetTopMargin(2);
  CXmlExcel back;
  Reload(x, back);
  EXPECT_EQ(1.0, back.GetXmlWorkSheets()->GetXmlWorkSheet(0)->GetOptions()->GetTopMargin());
}

TEST(XmlExcel, LogFontAsElement) {
  // The element is named CXmlLogFont and carries 14 attributes. Values are written in decimal, so
  // pitch 0x31 appears as 49, and the default height is -10.
  LOGFONTW f = CXmlStyle::DefaultFont();
  f.lfWeight = 700;
  f.lfItalic = 1;
  f.lfPitchAndFamily = 0x31;
  CXmlLogFont font(f);
  CXmlDocument doc;
  CXmlElement* e = doc.GetElementRoot();
  EXPECT_EQ(1, font.SaveXml(e));
  EXPECT_STREQ(L"CXmlLogFont", e->GetElementName());
  EXPECT_EQ(14, e->GetAttributeCount());
  EXPECT_EQ(L"-10", AttrOf(e, L"FontHeight"));
  EXPECT_EQ(L"49", AttrOf(e, L"FontPitchAndFamily"));

  CXmlLogFont back(e);
  // Reading the element back yields a structure that matches the source byte for byte.
  EXPECT_EQ(0, std::memcmp(static_cast<LOGFONTW*>(&back), &f, sizeof(LOGFONTW)));

  // Only what is present is read; an empty face gives 宋体; the name decides.
  e->SetAttrValue(L"FontName", L"");
  // A lower-case element name still loads, so the name is matched without regard to case; a
  // different name such as "Font" returns 0. The preset weight 123 is replaced because FontWeight
  // is still present.
  e->SetElementName(L"cxmllogfont");
  CXmlLogFont partial;
  partial.lfWeight = 123;
  e->GetAttributes()->RemoveAt(2);  // FontWidth
  EXPECT_EQ(1, partial.LoadXml(e));
  EXPECT_EQ(std::wstring(L"宋体"), partial.lfFaceName);
  EXPECT_EQ(700, partial.lfWeight);
  e->SetElementName(L"Font");
  EXPECT_EQ(0, partial.LoadXml(e));

  // FloatRound rounds 2.345 to 2.35 and -2.345 to -2.35. Float2Text pads to the requested
  // decimals, so 1.5 becomes "1.500". Text2Bool accepts "TRUE" and rejects lower-case "true".
  EXPECT_EQ(L"2.35", CXmlLogFont::Float2Text(CXmlLogFont::FloatRound(2.345, 2), 2));
  EXPECT_EQ(-2.35, CXmlLogFont::FloatRound(-2.345, 2));
  EXPECT_EQ(L"1.500", CXmlLogFont::Float2Text(1.5, 3));
  EXPECT_EQ(L"-7", CXmlLogFont::Long2Text(-7));
  EXPECT_EQ(L"True", CXmlLogFont::Bool2Text(true));
  EXPECT_EQ(L"False", CXmlLogFont::Bool2Text(false));
  EXPECT_TRUE(CXmlLogFont::Text2Bool(L"TRUE"));
  EXPECT_FALSE(CXmlLogFont::Text2Bool(L"true"));
}

TEST(XmlExcel, ReadsWhatOtherProgramsWrite) {
  // ss: prefixed elements, rows and cells without ss:Index following the one
  // before, spans, no expanded counts, a merge pushing the next cell on.
  const char* text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<?mso-application progid=\"Excel.Sheet\"?>\n"
      "<ss:Workbook xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\" "
      "xmlns:o=\"urn:schemas-microsoft-com:office:office\">\n"
      " <o:DocumentProperties><o:Author>王五</o:Author></o:DocumentProperties>\n"
      " <ss:Styles><ss:Style ss:ID=\"ce1\"><ss:Font ss:Bold=\"1\"/></ss:Style></ss:Styles>\n"
      " <ss:Worksheet ss:Name=\"外来\">\n"
      "  <ss:Table>\n"
      "   <ss:Column ss:Width=\"20\"/><ss:Column ss:Span=\"2\" ss:Width=\"30\"/><ss:Column ss:Width=\"40\"/>\n"
      "   <ss:Row><ss:Cell ss:MergeAcross=\"1\"><ss:Data ss:Type=\"String\">A1</ss:Data></ss:Cell>"
      "<ss:Cell><ss:Data ss:Type=\"Number\">3</ss:Data></ss:Cell></ss:Row>\n"
      "   <ss:Row ss:Height=\"20\" ss:Span=\"1\"/>\n"
      "   <ss:Row><ss:Cell ss:StyleID=\"ce1\"><ss:Data ss:Type=\"String\">A4</ss:Data></ss:Cell>"
      "<ss:Cell ss:Index=\"7\"><ss:Data ss:Type=\"String\">G4</ss:Data></ss:Cell></ss:Row>\n"
      "   <ss:Row ss:Index=\"9\"><ss:Cell><ss:Data ss:Type=\"String\">A9 "
      "<html:Font xmlns:html=\"http://www.w3.org/TR/REC-html40\">rich</html:Font></ss:Data></ss:Cell></ss:Row>\n"
      "   <ss:Row><ss:Cell><ss:Data ss:Type=\"String\">line1&#10;line2</ss:Data></ss:Cell></ss:Row>\n"
      "  </ss:Table>\n"
      " </ss:Worksheet>\n"
      "</ss:Workbook>\n";
  // Rows without ss:Index follow the one before. The first row is row 1; the row with Span 1
  // covers rows 2 and 3, both of height 20; the next row is 4, then Index 9, then row 10.
  // MergeAcross 1 on A1 covers column 2, so the following cell lands in column 3.
  CXmlExcel x;
  ASSERT_TRUE(LoadForeign(x, text));
  EXPECT_EQ(L"王五", x.GetPropertyValue(L"Author"));
  // Prefixed ss: and o: elements are read like unprefixed ones, including styles and document
  // properties.
  EXPECT_EQ(700, x.GetXmlStyles()->GetXmlStyle(L"ce1", false)->GetLogFont().lfWeight);
  CXmlWorkSheet* s = x.GetXmlWorkSheets()->GetXmlWorkSheet(0);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(L"外来", s->GetName());
  struct Cell {
    int row, column;
    const wchar_t* text;
  } cells[] = {{1, 1, L"A1"}, {1, 3, L"3"}, {4, 1, L"A4"}, {4, 7, L"G4"}, {9, 1, L"A9 rich"},
               {10, 1, L"line1\r\nline2"}};
  for (const Cell& c : cells) {
    CXmlCell* cell = s->GetCell(c.row, c.column);
    ASSERT_NE(nullptr, cell) << c.row << "," << c.column;
    EXPECT_EQ(c.text, cell->GetCellData()) << c.row << "," << c.column;
  }
  EXPECT_EQ(DATATYPE_NUMBER, s->GetCell(1, 3)->GetCellTextType());
  EXPECT_EQ(UNITECELL_COVERED, s->GetCell(1, 2)->GetUniteType());
  EXPECT_EQ(L"ce1", s->GetCell(4, 1)->GetStyleID());
  EXPECT_EQ(20.0, s->GetRow(2)->GetRowHeight());
  EXPECT_EQ(20.0, s->GetRow(3)->GetRowHeight());
  EXPECT_EQ(10, s->GetRowCount());
  // The column count comes from the highest cell index, 7, since there are no expanded counts. The
  // column Span of 2 repeats width 30 over columns 2 to 4, and the next column, width 40, becomes
  // column 5.
  EXPECT_EQ(7, s->GetColumnCount());
  const double widths[] = {20, 30, 30, 30, 40};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(widths[i], s->GetColumn(i + 1)->GetColumnWidth()) << i;

  // A first row without ss:Index is row 1 (as our own files put it).
  CXmlExcel one;
  // Even without namespace declarations, a first Row without ss:Index is read as row 1, and Data
  // without ss:Type is taken as a string.
  ASSERT_TRUE(LoadForeign(one,
                          "<?xml version=\"1.0\"?><?mso-application progid=\"Excel.Sheet\"?>"
                          "<Workbook><Worksheet ss:Name=\"S\"><Table><Row><Cell><Data>x</Data></Cell></Row>"
                          "</Table></Worksheet></Workbook>"));
  CXmlWorkSheet* os = one.GetXmlWorkSheets()->GetXmlWorkSheet(0);
  EXPECT_EQ(L"x", os->GetCell(1, 1)->GetCellData());
  EXPECT_EQ(DATATYPE_STRING, os->GetCell(1, 1)->GetCellTextType());
  EXPECT_EQ(2, os->GetRowCount());  // the stated default when absent
}

TEST(XmlExcel, LoadFailuresAndHostileSizes) {
  CXmlExcel x;
  TempDir dir;
  // A missing file and XML that does not parse both fail. A file that parses but lacks the
  // application instruction loads as true yet adds no sheet. Saving into a folder that does not
  // exist fails.
  EXPECT_FALSE(x.LoadXmlExcel(dir.file(L"missing.xml")));
  EXPECT_FALSE(LoadForeign(x, "<Workbook><Worksheet></Workbook>"));
  // Parses, but without the instruction nothing is loaded.
  EXPECT_TRUE(LoadForeign(x, "<?xml version=\"1.0\"?><Workbook><Worksheet ss:Name=\"S\"/></Workbook>"));
  EXPECT_EQ(0, x.GetXmlWorkSheets()->GetXmlWorkSheetCount());
  EXPECT_FALSE(x.SaveXmlExcel(dir.file(L"no-such-folder/book.xml")));

  // Indices and areas beyond the grid are cut, not followed.
  ASSERT_TRUE(LoadForeign(
      x,
      "<?xml version=\"1.0\"?><?mso-application progid=\"Excel.Sheet\"?><Workbook>"
      "<Worksheet ss:Name=\"Big\"><Table ss:ExpandedColumnCount=\"99999999\" ss:ExpandedRowCount=\"-4\">"
      "<Row ss:Index=\"2147483647\"/><Row ss:Index=\"-3\"/>"
      "<Row><Cell ss:Index=\"99999\"/><Cell ss:MergeAcross=\"2000000000\" ss:MergeDown=\"2000000000\"/>"
      "<Cell ss:Index=\"3\" ss:MergeAcross=\"-5\"/></Row>"
      "<Row ss:Index=\"1048576\" ss:Span=\"99\"><Cell ss:Index=\"16384\" ss:MergeAcross=\"5\" ss:MergeDown=\"5\"/></Row>"
      "</Table></Worksheet><Worksheet ss:Name=\"bad*name\"/></Workbook>"));
  // The sheet named "bad*name" is not loaded, so only "Big" remains.
  ASSERT_EQ(1, x.GetXmlWorkSheets()->GetXmlWorkSheetCount());
  CXmlWorkSheet* s = x.GetXmlWorkSheets()->GetXmlWorkSheet(0);
  // The absurd expanded counts are not used. The grid ends at 16384 columns and 1048576 rows, set
  // by the last row's index and cell. Its Span of 99 and its 5 by 5 merge would run past that
  // edge, so the merge is dropped. The out-of-range row indices are skipped, the next Row is read
  // as row 1, and a negative MergeAcross leaves no extra columns.
  EXPECT_EQ(16384, s->GetColumnCount());
  EXPECT_EQ(1048576, s->GetRowCount());
  EXPECT_EQ(UNITECELL_NONE, s->GetCell(1, 1)->GetUniteType());  // the huge area was dropped
  EXPECT_EQ(0, s->GetCell(1, 3)->GetUnitedColumnCount());
  EXPECT_EQ(UNITECELL_NONE, s->GetCell(1048576, 16384)->GetUniteType());
}
