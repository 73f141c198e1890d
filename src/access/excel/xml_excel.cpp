// The workbook: the document around the sheets (declaration, the
// "mso-application" instruction, namespaces, properties, names, styles) and
// the file operations.
#include <new>

#include "access/excel/excel_internal.h"
#include "tessel/access/excel/xml_excel.h"
#include "tessel/access/xml/xml_document.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

using namespace excel;

namespace {

// Namespace texts written on the Workbook element and its property blocks; the data-type one is
// declared only when custom properties exist.
const wchar_t kNsSpreadsheet[] = L"urn:schemas-microsoft-com:office:spreadsheet";
const wchar_t kNsOffice[] = L"urn:schemas-microsoft-com:office:office";
const wchar_t kNsExcel[] = L"urn:schemas-microsoft-com:office:excel";
const wchar_t kNsDataTypes[] = L"uuid:C2F41010-65B3-11d1-A29F-00AA00C14882";
const wchar_t kNsHtml[] = L"http://www.w3.org/TR/REC-html40";

// An empty name is ignored. An existing name is updated in place, keeping its position and so the
// order it is saved in. A new name is appended.
void SetProperty(std::vector<CXmlExcelProperty>& list, const CString& name, const CString& value, DATATYPE type) {
  if (name.empty()) return;
  for (CXmlExcelProperty& p : list) {
    if (p.GetName() == name) {
      p.SetValue(value, type);
      return;
    }
  }
  list.push_back(CXmlExcelProperty(name, value, type));
}

// A missing name and an empty value both give an empty string.
CString GetProperty(const std::vector<CXmlExcelProperty>& list, const CString& name) {
  for (const CXmlExcelProperty& p : list)
    if (p.GetName() == name) return p.GetValue();
  return CString();
}

// Property names as we write them; the office prefix another writer may
// use is dropped.
CString PropertyName(CXmlElement* e) {
  // Only an "o:" or "O:" prefix is removed; any other prefix stays part of the name. The second
  // character is read only after the first matched, so a one-letter name stops at its terminator.
  const wchar_t* name = e->GetElementName();
  if ((name[0] == L'o' || name[0] == L'O') && name[1] == L':') return name + 2;
  return name;
}

bool IsInstruction(CXmlElement* e, const wchar_t* name) {
  return e->GetType() == node_pi && AsciiEqualNoCase(e->GetElementName(), name);
}

// The "mso-application" instruction: the node itself, or one nested in the
// declaration and instructions that hold the rest of the document.
CXmlElement* FindMsoApplication(CXmlElement* root) {
  // Follows one chain downwards, at each level taking the first child that is an instruction or
  // declaration, and stops when a level has none; an "mso-application" instruction off that chain
  // is not found.
  CXmlElement* node = root;
  while (node) {
    if (IsInstruction(node, L"mso-application")) return node;
    CXmlElement* next = nullptr;
    int n = ChildCount(node);
    for (int i = 0; i < n && !next; ++i) {
      CXmlElement* c = ChildAt(node, i);
      if (c->GetType() == node_pi || c->GetType() == node_declaration) next = c;
    }
    node = next;
  }
  return nullptr;
}

}  // namespace

// ------------------------------------------------------------------ value

CString CData::ReplaceUnIdentify(const CString& text, const CString& from, const CString& to) {
  return ReplaceAll(text, from, to);
}

CString CData::ReplaceUnIdentify(const CString& text, const std::vector<CString>& from,
                                 const std::vector<CString>& to) {
  // Lists of different length leave the text as it is. Pairs apply in order, each to the result of
  // the ones before, so from {"a","b"} and to {"b","c"} turns "a" into "c".
  if (from.size() != to.size()) return text;
  CString out = text;
  for (size_t i = 0; i < from.size(); ++i) out = ReplaceAll(out, from[i], to[i]);
  return out;
}

// ------------------------------------------------------------------ workbook

CXmlExcel::CXmlExcel() : m_styles(this), m_sheets(this) {}

// Named ranges are held by raw pointer and deleted here; styles and sheets are members that clean
// up after themselves.
CXmlExcel::~CXmlExcel() { DeleteAllNamedRange(); }

// The styles' Clear puts a "Default" style back, so a cleared workbook still holds one style.
void CXmlExcel::Clear() {
  m_styles.Clear();
  m_sheets.Clear();
  DeleteAllNamedRange();
  m_properties.clear();
  m_custom.clear();
}

CXmlNamedRange* CXmlExcel::AddNamedRange(const CString& name) {
  // A name already present returns its range, so names added through this call stay unique.
  if (CXmlNamedRange* r = GetNamedRange(name)) return r;
  // Reserving before the new means push_back cannot throw after the allocation, so the range is
  // never left without an owner.
  m_names.reserve(m_names.size() + 1);
  CXmlNamedRange* r = new CXmlNamedRange(name);
  m_names.push_back(r);
  return r;
}

