// Worksheets: rows, columns and cells made on demand, merged areas, data
// validations and named ranges, written as and read from "Worksheet"
// elements.
#include <algorithm>
#include <cwchar>

#include "access/excel/excel_internal.h"
#include "tessel/access/excel/xml_excel.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

using namespace excel;

namespace {

// The index of each name matches the cell's data type value. Saving writes index 0 for any type
// outside 0..4, and loading turns the matched name's index back into a DATATYPE.
const wchar_t* const kDataTypes[] = {L"String", L"DateTime", L"Boolean", L"Number", L"Error"};
// Index 0 is the empty name, used for DATAVALIDATION_NONE or an out-of-range type on save. Loading
// starts matching at index 1, so an empty Type element never changes the type.
const wchar_t* const kValidationTypes[] = {L"",     L"Whole", L"Decimal",    L"List",
                                           L"Date", L"Time",  L"TextLength", L"Custom"};

// Rows and columns leave out ss:StyleID when this holds. Cells test only for an empty id, so a
// cell still writes "Default".
bool IsDefaultStyle(const CString& id) { return id.empty() || id == L"Default"; }

// Negative text becomes 0, so taking std::min with a kMax constant afterwards keeps the result in
// [0, kMax].
int NonNegative(const wchar_t* v) {
  int n = ParseInt(v);
  return n < 0 ? 0 : n;
}

// "R1C1" or "R1C1:R2C2" (of a list of areas, the first).
void ParseRange(const CString& text, EXCELPOSITION& begin, EXCELPOSITION& end, bool& hasEnd) {
  // Everything from the first comma on is dropped. For example, "R2C3:R4C5,R7C1" keeps
  // "R2C3:R4C5", so begin comes from "R2C3" and end from "R4C5", with hasEnd true. When there is
  // no colon, end is not touched, so callers reset it themselves.
  CString first = text.substr(0, text.find(L','));
  size_t colon = first.find(L':');
  begin = ParseReference(first.substr(0, colon));
  hasEnd = colon != CString::npos;
  if (hasEnd) end = ParseReference(first.substr(colon + 1));
}

// An end of {0, 0} means a single cell, and only the begin reference is written. This is the same
// convention the loaders set up when a range has no colon.
CString RangeText(const EXCELPOSITION& begin, const EXCELPOSITION& end) {
  CString s = Reference(begin);
  if (end.row > 0 || end.column > 0) s += L":" + Reference(end);
  return s;
}

}  // namespace

// ------------------------------------------------------------------ cell

CXmlCell::CXmlCell(CXmlRow* row, int column)
    : m_row(row), m_column(column), m_master(nullptr), m_mergeDown(0), m_mergeAcross(0) {}

CXmlCell::~CXmlCell() {}

// A master pointer wins over the merge counts. Loading and UniteCell zero the counts of covered
// cells, so the two states do not mix in practice.
UNITECELLTYPE CXmlCell::GetUniteType() const {
  if (m_master) return UNITECELL_COVERED;
  if (m_mergeDown != 0 || m_mergeAcross != 0) return UNITECELL_MASTER;
  return UNITECELL_NONE;
}

// A cell with no row reports row 0.
int CXmlCell::GetCellRowID() const { return m_row ? m_row->GetRowIndex() : 0; }

// A covered cell or a merge master never counts as default, so the row that holds it is never
// treated as empty.
bool CXmlCell::IsDefault() const {
  return m_styleId.empty() && m_formula.empty() && m_data.GetDataValue().empty() && !m_master &&
         m_mergeDown == 0 && m_mergeAcross == 0;
}

void CXmlCell::Clear() {
  // Content only: the merge bookkeeping belongs to the sheet's merge calls.
  m_styleId.clear();
  m_formula.clear();
  m_data = CData();
}

// ss:Index is always written, so every saved cell states its column and does not rely on the
// loader's cursor. The Data child appears only for non-empty text, which means a typed value with
// empty text is not saved. The model keeps CR LF line ends and the file gets LF, and the text is
// copied only when a CR is present. A lone CR without LF stays as it is.
bool CXmlCell::SaveXmlExcelStorage(CXmlElement* e) {
  if (!e) return false;
  e->SetElementName(L"Cell");
  e->AddAttrValue(L"ss:Index", IntText(m_column).c_str());
  if (!m_styleId.empty()) e->AddAttrValue(L"ss:StyleID", m_styleId.c_str());
  if (m_mergeAcross != 0) e->AddAttrValue(L"ss:MergeAcross", IntText(m_mergeAcross).c_str());
  if (m_mergeDown != 0) e->AddAttrValue(L"ss:MergeDown", IntText(m_mergeDown).c_str());
  if (!m_formula.empty()) e->AddAttrValue(L"ss:Formula", m_formula.c_str());
  const CString& text = m_data.GetDataValue();
  if (!text.empty()) {
    CXmlElement* data = AddChild(e, L"Data");
    int type = m_data.GetDataType();
    data->AddAttrValue(L"ss:Type", kDataTypes[type >= 0 && type <= 4 ? type : 0]);
    if (text.find(L'\r') == CString::npos)
      data->SetElementText(text.c_str());
    else
      data->SetElementText(ReplaceAll(text, L"\r\n", L"\n").c_str());
  }
  return true;
}

namespace {

// The text of an element and, for rich text (<Font> runs inside <Data>),
// of its descendants in order.
void CollectText(CXmlElement* e, CString& out, int depth) {
  // The parent's own text comes before its children, in document order. An element at depth 17
  // still adds its own text, but nothing below it is read.
  out += e->GetElementText();
  if (depth > 16) return;  // rich text is shallow; a hostile file need not be
  int n = ChildCount(e);
  for (int i = 0; i < n; ++i) CollectText(ChildAt(e, i), out, depth + 1);
}

}  // namespace

