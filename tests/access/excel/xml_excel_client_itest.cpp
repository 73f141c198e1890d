// A real spreadsheet program reads what we write and we read what it writes:
// LibreOffice converts a workbook of ours to xlsx and csv (read here with
// Python's zipfile and csv), and saves the xlsx back as XML Spreadsheet 2003,
// which we load. LibreOffice is slow to start: three conversions in all.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tessel/tessel.h"

using namespace tessel;
using namespace tessel::access;
using tessel_test::TempDir;

namespace {

// Dumps an xlsx (sheets, cells, merges) and csv files as tab-separated lines:
//   sheet <name> | cell <sheet> <ref> <type> <value> [formula] | merge <sheet> <ref>
//   csv <file> <row> <column> <value>
const char kDumpScript[] = R"PY(
import csv, sys, zipfile, os
import xml.etree.ElementTree as ET
M = '{http://schemas.openxmlformats.org/spreadsheetml/2006/main}'
R = '{http://schemas.openxmlformats.org/officeDocument/2006/relationships}'
out = open(sys.argv[1], 'w', encoding='utf-8')
z = zipfile.ZipFile(sys.argv[2])
shared = []
if 'xl/sharedStrings.xml' in z.namelist():
    for si in ET.fromstring(z.read('xl/sharedStrings.xml')).iter(M + 'si'):
        shared.append(''.join(t.text or '' for t in si.iter(M + 't')))
rels = {r.get('Id'): r.get('Target') for r in ET.fromstring(z.read('xl/_rels/workbook.xml.rels'))}
for sheet in ET.fromstring(z.read('xl/workbook.xml')).iter(M + 'sheet'):
    name = sheet.get('name')
    out.write('sheet\t%s\n' % name)
    target = rels[sheet.get(R + 'id')].lstrip('/')
    path = target if target.startswith('xl/') else 'xl/' + target
    root = ET.fromstring(z.read(path))
    for c in root.iter(M + 'c'):
        v = c.find(M + 'v')
        if v is None:
            continue
        t = c.get('t', 'n')
        value = shared[int(v.text)] if t == 's' else v.text
        f = c.find(M + 'f')
        out.write('cell\t%s\t%s\t%s\t%s\t%s\n' % (name, c.get('r'), t, value.replace('\n', '\\n'),
                                                 '' if f is None else f.text))
    for m in root.iter(M + 'mergeCell'):
        out.write('merge\t%s\t%s\n' % (name, m.get('ref')))
for f in sorted(sys.argv[3:]):
    with open(f, newline='', encoding='utf-8') as fh:
        for r, row in enumerate(csv.reader(fh), 1):
            for c, value in enumerate(row, 1):
                if value:
                    out.write('csv\t%s\t%d\t%d\t%s\n' % (os.path.basename(f), r, c, value.replace('\n', '\\n')))
)PY";

// UTF-8 form of a wide path or text, for file streams and gtest messages, which take narrow
// strings.
std::string Narrow(const std::wstring& s) { return ToUtf8(s); }

// Runs a tool and says whether it ended with 0.
bool RunOk(const std::wstring& program, const std::vector<std::wstring>& args) {
  int code = -1;
  // When RunTool itself fails, the && stops there and code is never read, so only a started tool
  // that exited with 0 counts.
  return tessel_test::RunTool(program, args, &code) && code == 0;
}

