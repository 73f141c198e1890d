// A workbook in the XML Spreadsheet 2003 format (SpreadsheetML): sheets with
// columns, rows and cells, merged cells, named ranges, data validations,
// print titles, document and custom properties. Written to and read from XML
// text through CXmlDocument; styles and page setup are in xml_excel_style.h.
//
// Rows, columns and cells are 1-based and made on demand; the containers own
// what their Add/Get/Create operations return.
#ifndef TESSEL_ACCESS_EXCEL_XML_EXCEL_H
#define TESSEL_ACCESS_EXCEL_XML_EXCEL_H

#include <vector>

#include "tessel/access/excel/xml_excel_style.h"
#include "tessel/config.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace access {

class CXmlElement;
class CXmlExcel;
class CXmlWorkSheet;
class CXmlWorkSheets;
class CXmlRow;

// Cell value types; the texts are the "ss:Type" values.
enum DATATYPE {
  DATATYPE_STRING = 0,    // "String"
  DATATYPE_DATETIME = 1,  // "DateTime"
  DATATYPE_BOOLEAN = 2,   // "Boolean"
  DATATYPE_NUMBER = 3,    // "Number"
  DATATYPE_ERROR = 4      // "Error"
};

// Data validation types; the texts are the "Type" element values.
enum DATAVALIDATIONTYPE {
  DATAVALIDATION_NONE = 0,  // empty text
  DATAVALIDATION_WHOLE = 1,
  DATAVALIDATION_DECIMAL = 2,
  DATAVALIDATION_LIST = 3,
  DATAVALIDATION_DATE = 4,
  DATAVALIDATION_TIME = 5,
  DATAVALIDATION_TEXTLENGTH = 6,
  DATAVALIDATION_CUSTOM = 7
};

enum UNITECELLTYPE {
  UNITECELL_NONE = 0,     // not merged
  UNITECELL_MASTER = 1,   // top-left cell of a merged area
  UNITECELL_COVERED = 2   // covered by a merged area
};

// 1-based; 0 or less means that part is absent (a whole row or column).
struct EXCELPOSITION {
  int row;
  int column;
};

// A cell value: its type and text.
class TESSEL_API CData {
 public:
  CData() : m_type(DATATYPE_STRING) {}
  CData(DATATYPE type, const CString& text) : m_type(type), m_text(text) {}

  bool SetData(DATATYPE type, const CString& text) {
    m_type = type;
    m_text = text;
    return true;
  }
  void SetData(const CString& text) { m_text = text; }
  void SetDataType(DATATYPE type) { m_type = type; }
  DATATYPE GetDataType() const { return m_type; }
  const CString& GetDataValue() const { return m_text; }

  // text with every occurrence of from replaced by to.
  static CString ReplaceUnIdentify(const CString& text, const CString& from, const CString& to);
  // The pairs applied in order; arrays of different lengths leave text as it is.
  static CString ReplaceUnIdentify(const CString& text, const std::vector<CString>& from,
                                   const std::vector<CString>& to);

 private:
  DATATYPE m_type;
  CString m_text;
};

class TESSEL_API CXmlCell : public CXmlExcelStorageBase {
 public:
  CXmlCell(CXmlRow* row, int column);
  virtual ~CXmlCell();
  CXmlCell(const CXmlCell&) = delete;
  CXmlCell& operator=(const CXmlCell&) = delete;

  bool LoadXmlExcelStorage(CXmlElement* element) override;
  bool SaveXmlExcelStorage(CXmlElement* element) override;