// ss:Index is not read here, because the row's LoadCells picks the column. An attribute that is
// missing leaves the current value in place. Merge counts are first clamped to [0, kMax] and then
// trimmed again by the row to fit the sheet's edge.
bool CXmlCell::LoadXmlExcelStorage(CXmlElement* e) {
  if (!e) return false;
  const wchar_t* v;
  if ((v = Attr(e, L"ss:StyleID"))) m_styleId = v;
  if ((v = Attr(e, L"ss:MergeAcross"))) m_mergeAcross = std::min(NonNegative(v), kMaxColumns);
  if ((v = Attr(e, L"ss:MergeDown"))) m_mergeDown = std::min(NonNegative(v), kMaxRows);
  if ((v = Attr(e, L"ss:Formula"))) m_formula = v;
  if (CXmlElement* data = Child(e, L"Data")) {
    DATATYPE type = DATATYPE_STRING;
    // An unknown or missing type name leaves the value as String.
    if ((v = Attr(data, L"ss:Type")))
      for (int i = 0; i < 5; ++i)
        if (std::wcscmp(v, kDataTypes[i]) == 0) type = DATATYPE(i);
    CString text;
    // Child elements mean rich text, so the runs are joined. Otherwise the element's own text is
    // taken.
    if (ChildCount(data) > 0)
      CollectText(data, text, 0);
    else
      text = data->GetElementText();
    // Lines end in CR LF in the model; a file may hold either form.
    if (text.find(L'\n') != CString::npos)
      text = ReplaceAll(ReplaceAll(text, L"\r\n", L"\n"), L"\n", L"\r\n");
    m_data.SetData(type, text);
  }
  return true;
}

// ------------------------------------------------------------------ row

CXmlRow::CXmlRow(CXmlWorkSheet* sheet, int index)
    : m_sheet(sheet), m_index(index), m_height(0), m_autoFit(1), m_cursor(1), m_isDefaultRow(0) {}

CXmlRow::~CXmlRow() {
  // The row owns its cell objects, and null slots hold nothing.
  for (CXmlCell* c : m_cells) delete c;
}

// The column must already lie within 1..m_cells.size(). A null slot stands for an untouched
// default cell and gets an object only on first access.
CXmlCell* CXmlRow::Materialize(int column) {
  CXmlCell*& slot = m_cells[static_cast<size_t>(column - 1)];
  if (!slot) slot = new CXmlCell(this, column);
  return slot;
}

// Unlike GetCell, this never creates a cell object.
CXmlCell* CXmlRow::Peek(int column) const {
  if (column < 1 || column > static_cast<int>(m_cells.size())) return nullptr;
  return m_cells[static_cast<size_t>(column - 1)];
}

// This stays within the row's current width and never widens it, but it does create an object for
// a null slot.
CXmlCell* CXmlRow::GetCell(int column) {
  if (column < 1 || column > static_cast<int>(m_cells.size())) return nullptr;
  return Materialize(column);
}

// The limit is the sheet's column count, not the row's width. Growing fills the new slots with
// null, so only the requested cell gets an object.
CXmlCell* CXmlRow::AddCell(int column) {
  if (column < 1 || !m_sheet || column > m_sheet->GetColumnCount()) return nullptr;
  if (static_cast<size_t>(column) > m_cells.size()) m_cells.resize(static_cast<size_t>(column), nullptr);
  return Materialize(column);
}

// Cells are deleted from the right until at most `columns` remain. A row shorter than that is left
// as it is.
void CXmlRow::Truncate(int columns) {
  while (static_cast<int>(m_cells.size()) > columns) {
    delete m_cells.back();
    m_cells.pop_back();
  }
}

void CXmlRow::Clear() {
  // Covered cells anywhere in the sheet whose master lies in this row are released first, so none
  // keeps a pointer to a master that is about to be deleted. Index 0, the sheet's default row,
  // skips the scan.
  if (m_sheet && m_index > 0) m_sheet->DetachMastersIn(m_index, 0);
  Truncate(0);
  m_height = 0;
  m_autoFit = 1;
  m_styleId.clear();
  m_cursor = 1;
}

// A null slot counts as a default cell.
bool CXmlRow::IsDefault() const {
  if (m_height != 0 || m_autoFit != 1 || !m_styleId.empty()) return false;
  for (CXmlCell* c : m_cells)
    if (c && !c->IsDefault()) return false;
  return true;
}

// Only attributes are written here. Save calls this, and so does the sheet when it writes a
// temporary row for an empty slot.
void CXmlRow::SaveAttributes(CXmlElement* e) const {
  e->SetElementName(L"Row");
  e->AddAttrValue(L"ss:Index", IntText(m_index).c_str());
  if (!IsDefaultStyle(m_styleId)) e->AddAttrValue(L"ss:StyleID", m_styleId.c_str());
  // The attribute is written only when it differs from the sheet's setting. For example, with the
  // sheet at 1 and the row at 0, "0" is written. A row without a sheet compares against 1.
  int sheetAutoFit = m_sheet ? m_sheet->GetAutoFitHeight() : 1;
  if ((m_autoFit != 0) != (sheetAutoFit != 0)) e->AddAttrValue(L"ss:AutoFitHeight", m_autoFit ? L"1" : L"0");
  // 0 is the sheet's default height: writing it would hide the row.
  double defaultHeight = m_sheet ? m_sheet->GetDefaultRowHeight() : 0;
  if (m_height != 0 && m_height != defaultHeight) e->AddAttrValue(L"ss:Height", DblText(m_height).c_str());
}