// The workbook the program is given: two sheets, merged areas, styles,
// numbers, a date, a formula and Chinese text.
void BuildWorkbook(CXmlExcel& x) {
  CXmlStyles* styles = x.GetXmlStyles();
  CXmlStyle* title = styles->GetTableTitleStyle();
  LOGFONTW f = title->GetLogFont();
  // Weight 700 is bold; the styles loop in WorkbookSavedByTheProgramLoads looks for this weight to
  // find the title style again.
  f.lfWeight = 700;
  // A negative LOGFONT height gives the character height rather than the cell height.
  f.lfHeight = -16;
  title->SetLogFont(f);
  title->SetFontColor(0x0000FF);  // red
  styles->GetTableCellStyle();
  CXmlStyle* money = styles->AddXmlStyle(L"Money");
  // With this format the csv shows amounts with two decimals: 1234.5 as "1234.50" and -17 as
  // "-17.00".
  money->SetStyleFormat(L"0.00");
  money->SetBorderType(BORDER_ALL);
  CXmlStyle* date = styles->AddXmlStyle(L"Date");
  // The backslashes make the hyphens literal in the number format, so the csv shows "2024-02-29".
  date->SetStyleFormat(L"yyyy\\-mm\\-dd");
  CXmlStyle* italic = styles->AddXmlStyle(L"Note");
  f = italic->GetLogFont();
  f.lfItalic = 1;
  italic->SetLogFont(f);
  italic->SetFontColor(0x00A000);  // green

  CXmlWorkSheet* s = x.GetXmlWorkSheets()->CreateXmlWorkSheet(L"汇总");
  s->SetColumnCount(4);
  // Seven rows, although data ends at row 6, because the merge at row 6 reaches down into row 7.
  s->SetRowCount(7);
  for (int c = 1; c <= 4; ++c) s->AddColumn(c)->SetColumnWidth(c == 2 ? 120 : 70);
  s->GetCell(1, 1)->SetCellData(DATATYPE_STRING, L"工程造价汇总表");
  s->GetCell(1, 1)->SetStyleID(L"TableTitle");
  // UniteCell takes the head cell, then extra rows down, then extra columns across: 0 down and 3
  // across from A1 gives A1:D1.
  s->UniteCell(1, 1, 0, 3);
  s->AddRow(1)->SetRowHeight(30);
  const wchar_t* heads[] = {L"序号", L"名称", L"金额", L"日期"};
  for (int c = 1; c <= 4; ++c) {
    s->GetCell(2, c)->SetCellData(DATATYPE_STRING, heads[c - 1]);
    s->GetCell(2, c)->SetStyleID(L"TableCell");
  }
  const wchar_t* names[] = {L"土方工程", L"钢筋混凝土", L"装饰装修"};
  const wchar_t* amounts[] = {L"1234.5", L"0.25", L"-17"};
  for (int i = 0; i < 3; ++i) {
    int r = 3 + i;
    // Numbers are given as text; row i gets serial i + 1, so A3 holds "1".
    s->GetCell(r, 1)->SetCellData(DATATYPE_NUMBER, std::to_wstring(i + 1));
    s->GetCell(r, 2)->SetCellData(DATATYPE_STRING, names[i]);
    s->GetCell(r, 3)->SetCellData(DATATYPE_NUMBER, amounts[i]);
    s->GetCell(r, 3)->SetStyleID(L"Money");
    // Every data row carries the same date, so any of D3 to D5 can be checked.
    s->GetCell(r, 4)->SetCellData(DATATYPE_DATETIME, L"2024-02-29T00:00:00.000");
    s->GetCell(r, 4)->SetStyleID(L"Date");
  }
  s->GetCell(6, 1)->SetCellData(DATATYPE_STRING, L"合计");
  s->GetCell(6, 1)->SetStyleID(L"Note");
  // 1 down and 1 across from A6 gives A6:B7.
  s->UniteCell(6, 1, 1, 1);
  // R3C3:R5C3 are absolute refs to C3 through C5, so the program should write SUM($C$3:$C$5):
  // 1234.5 + 0.25 - 17 = 1217.75.
  s->GetCell(6, 3)->SetCellFormula(L"=SUM(R3C3:R5C3)");
  s->GetCell(6, 3)->SetStyleID(L"Money");

  CXmlWorkSheet* d = x.GetXmlWorkSheets()->CreateXmlWorkSheet(L"Data 2");
  d->SetColumnCount(3);
  for (int r = 1; r <= 6; ++r) {
    // r * 10, so A6 holds 60.
    d->GetCell(r, 1)->SetCellData(DATATYPE_NUMBER, std::to_wstring(r * 10));
    // For r = 3 this gives 第3行, the text checked at B3.
    d->GetCell(r, 2)->SetCellData(DATATYPE_STRING, L"第" + std::to_wstring(r) + L"行");
  }
  d->GetCell(2, 3)->SetCellData(DATATYPE_STRING, L"纵向合并");
  // 2 down and 0 across from C2 gives the vertical merge C2:C4.
  d->UniteCell(2, 3, 2, 0);
}