  // COVERED when a master is set, else MASTER when a count is non-zero.
  UNITECELLTYPE GetUniteType() const;
  const CString& GetStyleID() const { return m_styleId; }
  void SetStyleID(const CString& id) { m_styleId = id; }
  const CString& GetCellFormula() const { return m_formula; }
  void SetCellFormula(const CString& formula) { m_formula = formula; }
  const CData& GetCellText() const { return m_data; }
  void SetCellText(const CData& data) { m_data = data; }
  DATATYPE GetCellTextType() const { return m_data.GetDataType(); }
  void SetCellTextType(DATATYPE type) { m_data.SetDataType(type); }
  const CString& GetCellData() const { return m_data.GetDataValue(); }
  void SetCellData(DATATYPE type, const CString& text) { m_data.SetData(type, text); }
  int GetUnitedColumnCount() const { return m_mergeAcross; }
  void SetUnitedColumnCount(int across) { m_mergeAcross = across; }
  int GetUnitedRowCount() const { return m_mergeDown; }
  void SetUnitedRowCount(int down) { m_mergeDown = down; }
  int GetCellColumnID() const { return m_column; }
  int GetCellRowID() const;
  CXmlRow* GetRow() const { return m_row; }
  // The heading cell of the merged area covering this one (null for none).
  CXmlCell* GetUniteCell() const { return m_master; }
  void SetUniteCell(CXmlCell* master) { m_master = master; }
  // No style, formula, value or merge.
  bool IsDefault() const;
  void Clear();

 private:
  friend class CXmlRow;
  friend class CXmlWorkSheet;

  CXmlRow* m_row;
  CString m_styleId;
  int m_column;
  CXmlCell* m_master;
  int m_mergeDown;
  int m_mergeAcross;
  CString m_formula;
  CData m_data;
};

class TESSEL_API CXmlRow : public CXmlExcelStorageBase {
 public:
  CXmlRow(CXmlWorkSheet* sheet, int index);
  virtual ~CXmlRow();
  CXmlRow(const CXmlRow&) = delete;
  CXmlRow& operator=(const CXmlRow&) = delete;

  bool LoadXmlExcelStorage(CXmlElement* element) override;
  bool SaveXmlExcelStorage(CXmlElement* element) override;

  // The cell at that column when it exists, else null.
  CXmlCell* GetCell(int column);
  // Makes the missing cells up to column; null below 1 or above the sheet's
  // column count.
  CXmlCell* AddCell(int column);
  int GetCellCount() const { return static_cast<int>(m_cells.size()); }
  int GetRowIndex() const { return m_index; }
  CXmlWorkSheet* GetWorkSheet() const { return m_sheet; }
  // 0 means the sheet's default height.
  double GetRowHeight() const { return m_height; }
  void SetRowHeight(double height) { m_height = height; }
  int GetAutoFitHeight() const { return m_autoFit; }
  void SetAutoFitHeight(int on) { m_autoFit = on; }
  const CString& GetStyleID() const { return m_styleId; }
  void SetStyleID(const CString& id) { m_styleId = id; }
  // Drops the cells and the row's own settings.
  void Clear();
  // Nothing set on the row or any of its cells.
  bool IsDefault() const;

 private:
  friend class CXmlWorkSheet;
  friend class CXmlCell;

  // The cell slot at column, made when empty (the slot must exist).
  CXmlCell* Materialize(int column);
  // The cell when it was made, else null; never makes one.
  CXmlCell* Peek(int column) const;
  void Truncate(int columns);
  void LoadAttributes(CXmlElement* element);
  void LoadCells(CXmlElement* element);
  void SaveAttributes(CXmlElement* element) const;

  CXmlWorkSheet* m_sheet;
  int m_index;
  double m_height;
  int m_autoFit;
  CString m_styleId;
  // Position = column - 1; a null slot is a cell nothing was set on yet.
  std::vector<CXmlCell*> m_cells;
  int m_cursor;
  int m_isDefaultRow;
};

class TESSEL_API CXmlColumn : public CXmlExcelStorageBase {
 public:
  CXmlColumn(CXmlWorkSheet* sheet, int index);
  virtual ~CXmlColumn();
  CXmlColumn(const CXmlColumn&) = delete;
  CXmlColumn& operator=(const CXmlColumn&) = delete;

  bool LoadXmlExcelStorage(CXmlElement* element) override;
  bool SaveXmlExcelStorage(CXmlElement* element) override;