bool CXmlRow::SaveXmlExcelStorage(CXmlElement* e) {
  if (!e) return false;
  SaveAttributes(e);
  // A row with no cell slots writes no children.
  size_t n = m_cells.size();
  if (n == 0) return true;
  CXmlElements* children = e->GetChildElements(1);
  children->Reserve(n);
  for (size_t i = 0; i < n; ++i) {
    CXmlCell* c = m_cells[i];
    // Covered cells are skipped, since the master's MergeAcross and MergeDown recreate them on
    // load.
    if (c && c->m_master) continue;
    CXmlElement* child = children->Add();
    if (c) {
      c->SaveXmlExcelStorage(child);
    } else {
      child->SetElementName(L"Cell");
      child->AddAttrValue(L"ss:Index", IntText(static_cast<long>(i + 1)).c_str());
    }
  }
  return true;
}

void CXmlRow::LoadAttributes(CXmlElement* e) {
  const wchar_t* v;
  // Any value other than "1" turns auto-fit off.
  if ((v = Attr(e, L"ss:AutoFitHeight"))) m_autoFit = std::wcscmp(v, L"1") == 0 ? 1 : 0;
  if ((v = Attr(e, L"ss:StyleID"))) m_styleId = v;
  if ((v = Attr(e, L"ss:Height"))) m_height = ParseDouble(v);
}

void CXmlRow::LoadCells(CXmlElement* e) {
  // The cursor gives the column for a Cell without ss:Index. It moves past each cell and past the
  // cells that cell covers.
  m_cursor = 1;
  int n = ChildCount(e);
  for (int i = 0; i < n; ++i) {
    CXmlElement* ce = ChildAt(e, i);
    if (!NameIs(ce, L"Cell")) continue;
    const wchar_t* v = Attr(ce, L"ss:Index");
    int column = v ? ParseInt(v) : m_cursor;
    // Out-of-range cells are skipped without moving the cursor.
    if (column < 1 || column > kMaxColumns) continue;
    // A file may leave out or understate the expanded column count.
    if (column > m_sheet->m_columnCount) m_sheet->m_columnCount = column;
    // This cannot return null: column is at least 1 and, after the line above, at most the column
    // count.
    CXmlCell* cell = AddCell(column);
    cell->LoadXmlExcelStorage(ce);
    // Merges are cut at the sheet's maximum edge. For example, a cell two columns short of
    // kMaxColumns with MergeAcross 10 keeps across 2.
    int across = std::min(cell->m_mergeAcross, kMaxColumns - column);
    int down = std::min(cell->m_mergeDown, kMaxRows - m_index);
    cell->m_mergeAcross = across;
    cell->m_mergeDown = down;
    // area is the number of covered cells. For example, down 2 and across 3 give 3*4-1 = 11.
    long long area = (static_cast<long long>(down) + 1) * (across + 1) - 1;
    // The budget is shared by every cell and span in one table load, because LoadTable resets it.
    // A merge that would exceed it is dropped whole, so a file cannot make the loader create an
    // unbounded number of cells.
    if (area > m_sheet->m_loadBudget) {
      across = down = 0;
      cell->m_mergeAcross = cell->m_mergeDown = 0;
    }
    if (across > 0 || down > 0) {
      m_sheet->m_loadBudget -= area;
      // A cell that an earlier merge marked as covered may become a master itself here.
      cell->m_master = nullptr;
      // The column count is widened first, so AddCell accepts the covered columns.
      if (column + across > m_sheet->m_columnCount) m_sheet->m_columnCount = column + across;
      for (int r = m_index; r <= m_index + down; ++r) {
        // Rows below are created through the sheet, which also raises its row count.
        CXmlRow* row = r == m_index ? this : m_sheet->AddRow(r);
        for (int c = column; c <= column + across; ++c) {
          if (r == m_index && c == column) continue;
          // A covered cell that already exists keeps its content, and only its master and merge
          // counts change.
          CXmlCell* covered = row->AddCell(c);
          covered->m_master = cell;
          covered->m_mergeAcross = 0;
          covered->m_mergeDown = 0;
        }
      }
    }
    // The next Cell without an index follows the whole merged area.
    m_cursor = column + across + 1;
  }
}

bool CXmlRow::LoadXmlExcelStorage(CXmlElement* e) {
  // LoadCells uses m_sheet without checking it, so a row with no sheet is refused here. Attributes
  // are loaded before cells.
  if (!e || !m_sheet) return false;
  LoadAttributes(e);
  LoadCells(e);
  return true;
}

// ------------------------------------------------------------------ column

CXmlColumn::CXmlColumn(CXmlWorkSheet* sheet, int index)
    : m_sheet(sheet),
      m_index(index),
      m_width(sheet ? sheet->GetDefaultColumnWidth() : 54.0),
      m_autoFit(sheet ? sheet->GetAutoFitWidth() : 1),
      m_hidden(0),
      m_isDefaultColumn(0) {}

CXmlColumn::~CXmlColumn() {}

// The width is always written, even when it equals the default. Hidden is written only when set.
bool CXmlColumn::SaveXmlExcelStorage(CXmlElement* e) {
  if (!e) return false;
  e->SetElementName(L"Column");
  e->AddAttrValue(L"ss:Index", IntText(m_index).c_str());
  if (!IsDefaultStyle(m_styleId)) e->AddAttrValue(L"ss:StyleID", m_styleId.c_str());
  int sheetAutoFit = m_sheet ? m_sheet->GetAutoFitWidth() : 1;
  if ((m_autoFit != 0) != (sheetAutoFit != 0)) e->AddAttrValue(L"ss:AutoFitWidth", m_autoFit ? L"1" : L"0");
  e->AddAttrValue(L"ss:Width", DblText(m_width).c_str());
  if (m_hidden) e->AddAttrValue(L"ss:Hidden", L"1");
  return true;
}