class XmlExcelClient : public ::testing::Test {
 protected:
  // Runs once for the whole suite: the three slow conversions and the dump are shared by every
  // test, which only read their results.
  static void SetUpTestSuite() {
    s_dir.reset(new TempDir(L"tessel_excel_client"));
    const std::wstring& dir = s_dir->path();
    int code = 0;
    // Checks that python3 runs and can import the modules the dump script needs.
    if (!tessel_test::RunTool(L"python3", {L"-c", L"import zipfile, csv"}, &code) || code != 0) {
      s_skip = "python3 is not available";
      return;
    }
    if (!tessel_test::RunTool(L"soffice", {L"--version"}, &code) || code != 0) {
      s_skip = "LibreOffice (soffice) is not installed";
      return;
    }
    CXmlExcel x;
    BuildWorkbook(x);
    // In a static function ASSERT only returns from it; s_converted then stays false, so SetUp
    // fails each test.
    ASSERT_TRUE(x.SaveXmlExcel(dir + L"book.xml"));
    // A private profile: no clash with a running office or another test run.
    std::wstring profile = L"-env:UserInstallation=file://" + dir + L"profile";
    auto convert = [&](const std::wstring& to, const std::wstring& outDir, const std::wstring& file) {
      // timeout ends a hung conversion after 300 seconds; the nonzero exit code then counts as a
      // failed conversion.
      return RunOk(L"timeout", {L"300", L"soffice", profile, L"--headless", L"--norestore", L"--convert-to", to,
                              L"--outdir", dir + outDir, file});
    };
    // The && chain stops at the first failure; the last step reads the xlsx the first one wrote,
    // so the order matters.
    s_converted = convert(L"xlsx", L"xlsx", dir + L"book.xml") &&
                  // every sheet, UTF-8, values as shown
                  convert(L"csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1",
                          L"csv", dir + L"book.xml") &&
                  convert(L"xml:MS Excel 2003 XML", L"back", dir + L"xlsx/book.xlsx");
    std::ofstream(Narrow(dir + L"dump.py")) << kDumpScript;
    // The dump runs only after all three conversions; the csv names are the book's name joined to
    // each sheet's name.
    s_dumped = s_converted &&
               RunOk(L"python3", {dir + L"dump.py", dir + L"dump.txt", dir + L"xlsx/book.xlsx",
                                dir + L"csv/book-汇总.csv", dir + L"csv/book-Data 2.csv"});
  }
  static void TearDownTestSuite() { s_dir.reset(); }

  void SetUp() override {
    // A missing tool skips each test instead of failing it.
    if (!s_skip.empty()) GTEST_SKIP() << s_skip;
    ASSERT_TRUE(s_converted) << "LibreOffice did not convert the workbook in " << Narrow(s_dir->path());
  }

  // The dump's lines split at tabs.
  static std::vector<std::vector<std::string>> Dump() {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(tessel_test::ReadFileBytes(s_dir->path() + L"dump.txt"));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      std::string field;
      std::istringstream ls(line);
      while (std::getline(ls, field, '\t')) fields.push_back(field);
      // getline drops a trailing empty field, so one is added: "cell\t汇总\tA3\tn\t1\t" gives five
      // fields plus "", six in all, and the formula field stays in place.
      if (!line.empty() && line.back() == '\t') fields.push_back("");
      lines.push_back(fields);
    }
    return lines;
  }

  static std::unique_ptr<TempDir> s_dir;
  static std::string s_skip;
  static bool s_converted;
  static bool s_dumped;
};

std::unique_ptr<TempDir> XmlExcelClient::s_dir;
std::string XmlExcelClient::s_skip;
// Both start false, so a suite that stopped early reports nothing as converted or dumped.
bool XmlExcelClient::s_converted = false;
bool XmlExcelClient::s_dumped = false;

}  // namespace