  int GetColumnIndex() const { return m_index; }
  double GetColumnWidth() const { return m_width; }
  void SetColumnWidth(double width) { m_width = width; }
  int GetAutoFitWidth() const { return m_autoFit; }
  void SetAutoFitWidth(int on) { m_autoFit = on; }
  int GetIsHidden() const { return m_hidden; }
  void SetIsHidden(int on) { m_hidden = on; }
  const CString& GetStyleID() const { return m_styleId; }
  void SetStyleID(const CString& id) { m_styleId = id; }

 private:
  friend class CXmlWorkSheet;

  CXmlWorkSheet* m_sheet;
  int m_index;
  double m_width;
  int m_autoFit;
  int m_hidden;
  CString m_styleId;
  int m_isDefaultColumn;
};

class TESSEL_API CXmlNamedRange final : public CXmlExcelStorageBase {
 public:
  CXmlNamedRange();
  explicit CXmlNamedRange(const CString& name);

  bool LoadXmlExcelStorage(CXmlElement* element) override;
  bool SaveXmlExcelStorage(CXmlElement* element) override;

  const CString& GetName() const { return m_name; }
  void SetName(const CString& name) { m_name = name; }
  const CString& GetSheetName() const { return m_sheet; }
  void SetSheetName(const CString& sheet) { m_sheet = sheet; }
  EXCELPOSITION GetBeginPosition() const { return m_begin; }
  void SetBeginPosition(int row, int column) { m_begin = EXCELPOSITION{row, column}; }
  EXCELPOSITION GetEndPosition() const { return m_end; }
  void SetEndPosition(int row, int column) { m_end = EXCELPOSITION{row, column}; }
  // "=Sheet!R1C1" or "=Sheet!R1C1:R2C2".
  CString GetRefersTo() const;

 private:
  CString m_name;
  CString m_sheet;
  EXCELPOSITION m_begin;
  EXCELPOSITION m_end;
};

class TESSEL_API CXmlDataValidation final : public CXmlExcelStorageBase {
 public:
  explicit CXmlDataValidation(DATAVALIDATIONTYPE type = DATAVALIDATION_NONE);

  bool LoadXmlExcelStorage(CXmlElement* element) override;
  bool SaveXmlExcelStorage(CXmlElement* element) override;

  EXCELPOSITION GetBeginPosition() const { return m_begin; }
  void SetBeginPosition(int row, int column) { m_begin = EXCELPOSITION{row, column}; }
  EXCELPOSITION GetEndPosition() const { return m_end; }
  void SetEndPosition(int row, int column) { m_end = EXCELPOSITION{row, column}; }
  DATAVALIDATIONTYPE GetType() const { return m_type; }
  void SetType(DATAVALIDATIONTYPE type) { m_type = type; }
  const CString& GetValue() const { return m_value; }
  void SetValue(const CString& value) { m_value = value; }
  const CString& GetMin() const { return m_min; }
  void SetMin(const CString& min) { m_min = min; }
  const CString& GetMax() const { return m_max; }
  void SetMax(const CString& max) { m_max = max; }

 private:
  friend class CXmlWorkSheet;

  EXCELPOSITION m_begin;
  EXCELPOSITION m_end;
  DATAVALIDATIONTYPE m_type;
  CString m_value;
  CString m_min;
  CString m_max;
};

class TESSEL_API CXmlExcelProperty {
 public:
  CXmlExcelProperty() : m_type(DATATYPE_STRING) {}
  CXmlExcelProperty(const CString& name, const CString& value, DATATYPE type)
      : m_name(name), m_value(value), m_type(type) {}
  const CString& GetName() const { return m_name; }
  const CString& GetValue() const { return m_value; }
  DATATYPE GetType() const { return m_type; }
  void SetValue(const CString& value, DATATYPE type) {
    m_value = value;
    m_type = type;
  }

 private:
  CString m_name;
  CString m_value;
  DATATYPE m_type;
};

class TESSEL_API CXmlWorkSheet : public CXmlExcelStorageBase {
 public:
  CXmlWorkSheet(CXmlWorkSheets* owner, const CString& name);
  virtual ~CXmlWorkSheet();
  CXmlWorkSheet(const CXmlWorkSheet&) = delete;
  CXmlWorkSheet& operator=(const CXmlWorkSheet&) = delete;