// A missing attribute keeps the value from the constructor, which took the sheet's defaults.
bool CXmlColumn::LoadXmlExcelStorage(CXmlElement* e) {
  if (!e) return false;
  const wchar_t* v;
  if ((v = Attr(e, L"ss:StyleID"))) m_styleId = v;
  if ((v = Attr(e, L"ss:AutoFitWidth"))) m_autoFit = std::wcscmp(v, L"1") == 0 ? 1 : 0;
  if ((v = Attr(e, L"ss:Width"))) m_width = ParseDouble(v);
  if ((v = Attr(e, L"ss:Hidden"))) m_hidden = std::wcscmp(v, L"1") == 0 ? 1 : 0;
  return true;
}

// ------------------------------------------------------------------ named range

CXmlNamedRange::CXmlNamedRange() : m_begin{0, 0}, m_end{0, 0} {}

CXmlNamedRange::CXmlNamedRange(const CString& name) : m_name(name), m_begin{0, 0}, m_end{0, 0} {}

// The result is "=" + sheet + "!" + range text. With an empty sheet name it begins "=!".
CString CXmlNamedRange::GetRefersTo() const { return L"=" + m_sheet + L"!" + RangeText(m_begin, m_end); }

bool CXmlNamedRange::SaveXmlExcelStorage(CXmlElement* e) {
  if (!e) return false;
  e->SetElementName(L"NamedRange");
  e->AddAttrValue(L"ss:Name", m_name.c_str());
  e->AddAttrValue(L"ss:RefersTo", GetRefersTo().c_str());
  return true;
}

// Any attribute that is missing leaves its field as it was.
bool CXmlNamedRange::LoadXmlExcelStorage(CXmlElement* e) {
  if (!e) return false;
  const wchar_t* v;
  if ((v = Attr(e, L"ss:Name"))) m_name = v;
  if ((v = Attr(e, L"ss:RefersTo"))) {
    CString ref = v;
    if (!ref.empty() && ref[0] == L'=') ref.erase(0, 1);
    // The split is at the last '!', so a sheet name that contains '!' stays whole. For example,
    // "=Sheet1!R1C1:R2C2" gives sheet "Sheet1" and the range "R1C1:R2C2". Without a '!', m_sheet
    // is left unchanged.
    size_t bang = ref.rfind(L'!');
    if (bang != CString::npos) {
      m_sheet = ref.substr(0, bang);
      ref.erase(0, bang + 1);
    }
    bool hasEnd = false;
    ParseRange(ref, m_begin, m_end, hasEnd);
    // A single-cell range stores end as {0, 0}, so RangeText writes it back as one reference.
    if (!hasEnd) m_end = EXCELPOSITION{0, 0};
  }
  return true;
}

// ------------------------------------------------------------------ data validation

CXmlDataValidation::CXmlDataValidation(DATAVALIDATIONTYPE type) : m_begin{0, 0}, m_end{0, 0}, m_type(type) {}

bool CXmlDataValidation::SaveXmlExcelStorage(CXmlElement* e) {
  if (!e) return false;
  e->SetElementName(L"DataValidation");
  e->AddAttrValue(L"xmlns", L"urn:schemas-microsoft-com:office:excel");
  AddTextChild(e, L"Range", RangeText(m_begin, m_end));
  // An out-of-range type is written as index 0, the empty name.
  int type = m_type >= 0 && m_type <= 7 ? m_type : 0;
  AddTextChild(e, L"Type", kValidationTypes[type]);
  // List and Custom write Value. Every other type writes Min and Max, even when these are empty.
  if (m_type == DATAVALIDATION_LIST || m_type == DATAVALIDATION_CUSTOM) {
    AddTextChild(e, L"Value", m_value);
  } else {
    AddTextChild(e, L"Min", m_min);
    AddTextChild(e, L"Max", m_max);
  }
  return true;
}

// Each child that is present overwrites its field, whatever the type. Value, Min and Max are all
// read even when the type uses only some of them.
bool CXmlDataValidation::LoadXmlExcelStorage(CXmlElement* e) {
  if (!e) return false;
  if (CXmlElement* range = Child(e, L"Range")) {
    bool hasEnd = false;
    ParseRange(range->GetElementText(), m_begin, m_end, hasEnd);
    if (!hasEnd) m_end = EXCELPOSITION{0, 0};
  }
  if (CXmlElement* type = Child(e, L"Type")) {
    const wchar_t* t = type->GetElementText();
    // An unrecognised or empty Type text leaves m_type unchanged.
    for (int i = 1; i < 8; ++i)
      if (std::wcscmp(t, kValidationTypes[i]) == 0) m_type = DATAVALIDATIONTYPE(i);
  }
  if (CXmlElement* c = Child(e, L"Value")) m_value = c->GetElementText();
  if (CXmlElement* c = Child(e, L"Min")) m_min = c->GetElementText();
  if (CXmlElement* c = Child(e, L"Max")) m_max = c->GetElementText();
  return true;
}

// ------------------------------------------------------------------ sheet

CXmlWorkSheet::CXmlWorkSheet(CXmlWorkSheets* owner, const CString& name)
    : m_owner(owner),
      m_name(name),
      m_defaultRowHeight(15.0),
      m_defaultColumnWidth(54.0),
      m_columnCount(5),
      m_rowCount(5),
      m_autoFitWidth(1),
      m_autoFitHeight(1),
      m_loadBudget(kLoadBudget),
      m_defaultRow(this, 0),
      m_defaultColumn(this, 0) {
  // The default row and column have index 0, which Clear and similar paths use to tell them apart
  // from real rows.
  m_defaultRow.m_isDefaultRow = 1;
  m_defaultColumn.m_isDefaultColumn = 1;
}

CXmlWorkSheet::~CXmlWorkSheet() {
  // The sheet owns its rows, columns and validations.
  for (CXmlRow* r : m_rows) delete r;
  for (CXmlColumn* c : m_columns) delete c;
  for (CXmlDataValidation* v : m_validations) delete v;
}