TEST_F(XmlExcelClient, XlsxHoldsTheCellsMergesAndValues) {
  // Needs the dump, unlike the last test, which reads only the back conversion.
  ASSERT_TRUE(s_dumped);
  std::vector<std::string> sheets;
  std::map<std::string, std::vector<std::string>> cells;  // "sheet!ref" -> type, value, formula
  std::map<std::string, std::vector<std::string>> merges;
  // Lines are sorted by their first field; unknown kinds are ignored.
  for (const auto& l : Dump()) {
    if (l[0] == "sheet") sheets.push_back(l[1]);
    if (l[0] == "cell" && l.size() >= 6) cells[l[1] + "!" + l[2]] = {l[3], l[4], l[5]};
    if (l[0] == "merge") merges[l[1]].push_back(l[2]);
  }
  EXPECT_EQ((std::vector<std::string>{"汇总", "Data 2"}), sheets);
  EXPECT_EQ((std::vector<std::string>{"A1:D1", "A6:B7"}), merges["汇总"]);
  EXPECT_EQ((std::vector<std::string>{"C2:C4"}), merges["Data 2"]);
  struct Expect {
    const char* cell;
    const char* type;  // s: shared string, n: number
    const char* value;
  } expects[] = {
      {"汇总!A1", "s", "工程造价汇总表"}, {"汇总!D2", "s", "日期"},  {"汇总!A3", "n", "1"},
      {"汇总!B4", "s", "钢筋混凝土"},     {"汇总!C3", "n", "1234.5"}, {"汇总!C5", "n", "-17"},
      {"汇总!D4", "n", "45351"},  // 2024-02-29 as a date serial
      {"汇总!A6", "s", "合计"},           {"汇总!C6", "n", "1217.75"},
      {"Data 2!A6", "n", "60"},           {"Data 2!B3", "s", "第3行"}, {"Data 2!C2", "s", "纵向合并"},
  };
  for (const Expect& e : expects) {
    auto it = cells.find(e.cell);
    // ASSERT ends the test here, since it->second must not be read through end().
    ASSERT_NE(cells.end(), it) << e.cell;
    EXPECT_EQ(e.type, it->second[0]) << e.cell;
    EXPECT_EQ(e.value, it->second[1]) << e.cell;
  }
  // Field 2 is the formula, written by the program in A1 form.
  EXPECT_EQ("SUM($C$3:$C$5)", cells["汇总!C6"][2]);
  // Cells covered by a merged area hold nothing.
  EXPECT_EQ(0u, cells.count("汇总!B1"));
  EXPECT_EQ(0u, cells.count("Data 2!C3"));
}

TEST_F(XmlExcelClient, CsvShowsTheFormattedValues) {
  ASSERT_TRUE(s_dumped);
  std::map<std::string, std::string> csv;  // "file:row:column" -> value
  for (const auto& l : Dump())
    if (l[0] == "csv" && l.size() >= 5) csv[l[1] + ":" + l[2] + ":" + l[3]] = l[4];
  const char* expects[][2] = {
      {"book-汇总.csv:1:1", "工程造价汇总表"}, {"book-汇总.csv:3:2", "土方工程"},
      {"book-汇总.csv:3:3", "1234.50"},        {"book-汇总.csv:4:3", "0.25"},
      {"book-汇总.csv:5:3", "-17.00"},         {"book-汇总.csv:3:4", "2024-02-29"},
      {"book-汇总.csv:6:3", "1217.75"},        {"book-Data 2.csv:5:2", "第5行"},
      {"book-Data 2.csv:2:3", "纵向合并"},
  };
  // operator[] gives "" for a missing key, so a missing value fails the comparison instead of
  // crashing.
  for (auto& e : expects) EXPECT_EQ(e[1], csv[e[0]]) << e[0];
  // B1 lies inside the title merge A1:D1, so its csv field is empty.
  EXPECT_EQ(0u, csv.count("book-汇总.csv:1:2"));
}