  bool LoadXmlExcelStorage(CXmlElement* element) override;
  bool SaveXmlExcelStorage(CXmlElement* element) override;

  const CString& GetName() const { return m_name; }
  CXmlWorkSheets* GetOwner() const { return m_owner; }

  // Null below 1; otherwise makes every missing row up to index and raises
  // the row count to it. GetRow does the same.
  CXmlRow* AddRow(int index);
  CXmlRow* GetRow(int index) { return AddRow(index); }
  // Deletes the row; the rows below move up one and the row count drops by
  // one. False when there is no such row.
  bool RemoveRow(int index);
  void RemoveAllRow();
  // max(count, 0); rows above it are deleted.
  void SetRowCount(int count);
  int GetRowCount() const { return m_rowCount; }
  // Rows made so far.
  int GetRowArrayCount() const { return static_cast<int>(m_rows.size()); }

  CXmlColumn* AddColumn(int index);
  CXmlColumn* GetColumn(int index) { return AddColumn(index); }
  // Deletes the column and its cells; the columns to its right move left
  // one and the column count drops by one. False when there is no such column.
  bool RemoveColumn(int index);
  void RemoveAllColumn();
  void SetColumnCount(int count);
  int GetColumnCount() const { return m_columnCount; }
  int GetColumnArrayCount() const { return static_cast<int>(m_columns.size()); }

  // The cell, made with its row; null outside 1..row, 1..column count.
  CXmlCell* GetCell(int row, int column);
  bool UniteCell(int row, int column, int downCount, int acrossCount);
  bool UnUniteCell(int row, int column);

  CXmlDataValidation* AddDataValidation(DATAVALIDATIONTYPE type);
  CXmlDataValidation* GetDataValidationAt(int index) const;
  int GetDataValidationCount() const { return static_cast<int>(m_validations.size()); }
  bool DeleteDataValidateionAt(int index);
  void DeleteAllDataValidation();

  // The reference text of the rows or columns printed on every page.
  void SetPrintTitles(const CString& titles) { m_printTitles = titles; }
  const CString& GetPrintTitles() const { return m_printTitles; }
  double GetDefaultRowHeight() const { return m_defaultRowHeight; }
  void SetDefaultRowHeight(double height) { m_defaultRowHeight = height; }
  double GetDefaultColumnWidth() const { return m_defaultColumnWidth; }
  void SetDefaultColumnWidth(double width) { m_defaultColumnWidth = width; }
  int GetAutoFitWidth() const { return m_autoFitWidth; }
  void SetAutoFitWidth(int on) { m_autoFitWidth = on; }
  int GetAutoFitHeight() const { return m_autoFitHeight; }
  void SetAutoFitHeight(int on) { m_autoFitHeight = on; }
  CXmlWorkSheetOptions* GetOptions() { return &m_options; }
  // Drops rows, columns, validations and print titles; defaults again.
  void Clear();

 private:
  friend class CXmlRow;

  CXmlRow* RowSlot(int index);  // made when the slot is empty
  CXmlCell* Peek(int row, int column) const;
  void LoadTable(CXmlElement* table);
  // Cells pointing into a row or column about to go lose their master.
  void DetachMastersIn(int row, int column);
  void ClampMerges();

  CXmlWorkSheets* m_owner;
  std::vector<CXmlRow*> m_rows;  // position = index - 1; null: nothing set yet
  std::vector<CXmlColumn*> m_columns;
  std::vector<CXmlDataValidation*> m_validations;
  CString m_name;
  CString m_printTitles;
  double m_defaultRowHeight;
  double m_defaultColumnWidth;
  int m_columnCount;
  int m_rowCount;
  int m_autoFitWidth;
  int m_autoFitHeight;
  // Cells and rows one load may make beyond those the file names one by one
  // (merged areas, spans): a hostile file must not blow the model up.
  long long m_loadBudget;
  CXmlRow m_defaultRow;
  CXmlColumn m_defaultColumn;
  CXmlWorkSheetOptions m_options;
};