// The name and the load budget are kept. Everything else returns to the values the constructor
// sets.
void CXmlWorkSheet::Clear() {
  RemoveAllRow();
  RemoveAllColumn();
  DeleteAllDataValidation();
  m_printTitles.clear();
  m_defaultRowHeight = 15.0;
  m_defaultColumnWidth = 54.0;
  m_columnCount = 5;
  m_rowCount = 5;
  m_autoFitWidth = 1;
  m_autoFitHeight = 1;
  m_options = CXmlWorkSheetOptions();
}

// index must already lie within m_rows. A null slot stands for a default row and gets an object
// only on first access.
CXmlRow* CXmlWorkSheet::RowSlot(int index) {
  CXmlRow*& slot = m_rows[static_cast<size_t>(index - 1)];
  if (!slot) slot = new CXmlRow(this, index);
  return slot;
}

// Growing fills the new slots with null, so only the requested row gets an object. m_rowCount only
// rises here.
CXmlRow* CXmlWorkSheet::AddRow(int index) {
  if (index < 1) return nullptr;
  if (static_cast<size_t>(index) > m_rows.size()) m_rows.resize(static_cast<size_t>(index), nullptr);
  if (m_rowCount < index) m_rowCount = index;
  return RowSlot(index);
}

CXmlCell* CXmlWorkSheet::Peek(int row, int column) const {
  if (row < 1 || row > static_cast<int>(m_rows.size())) return nullptr;
  CXmlRow* r = m_rows[static_cast<size_t>(row - 1)];
  return r ? r->Peek(column) : nullptr;
}

// A value of 0 turns off that criterion. Every cell in the sheet is scanned, and each covered cell
// whose master lies in the given row or column becomes a plain cell that keeps its content.
void CXmlWorkSheet::DetachMastersIn(int row, int column) {
  for (CXmlRow* r : m_rows) {
    if (!r) continue;
    for (CXmlCell* c : r->m_cells) {
      if (!c || !c->m_master) continue;
      CXmlCell* m = c->m_master;
      if ((row > 0 && m->GetCellRowID() == row) || (column > 0 && m->m_column == column)) c->m_master = nullptr;
    }
  }
}

// Merge extents are trimmed to fit the counts. For example, a master in row 4 with mergeDown 5 and
// a row count of 6 ends with mergeDown 2. std::max turns a count below the master's index into 0.
void CXmlWorkSheet::ClampMerges() {
  for (CXmlRow* r : m_rows) {
    if (!r) continue;
    for (CXmlCell* c : r->m_cells) {
      if (!c) continue;
      c->m_mergeDown = std::max(0, std::min(c->m_mergeDown, m_rowCount - r->m_index));
      c->m_mergeAcross = std::max(0, std::min(c->m_mergeAcross, m_columnCount - c->m_column));
    }
  }
}

bool CXmlWorkSheet::RemoveRow(int index) {
  // The limit is m_rows.size(), so a row beyond the last created slot cannot be removed even if
  // m_rowCount covers it.
  if (index < 1 || index > static_cast<int>(m_rows.size())) return false;
  DetachMastersIn(index, 0);
  // Areas reaching into the row from above lose one row.
  for (int r = 1; r < index; ++r) {
    CXmlRow* row = m_rows[static_cast<size_t>(r - 1)];
    if (!row) continue;
    for (CXmlCell* c : row->m_cells)
      if (c && c->m_mergeDown > 0 && r + c->m_mergeDown >= index) --c->m_mergeDown;
  }
  delete m_rows[static_cast<size_t>(index - 1)];
  m_rows.erase(m_rows.begin() + (index - 1));
  // Rows after the removed one move up by one. Their cells report the new index through
  // GetCellRowID.
  for (size_t i = static_cast<size_t>(index - 1); i < m_rows.size(); ++i)
    if (m_rows[i]) m_rows[i]->m_index = static_cast<int>(i + 1);
  if (m_rowCount >= index) --m_rowCount;
  return true;
}

// Row objects are deleted, but m_rowCount stays as it was.
void CXmlWorkSheet::RemoveAllRow() {
  for (CXmlRow* r : m_rows) delete r;
  m_rows.clear();
}

// Raising the count creates no row objects. Lowering it removes rows from the bottom, first
// releasing the covered cells whose masters lie in each row being removed.
void CXmlWorkSheet::SetRowCount(int count) {
  count = std::max(count, 0);
  while (static_cast<int>(m_rows.size()) > count) {
    DetachMastersIn(static_cast<int>(m_rows.size()), 0);
    delete m_rows.back();
    m_rows.pop_back();
  }
  m_rowCount = count;
  ClampMerges();
}

// Unlike rows, columns are kept dense: every missing column up to index gets an object, numbered
// by its position.
CXmlColumn* CXmlWorkSheet::AddColumn(int index) {
  if (index < 1) return nullptr;
  m_columns.reserve(static_cast<size_t>(index));
  while (static_cast<int>(m_columns.size()) < index)
    m_columns.push_back(new CXmlColumn(this, static_cast<int>(m_columns.size()) + 1));
  if (m_columnCount < index) m_columnCount = index;
  return m_columns[static_cast<size_t>(index - 1)];
}