CXmlNamedRange* CXmlExcel::GetNamedRange(const CString& name) const {
  for (CXmlNamedRange* r : m_names)
    if (r->GetName() == name) return r;
  return nullptr;
}

CXmlNamedRange* CXmlExcel::GetNamedRangeAt(int index) const {
  if (index < 0 || index >= static_cast<int>(m_names.size())) return nullptr;
  return m_names[static_cast<size_t>(index)];
}

// Names compare exactly, and only the first match is removed.
bool CXmlExcel::DeleteNamedRange(const CString& name) {
  for (size_t i = 0; i < m_names.size(); ++i)
    if (m_names[i]->GetName() == name) return DeleteNamedRangeAt(static_cast<int>(i));
  return false;
}

bool CXmlExcel::DeleteNamedRangeAt(int index) {
  if (index < 0 || index >= static_cast<int>(m_names.size())) return false;
  delete m_names[static_cast<size_t>(index)];
  m_names.erase(m_names.begin() + index);
  return true;
}

void CXmlExcel::DeleteAllNamedRange() {
  for (CXmlNamedRange* r : m_names) delete r;
  m_names.clear();
}

void CXmlExcel::SetPropertyValue(const CString& name, const CString& value, DATATYPE type) {
  SetProperty(m_properties, name, value, type);
}

CString CXmlExcel::GetPropertyValue(const CString& name) const { return GetProperty(m_properties, name); }

void CXmlExcel::SetCustomPropertyValue(const CString& name, const CString& value, DATATYPE type) {
  SetProperty(m_custom, name, value, type);
}

CString CXmlExcel::GetCustomPropertyValue(const CString& name) const { return GetProperty(m_custom, name); }

CXmlElement* CXmlExcel::SaveXmlExcelInfo(CXmlElement* workbook) {
  if (!workbook) return nullptr;
  // DocumentProperties and CustomDocumentProperties are written even when their lists are empty,
  // each with the office namespace as its default.
  CXmlElement* doc = AddChild(workbook, L"DocumentProperties");
  doc->AddAttrValue(L"xmlns", kNsOffice);
  for (const CXmlExcelProperty& p : m_properties) AddTextChild(doc, p.GetName().c_str(), p.GetValue());

  CXmlElement* custom = AddChild(workbook, L"CustomDocumentProperties");
  custom->AddAttrValue(L"xmlns", kNsOffice);
  for (const CXmlExcelProperty& p : m_custom) {
    CXmlElement* e = AddTextChild(custom, p.GetName().c_str(), p.GetValue());
    // Types other than number, boolean and date-time are saved as "string"; LoadXmlExcelInfo maps
    // the same four words back.
    const wchar_t* type = L"string";
    switch (p.GetType()) {
      case DATATYPE_NUMBER: type = L"float"; break;
      case DATATYPE_BOOLEAN: type = L"boolean"; break;
      case DATATYPE_DATETIME: type = L"dateTime.tz"; break;
      default: break;
    }
    e->AddAttrValue(L"dt:dt", type);
  }

  CXmlElement* book = AddChild(workbook, L"ExcelWorkbook");
  book->AddAttrValue(L"xmlns", kNsExcel);
  // Window size, position and protection are fixed values; nothing in the load path reads them
  // back.
  AddTextChild(book, L"WindowHeight", L"8700");
  AddTextChild(book, L"WindowWidth", L"15480");
  AddTextChild(book, L"WindowTopX", L"0");
  AddTextChild(book, L"WindowTopY", L"0");
  AddTextChild(book, L"ProtectStructure", L"False");
  AddTextChild(book, L"ProtectWindows", L"False");
  return workbook;
}

CXmlElement* CXmlExcel::LoadXmlExcelInfo(CXmlElement* workbook) {
  if (!workbook) return nullptr;
  if (CXmlElement* doc = Child(workbook, L"DocumentProperties")) {
    int n = ChildCount(doc);
    for (int i = 0; i < n; ++i) {
      CXmlElement* e = ChildAt(doc, i);
      // Every document property loads as a string, and non-element children are skipped. A name
      // repeated in the file keeps its last value, since SetPropertyValue updates an existing
      // entry.
      if (e->GetType() == node_element) SetPropertyValue(PropertyName(e), e->GetElementText(), DATATYPE_STRING);
    }
  }
  if (CXmlElement* custom = Child(workbook, L"CustomDocumentProperties")) {
    int n = ChildCount(custom);
    for (int i = 0; i < n; ++i) {
      CXmlElement* e = ChildAt(custom, i);
      if (e->GetType() != node_element) continue;
      // A missing or unknown dt:dt becomes a string property.
      const wchar_t* dt = Attr(e, L"dt:dt");
      CString t = dt ? dt : L"";
      DATATYPE type = DATATYPE_STRING;
      if (t == L"float")
        type = DATATYPE_NUMBER;
      else if (t == L"boolean")
        type = DATATYPE_BOOLEAN;
      else if (t == L"dateTime.tz")
        type = DATATYPE_DATETIME;
      SetCustomPropertyValue(PropertyName(e), e->GetElementText(), type);
    }
  }
  return workbook;
}