class TESSEL_API CXmlWorkSheets : public CXmlExcelStorageBase {
 public:
  explicit CXmlWorkSheets(CXmlExcel* owner = nullptr);
  virtual ~CXmlWorkSheets();
  CXmlWorkSheets(const CXmlWorkSheets&) = delete;
  CXmlWorkSheets& operator=(const CXmlWorkSheets&) = delete;

  // Loads one "Worksheet" element; saves every sheet under the workbook.
  bool LoadXmlExcelStorage(CXmlElement* element) override;
  bool SaveXmlExcelStorage(CXmlElement* element) override;

  // Null for an empty name, one of 32 characters or more, or one holding
  // : \ / ? * [ ]; the existing sheet when the name is taken.
  CXmlWorkSheet* CreateXmlWorkSheet(const CString& name);
  CXmlWorkSheet* GetXmlWorkSheet(int index) const;
  int GetXmlWorkSheetCount() const { return static_cast<int>(m_sheets.size()); }
  int GetXmlWorkSheetIndex(const CString& name) const;
  bool RemoveXmlWorkSheet(int index);
  void RemoveAllXmlWorkSheet();
  void SetActiveXmlWorkSheet(int index) { m_active = index; }
  CXmlWorkSheet* GetActiveXmlWorkSheet() const;
  void Clear();
  CXmlExcel* GetOwner() const { return m_owner; }

  // The seven characters : \ / ? * [ ] removed (replacement 0) or replaced;
  // empty gives "Sheet1"; cut to 31 characters.
  static CString FomateWorkSheetName(const CString& name, wchar_t replacement);

 private:
  CXmlExcel* m_owner;
  std::vector<CXmlWorkSheet*> m_sheets;
  int m_active;
};

class TESSEL_API CXmlExcel : public CXmlExcelStorageBase {
 public:
  CXmlExcel();
  virtual ~CXmlExcel();
  CXmlExcel(const CXmlExcel&) = delete;
  CXmlExcel& operator=(const CXmlExcel&) = delete;

  // UTF-8 XML text.
  bool SaveXmlExcel(const CString& path);
  // Adds what the file holds to the current content; true once it parsed.
  bool LoadXmlExcel(const CString& path);

  // element becomes the XML declaration holding the workbook.
  bool SaveXmlExcelStorage(CXmlElement* element) override;
  // element is the declaration (the document's root) or the
  // "mso-application" instruction itself.
  bool LoadXmlExcelStorage(CXmlElement* element) override;
  // Properties and workbook settings into / from the "Workbook" element;
  // return it.
  CXmlElement* SaveXmlExcelInfo(CXmlElement* workbook);
  CXmlElement* LoadXmlExcelInfo(CXmlElement* workbook);

  CXmlStyles* GetXmlStyles() { return &m_styles; }
  CXmlWorkSheets* GetXmlWorkSheets() { return &m_sheets; }

  CXmlNamedRange* AddNamedRange(const CString& name);
  CXmlNamedRange* GetNamedRange(const CString& name) const;
  CXmlNamedRange* GetNamedRangeAt(int index) const;
  int GetNamedRangeCount() const { return static_cast<int>(m_names.size()); }
  bool DeleteNamedRange(const CString& name);
  bool DeleteNamedRangeAt(int index);
  void DeleteAllNamedRange();

  void SetPropertyValue(const CString& name, const CString& value, DATATYPE type = DATATYPE_STRING);
  CString GetPropertyValue(const CString& name) const;
  void SetCustomPropertyValue(const CString& name, const CString& value,
                              DATATYPE type = DATATYPE_STRING);
  CString GetCustomPropertyValue(const CString& name) const;
  const std::vector<CXmlExcelProperty>& GetProperties() const { return m_properties; }
  const std::vector<CXmlExcelProperty>& GetCustomProperties() const { return m_custom; }

  void Clear();

 private:
  CXmlStyles m_styles;
  CXmlWorkSheets m_sheets;
  std::vector<CXmlNamedRange*> m_names;
  std::vector<CXmlExcelProperty> m_properties;
  std::vector<CXmlExcelProperty> m_custom;
};

}  // namespace access
}  // namespace tessel

#endif