// The limit is m_columnCount, so a column with no object or cells can still be removed. Only the
// count drops in that case.
bool CXmlWorkSheet::RemoveColumn(int index) {
  if (index < 1 || index > m_columnCount) return false;
  DetachMastersIn(0, index);
  for (CXmlRow* row : m_rows) {
    if (!row) continue;
    for (CXmlCell* c : row->m_cells)
      if (c && c->m_mergeAcross > 0 && c->m_column < index && c->m_column + c->m_mergeAcross >= index)
        --c->m_mergeAcross;
    if (index <= static_cast<int>(row->m_cells.size())) {
      delete row->m_cells[static_cast<size_t>(index - 1)];
      row->m_cells.erase(row->m_cells.begin() + (index - 1));
      // Cells to the right move left by one, so their column numbers are rewritten.
      for (size_t i = static_cast<size_t>(index - 1); i < row->m_cells.size(); ++i)
        if (row->m_cells[i]) row->m_cells[i]->m_column = static_cast<int>(i + 1);
    }
  }
  if (index <= static_cast<int>(m_columns.size())) {
    delete m_columns[static_cast<size_t>(index - 1)];
    m_columns.erase(m_columns.begin() + (index - 1));
    for (size_t i = static_cast<size_t>(index - 1); i < m_columns.size(); ++i)
      m_columns[i]->m_index = static_cast<int>(i + 1);
  }
  --m_columnCount;
  return true;
}

void CXmlWorkSheet::RemoveAllColumn() {
  for (CXmlColumn* c : m_columns) delete c;
  m_columns.clear();
}

void CXmlWorkSheet::SetColumnCount(int count) {
  count = std::max(count, 0);
  while (static_cast<int>(m_columns.size()) > count) {
    delete m_columns.back();
    m_columns.pop_back();
  }
  for (CXmlRow* r : m_rows)
    if (r) r->Truncate(count);  // covered cells lie right of their masters: gone too
  m_columnCount = count;
  ClampMerges();
}

// The column must lie within m_columnCount, but the row has no upper limit here. AddRow creates
// the row if needed and raises the row count.
CXmlCell* CXmlWorkSheet::GetCell(int row, int column) {
  if (row < 1 || column < 1 || column > m_columnCount) return nullptr;
  return AddRow(row)->AddCell(column);
}

bool CXmlWorkSheet::UniteCell(int row, int column, int down, int across) {
  if (row < 1 || column < 1 || down < 0 || across < 0) return false;
  // Every check runs before anything changes, so a refusal leaves the sheet untouched. long long
  // keeps row + down from overflowing. For example, row 3 with down 2 needs a row count of at
  // least 5.
  if (static_cast<long long>(row) + down > m_rowCount || static_cast<long long>(column) + across > m_columnCount)
    return false;
  CXmlCell* head = Peek(row, column);
  if (head && head->m_master) return false;
  for (int r = row; r <= row + down; ++r) {
    for (int c = column; c <= column + across; ++c) {
      if (r == row && c == column) continue;
      CXmlCell* cell = Peek(r, c);
      // A missing cell, or one already covered by this same head, does not block the merge.
      if (!cell || (head && cell->m_master == head)) continue;
      if (cell->m_master || cell->m_mergeDown != 0 || cell->m_mergeAcross != 0) return false;
    }
  }
  // An existing merge on the head is released first, so re-uniting with a smaller area frees the
  // cells it no longer covers.
  if (head && (head->m_mergeDown != 0 || head->m_mergeAcross != 0)) UnUniteCell(row, column);
  // This cannot return null, because column was checked against m_columnCount above.
  head = GetCell(row, column);
  for (int r = row; r <= row + down; ++r) {
    CXmlRow* rowObj = AddRow(r);
    for (int c = column; c <= column + across; ++c) {
      if (r == row && c == column) continue;
      CXmlCell* cell = rowObj->AddCell(c);
      cell->m_master = head;
      cell->m_mergeDown = 0;
      cell->m_mergeAcross = 0;
    }
  }
  head->m_master = nullptr;
  head->m_mergeDown = down;
  head->m_mergeAcross = across;
  return true;
}

// Covered cells keep their content. Rows past m_rows end the loop, and Peek returns null past a
// row's width.
bool CXmlWorkSheet::UnUniteCell(int row, int column) {
  CXmlCell* head = Peek(row, column);
  if (!head || head->m_master || (head->m_mergeDown == 0 && head->m_mergeAcross == 0)) return false;
  for (long long r = row; r <= static_cast<long long>(row) + head->m_mergeDown; ++r) {
    if (r > static_cast<long long>(m_rows.size())) break;
    for (long long c = column; c <= static_cast<long long>(column) + head->m_mergeAcross; ++c) {
      CXmlCell* cell = Peek(static_cast<int>(r), static_cast<int>(c));
      if (cell && cell->m_master == head) cell->m_master = nullptr;
    }
  }
  head->m_mergeDown = 0;
  head->m_mergeAcross = 0;
  return true;
}

CXmlDataValidation* CXmlWorkSheet::AddDataValidation(DATAVALIDATIONTYPE type) {
  // Reserving before the new means a failed reserve leaks nothing, and the push_back that follows
  // cannot reallocate.
  m_validations.reserve(m_validations.size() + 1);
  CXmlDataValidation* v = new CXmlDataValidation(type);
  m_validations.push_back(v);
  return v;
}

CXmlDataValidation* CXmlWorkSheet::GetDataValidationAt(int index) const {
  // The index is zero-based.
  if (index < 0 || index >= static_cast<int>(m_validations.size())) return nullptr;
  return m_validations[static_cast<size_t>(index)];
}

bool CXmlWorkSheet::DeleteDataValidateionAt(int index) {
  if (index < 0 || index >= static_cast<int>(m_validations.size())) return false;
  delete m_validations[static_cast<size_t>(index)];
  m_validations.erase(m_validations.begin() + index);
  return true;
}

// The sheet owns every validation, so each one is deleted.
void CXmlWorkSheet::DeleteAllDataValidation() {
  for (CXmlDataValidation* v : m_validations) delete v;
  m_validations.clear();
}