bool CXmlExcel::SaveXmlExcelStorage(CXmlElement* root) {
  if (!root) return false;
  // The root is emptied first, so saving into a document that already has content replaces that
  // content rather than adding to it.
  root->reset();
  root->SetIsDeclaration(1);
  root->AddAttrValue(L"version", L"1.0");
  CXmlElement* pi = AddChild(root, L"mso-application");
  pi->SetType(node_pi);
  pi->AddAttrValue(L"progid", L"Excel.Sheet");

  CXmlElement* wb = AddChild(root, L"Workbook");
  wb->AddAttrValue(L"xmlns", kNsSpreadsheet);
  wb->AddAttrValue(L"xmlns:o", kNsOffice);
  wb->AddAttrValue(L"xmlns:x", kNsExcel);
  wb->AddAttrValue(L"xmlns:ss", kNsSpreadsheet);
  if (!m_custom.empty()) wb->AddAttrValue(L"xmlns:dt", kNsDataTypes);
  wb->AddAttrValue(L"xmlns:html", kNsHtml);

  SaveXmlExcelInfo(wb);
  // The Names element is always written; ranges whose name is empty are left out.
  CXmlElement* names = AddChild(wb, L"Names");
  for (CXmlNamedRange* r : m_names)
    if (!r->GetName().empty()) r->SaveXmlExcelStorage(AddChild(names, L"NamedRange"));
  m_styles.SaveXmlExcelStorage(AddChild(wb, L"Styles"));
  // Sheets are added straight under the workbook after Names and Styles, which keeps the order
  // properties, names, styles, sheets.
  m_sheets.SaveXmlExcelStorage(wb);
  return true;
}

bool CXmlExcel::LoadXmlExcelStorage(CXmlElement* root) {
  if (!root) return false;
  // The workbook is looked for as a child of the "mso-application" instruction; without that
  // instruction or that workbook nothing loads and the result is false.
  CXmlElement* pi = FindMsoApplication(root);
  CXmlElement* wb = pi ? Child(pi, L"Workbook") : nullptr;
  if (!wb) return false;
  // Nothing is cleared before loading, so properties and styles merge with what the model already
  // holds.
  LoadXmlExcelInfo(wb);
  if (CXmlElement* names = Child(wb, L"Names")) {
    int n = ChildCount(names);
    for (int i = 0; i < n; ++i) {
      CXmlElement* e = ChildAt(names, i);
      if (!NameIs(e, L"NamedRange")) continue;
      // Each NamedRange element makes a new range, even when a range with that name exists
      // already. The reserve keeps push_back from throwing after the new, and the range is owned
      // before it loads, so a throw while loading cannot leak it.
      m_names.reserve(m_names.size() + 1);
      CXmlNamedRange* r = new CXmlNamedRange();
      m_names.push_back(r);
      r->LoadXmlExcelStorage(e);
    }
  }
  if (CXmlElement* styles = Child(wb, L"Styles")) m_styles.LoadXmlExcelStorage(styles);
  int n = ChildCount(wb);
  for (int i = 0; i < n; ++i) {
    CXmlElement* e = ChildAt(wb, i);
    // Every Worksheet child is handed on in document order, wherever it stands among the other
    // children.
    if (NameIs(e, L"Worksheet")) m_sheets.LoadXmlExcelStorage(e);
  }
  return true;
}

bool CXmlExcel::SaveXmlExcel(const CString& path) {
  try {
    CXmlDocument doc;
    // CAtlException and bad_alloc turn into false; any other exception passes to the caller.
    if (!SaveXmlExcelStorage(doc.GetElementRoot())) return false;
    return doc.SaveFile(path.c_str(), DocFormatXmlUtf8) != 0;
  } catch (const CAtlException&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool CXmlExcel::LoadXmlExcel(const CString& path) {
  try {
    CXmlDocument doc;
    // True means the file was read and parsed; the model is filled as far as LoadXmlExcelStorage
    // finds a workbook in it.
    if (!doc.LoadFile(path.c_str(), DocFormatXmlUtf8)) return false;
    LoadXmlExcelStorage(doc.GetElementRoot());
    return true;
  } catch (const CAtlException&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace access
}  // namespace tessel
