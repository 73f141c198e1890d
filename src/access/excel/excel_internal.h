// Helpers shared by the workbook model's sources: element and attribute
// look-up that also accepts what other programs write, number texts, and
// R1C1 references.
#ifndef TESSEL_SRC_ACCESS_EXCEL_EXCEL_INTERNAL_H
#define TESSEL_SRC_ACCESS_EXCEL_EXCEL_INTERNAL_H

#include "tessel/access/excel/xml_excel.h"
#include "tessel/access/xml/xml_document.h"

namespace tessel {
namespace access {
namespace excel {

// Bounds of the format's grid; larger indices in a file are ignored, so a
// hostile file cannot make the model grow without end.
const int kMaxRows = 1048576;
const int kMaxColumns = 16384;
// Cells and rows one sheet load may make for merged areas and spans.
const long long kLoadBudget = 1 << 20;

// The name after any namespace prefix ("ss:Worksheet" -> "Worksheet").
const wchar_t* LocalName(const wchar_t* name);
// The element's local name equals name (ASCII case ignored).
bool NameIs(CXmlElement* e, const wchar_t* name);
// The first child whose local name is name; null for none.
CXmlElement* Child(CXmlElement* e, const wchar_t* name);
int ChildCount(CXmlElement* e);
CXmlElement* ChildAt(CXmlElement* e, int index);
// The value of the attribute with that qualified name ("ss:Index"), or of
// the same name without its prefix; null when neither is there.
const wchar_t* Attr(CXmlElement* e, const wchar_t* name);
// A new child element with that name.
CXmlElement* AddChild(CXmlElement* parent, const wchar_t* name);
// A new child element holding text.
CXmlElement* AddTextChild(CXmlElement* parent, const wchar_t* name, const CString& text);

CString IntText(long value);
CString DblText(double value);
// The leading decimal integer of the text (0 for none), clamped to int.
int ParseInt(const wchar_t* text);
double ParseDouble(const wchar_t* text);

// "R3C2", "R3", "C2" (parts at or below 0 left out).
CString Reference(const EXCELPOSITION& p);
// Reads the same form; parts not given stay 0.
EXCELPOSITION ParseReference(const CString& text);

CString ReplaceAll(const CString& text, const CString& from, const CString& to);

}  // namespace excel
}  // namespace access
}  // namespace tessel

#endif