bool CXmlWorkSheet::SaveXmlExcelStorage(CXmlElement* e) {
  if (!e) return false;
  e->SetElementName(L"Worksheet");
  e->AddAttrValue(L"ss:Name", m_name.c_str());
  if (!m_printTitles.empty()) {
    // Print titles are written as a NamedRange called Print_Titles under Names, which is how
    // LoadXmlExcelStorage finds them.
    CXmlElement* range = AddChild(AddChild(e, L"Names"), L"NamedRange");
    range->AddAttrValue(L"ss:Name", L"Print_Titles");
    range->AddAttrValue(L"ss:RefersTo", m_printTitles.c_str());
  }
  CXmlElement* table = AddChild(e, L"Table");
  table->AddAttrValue(L"ss:ExpandedColumnCount", IntText(m_columnCount).c_str());
  table->AddAttrValue(L"ss:ExpandedRowCount", IntText(m_rowCount).c_str());
  table->AddAttrValue(L"x:FullColumns", L"1");
  table->AddAttrValue(L"x:FullRows", L"1");
  table->AddAttrValue(L"ss:DefaultColumnWidth", DblText(m_defaultColumnWidth).c_str());
  table->AddAttrValue(L"ss:DefaultRowHeight", DblText(m_defaultRowHeight).c_str());
  CXmlElements* children = table->GetChildElements(1);
  // Column objects are written before rows, and every column has an object up to the last, since
  // AddColumn keeps them dense.
  children->Reserve(m_columns.size() + m_rows.size());
  for (CXmlColumn* c : m_columns) c->SaveXmlExcelStorage(children->Add());
  for (size_t i = 0; i < m_rows.size(); ++i) {
    CXmlRow* r = m_rows[i];
    if (r) {
      r->SaveXmlExcelStorage(children->Add());
    } else {
      // A temporary row stands in for an empty slot, so each row index up to the last appears in
      // the file. It has no cells and writes only Index and the attributes that differ from the
      // sheet.
      CXmlRow fresh(this, static_cast<int>(i + 1));
      fresh.SaveXmlExcelStorage(children->Add());
    }
  }
  // WorksheetOptions and the validations follow Table, in that order.
  m_options.SaveXmlExcelStorage(AddChild(e, L"WorksheetOptions"));
  for (CXmlDataValidation* v : m_validations) v->SaveXmlExcelStorage(AddChild(e, L"DataValidation"));
  return true;
}

void CXmlWorkSheet::LoadTable(CXmlElement* table) {
  // Every table load starts with a full budget, shared by column spans, formatted row spans and
  // merges.
  m_loadBudget = kLoadBudget;
  const wchar_t* v;
  // These are the counts used when the Table does not state them.
  int columns = 1, rows = 2;
  if ((v = Attr(table, L"ss:ExpandedColumnCount"))) columns = std::min(NonNegative(v), kMaxColumns);
  if ((v = Attr(table, L"ss:ExpandedRowCount"))) rows = std::min(NonNegative(v), kMaxRows);
  // The stated counts, never below what the sheet already holds.
  int held = static_cast<int>(m_columns.size());
  for (CXmlRow* r : m_rows)
    if (r) held = std::max(held, r->GetCellCount());
  m_columnCount = std::max(columns, held);
  m_rowCount = std::max(rows, static_cast<int>(m_rows.size()));
  if ((v = Attr(table, L"ss:DefaultColumnWidth"))) m_defaultColumnWidth = ParseDouble(v);
  if ((v = Attr(table, L"ss:DefaultRowHeight"))) m_defaultRowHeight = ParseDouble(v);

  // Without ss:Index a column or row follows the one before it; ss:Span
  // repeats it over that many more.
  int nextColumn = 1, nextRow = 1;
  int n = ChildCount(table);
  for (int i = 0; i < n; ++i) {
    CXmlElement* e = ChildAt(table, i);
    if (NameIs(e, L"Column")) {
      int index = (v = Attr(e, L"ss:Index")) ? ParseInt(v) : nextColumn;
      if (index < 1 || index > kMaxColumns) continue;
      // For example, Index=3 with Span=2 loads columns 3, 4 and 5, and the next column without an
      // index becomes 6. A span larger than the remaining budget is set to 0, so only the one
      // column loads.
      int span = (v = Attr(e, L"ss:Span")) ? std::min(NonNegative(v), kMaxColumns - index) : 0;
      if (span > m_loadBudget) span = 0;
      m_loadBudget -= span;
      for (int k = index; k <= index + span; ++k) AddColumn(k)->LoadXmlExcelStorage(e);
      nextColumn = index + span + 1;
    } else if (NameIs(e, L"Row")) {
      int index = (v = Attr(e, L"ss:Index")) ? ParseInt(v) : nextRow;
      if (index < 1 || index > kMaxRows) continue;
      int span = (v = Attr(e, L"ss:Span")) ? std::min(NonNegative(v), kMaxRows - index) : 0;
      // Cells load only into the first row of a span, and the repeated rows get attributes alone.
      AddRow(index)->LoadXmlExcelStorage(e);
      if (span > 0) {
        // Spanned rows get objects only when the element carries formatting and the budget allows
        // it.
        bool formatted = Attr(e, L"ss:Height") || Attr(e, L"ss:StyleID") || Attr(e, L"ss:AutoFitHeight");
        if (formatted && span <= m_loadBudget) {
          m_loadBudget -= span;
          for (int k = index + 1; k <= index + span; ++k) AddRow(k)->LoadAttributes(e);
        } else {
          // Plain rows need no objects: empty slots are default rows.
          if (static_cast<size_t>(index + span) > m_rows.size())
            m_rows.resize(static_cast<size_t>(index + span), nullptr);
          m_rowCount = std::max(m_rowCount, index + span);
        }
      }
      // The next Row without ss:Index follows the whole span.
      nextRow = index + span + 1;
    }
  }
}