TEST_F(XmlExcelClient, WorkbookSavedByTheProgramLoads) {
  CXmlExcel x;
  // Reads the XML Spreadsheet 2003 file the program wrote from its own xlsx.
  ASSERT_TRUE(x.LoadXmlExcel(s_dir->path() + L"back/book.xml"));
  CXmlWorkSheets* sheets = x.GetXmlWorkSheets();
  ASSERT_EQ(2, sheets->GetXmlWorkSheetCount());
  CXmlWorkSheet* s = sheets->GetXmlWorkSheet(0);
  CXmlWorkSheet* d = sheets->GetXmlWorkSheet(1);
  EXPECT_EQ(L"汇总", s->GetName());
  EXPECT_EQ(L"Data 2", d->GetName());

  struct Expect {
    CXmlWorkSheet* sheet;
    int row, column;
    DATATYPE type;
    const wchar_t* text;
  } expects[] = {
      {s, 1, 1, DATATYPE_STRING, L"工程造价汇总表"}, {s, 2, 4, DATATYPE_STRING, L"日期"},
      {s, 3, 1, DATATYPE_NUMBER, L"1"},             {s, 4, 2, DATATYPE_STRING, L"钢筋混凝土"},
      {s, 3, 3, DATATYPE_NUMBER, L"1234.5"},        {s, 5, 3, DATATYPE_NUMBER, L"-17"},
      {s, 6, 1, DATATYPE_STRING, L"合计"},          {s, 6, 3, DATATYPE_NUMBER, L"1217.75"},
      {d, 6, 1, DATATYPE_NUMBER, L"60"},            {d, 3, 2, DATATYPE_STRING, L"第3行"},
      {d, 2, 3, DATATYPE_STRING, L"纵向合并"},
  };
  for (const Expect& e : expects) {
    CXmlCell* c = e.sheet->GetCell(e.row, e.column);
    ASSERT_NE(nullptr, c) << e.row << "," << e.column;
    EXPECT_EQ(e.type, c->GetCellTextType()) << e.row << "," << e.column;
    EXPECT_EQ(e.text, c->GetCellData()) << e.row << "," << e.column;
  }
  CXmlCell* date = s->GetCell(4, 4);
  EXPECT_EQ(DATATYPE_DATETIME, date->GetCellTextType());
  // Position 0 means the text starts with the date and time; anything after the seconds is
  // accepted.
  EXPECT_EQ(0u, date->GetCellData().find(L"2024-02-29T00:00:00"));
  EXPECT_NE(std::wstring::npos, s->GetCell(6, 3)->GetCellFormula().find(L"SUM("));

  // Merges.
  struct Merge {
    CXmlWorkSheet* sheet;
    int row, column, down, across;
  } merges[] = {{s, 1, 1, 0, 3}, {s, 6, 1, 1, 1}, {d, 2, 3, 2, 0}};
  for (const Merge& m : merges) {
    CXmlCell* head = m.sheet->GetCell(m.row, m.column);
    EXPECT_EQ(m.down, head->GetUnitedRowCount()) << m.row << "," << m.column;
    EXPECT_EQ(m.across, head->GetUnitedColumnCount()) << m.row << "," << m.column;
    // Every cell the merge covers, except the head, must point back to the head.
    for (int r = m.row; r <= m.row + m.down; ++r)
      for (int c = m.column; c <= m.column + m.across; ++c)
        if (r != m.row || c != m.column) EXPECT_EQ(head, m.sheet->GetCell(r, c)->GetUniteCell()) << r << "," << c;
  }
  // C3 lies in no merge.
  EXPECT_EQ(UNITECELL_NONE, s->GetCell(3, 3)->GetUniteType());

  // Styles: the program renames them and drops font names and sizes; find
  // ours by what it keeps.
  CXmlStyles* styles = x.GetXmlStyles();
  bool boldRed = false, bordered = false, fixed = false, italicGreen = false;
  // Each flag is set when any style matches, whatever the program named it.
  for (int i = 0; i < styles->GetXmlStyleCount(); ++i) {
    CXmlStyle* st = styles->GetXmlStyle(i);
    const LOGFONTW& f = st->GetLogFont();
    if (f.lfWeight == 700 && st->GetFontColor() == 0x0000FFu) boldRed = true;
    if (st->GetBorderType() == BORDER_ALL) bordered = true;
    // Either form of the two-decimal format is accepted.
    if (st->GetStyleFormat() == L"Fixed" || st->GetStyleFormat() == L"0.00") fixed = true;
    if (f.lfItalic && st->GetFontColor() == 0x00A000u) italicGreen = true;
  }
  EXPECT_TRUE(boldRed);
  EXPECT_TRUE(bordered);
  EXPECT_TRUE(fixed);
  EXPECT_TRUE(italicGreen);
  // Where a cell names its style, it is the one the program wrote for it.
  CXmlCell* amount = s->GetCell(4, 3);
  // Checked only when the loaded cell names a style at all.
  if (!amount->GetStyleID().empty()) {
    CXmlStyle* st = styles->GetXmlStyle(amount->GetStyleID(), false);
    EXPECT_EQ(amount->GetStyleID(), st->GetStyleID());
    EXPECT_TRUE(st->GetStyleFormat() == L"Fixed" || st->GetStyleFormat() == L"0.00") << Narrow(st->GetStyleFormat());
  }
}