bool CXmlWorkSheet::LoadXmlExcelStorage(CXmlElement* e) {
  if (!e) return false;
  if (CXmlElement* names = Child(e, L"Names")) {
    int n = ChildCount(names);
    for (int i = 0; i < n; ++i) {
      CXmlElement* range = ChildAt(names, i);
      const wchar_t* name = Attr(range, L"ss:Name");
      // The name is matched without regard to ASCII case, and when several match, the last one
      // wins. A missing RefersTo gives empty print titles. Other named ranges are not read here.
      if (NameIs(range, L"NamedRange") && name && AsciiEqualNoCase(name, L"Print_Titles")) {
        const wchar_t* refers = Attr(range, L"ss:RefersTo");
        m_printTitles = refers ? refers : L"";
      }
    }
  }
  if (CXmlElement* table = Child(e, L"Table")) LoadTable(table);
  if (CXmlElement* options = Child(e, L"WorksheetOptions")) m_options.LoadXmlExcelStorage(options);
  int n = ChildCount(e);
  for (int i = 0; i < n; ++i) {
    CXmlElement* c = ChildAt(e, i);
    if (!NameIs(c, L"DataValidation")) continue;
    // Validations are appended to any the sheet already holds. Each one starts with begin and end
    // both at {1, 1} before its element is read.
    CXmlDataValidation* v = AddDataValidation(DATAVALIDATION_NONE);
    v->m_begin = EXCELPOSITION{1, 1};
    v->m_end = EXCELPOSITION{1, 1};
    v->LoadXmlExcelStorage(c);
  }
  return true;
}

// ------------------------------------------------------------------ sheets

CXmlWorkSheets::CXmlWorkSheets(CXmlExcel* owner) : m_owner(owner), m_active(-1) {}

CXmlWorkSheets::~CXmlWorkSheets() { RemoveAllXmlWorkSheet(); }

namespace {
const wchar_t kBadSheetChars[] = L":\\/?*[]";
}

CString CXmlWorkSheets::FomateWorkSheetName(const CString& name, wchar_t replacement) {
  CString out;
  out.reserve(name.size());
  for (wchar_t c : name) {
    // The c != 0 test matters because wcschr matches the terminator when it searches for 0.
    // Without it, a NUL would be treated as a bad character, but with it, embedded NULs are copied
    // through. A replacement of 0 drops bad characters instead of replacing them. For example,
    // "Q1/Q2" with '_' gives "Q1_Q2".
    if (std::wcschr(kBadSheetChars, c) && c != 0) {
      if (replacement) out += replacement;
    } else {
      out += c;
    }
  }
  // An empty result falls back to "Sheet1", and a long one is cut to 31 characters.
  if (out.empty()) out = L"Sheet1";
  if (out.size() >= 32) out.resize(31);
  return out;
}

CXmlWorkSheet* CXmlWorkSheets::CreateXmlWorkSheet(const CString& name) {
  // The same limits that FomateWorkSheetName applies are checked here, but a name that breaks them
  // is refused rather than fixed.
  if (name.empty() || name.size() >= 32) return nullptr;
  for (wchar_t c : name)
    if (c == 0 || std::wcschr(kBadSheetChars, c)) return nullptr;
  int i = GetXmlWorkSheetIndex(name);
  // A sheet with the same name is returned rather than duplicated. Names are compared exactly, so
  // case matters.
  if (i >= 0) return m_sheets[static_cast<size_t>(i)];
  m_sheets.reserve(m_sheets.size() + 1);
  CXmlWorkSheet* s = new CXmlWorkSheet(this, name);
  m_sheets.push_back(s);
  return s;
}

CXmlWorkSheet* CXmlWorkSheets::GetXmlWorkSheet(int index) const {
  if (index < 0 || index >= static_cast<int>(m_sheets.size())) return nullptr;
  return m_sheets[static_cast<size_t>(index)];
}

int CXmlWorkSheets::GetXmlWorkSheetIndex(const CString& name) const {
  for (size_t i = 0; i < m_sheets.size(); ++i)
    if (m_sheets[i]->GetName() == name) return static_cast<int>(i);
  return -1;
}

bool CXmlWorkSheets::RemoveXmlWorkSheet(int index) {
  if (index < 0 || index >= static_cast<int>(m_sheets.size())) return false;
  delete m_sheets[static_cast<size_t>(index)];
  m_sheets.erase(m_sheets.begin() + index);
  // Other sheets move down by one, so the active index follows them. For example, active 3 with
  // sheet 1 removed becomes 2. Removing the active sheet leaves no sheet active.
  if (m_active > index)
    --m_active;
  else if (m_active == index)
    m_active = -1;
  return true;
}

void CXmlWorkSheets::RemoveAllXmlWorkSheet() {
  for (CXmlWorkSheet* s : m_sheets) delete s;
  m_sheets.clear();
  m_active = -1;
}

// With -1, which means no active sheet, this returns null.
CXmlWorkSheet* CXmlWorkSheets::GetActiveXmlWorkSheet() const { return GetXmlWorkSheet(m_active); }

void CXmlWorkSheets::Clear() { RemoveAllXmlWorkSheet(); }

// Sheets are written in their list order, as Worksheet children of the workbook element.
bool CXmlWorkSheets::SaveXmlExcelStorage(CXmlElement* workbook) {
  if (!workbook) return false;
  for (CXmlWorkSheet* s : m_sheets) s->SaveXmlExcelStorage(AddChild(workbook, L"Worksheet"));
  return true;
}

// Each call reads one Worksheet element. A name that is missing, empty or invalid returns false. A
// name that already exists loads into that sheet again without clearing it first.
bool CXmlWorkSheets::LoadXmlExcelStorage(CXmlElement* e) {
  if (!e) return false;
  const wchar_t* name = Attr(e, L"ss:Name");
  if (!name || !*name) return false;
  CXmlWorkSheet* s = CreateXmlWorkSheet(name);
  return s && s->LoadXmlExcelStorage(e);
}

}  // namespace access
}  // namespace tessel
