// Cell styles ("Styles"), page setup ("WorksheetOptions") and the font record
// stored as element attributes.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "access/excel/excel_internal.h"
#include "platform/platform.h"
#include "tessel/access/excel/xml_excel_style.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace access {

using namespace excel;

namespace {

// The face used when a font record has no name, and by DefaultFont.
const wchar_t kSongTi[] = L"\u5B8B\u4F53";  // 宋体

// The position in each table plus one is the enumeration value that is saved and loaded: value 2
// writes the table's second text, "Left", and "Left" loads as 2.
const wchar_t* const kHAlign[] = {L"Automatic", L"Left",    L"Right",
                                  L"Center",    L"Fill",    L"Justify",
                                  L"CenterAcrossSelection", L"Distributed",
                                  L"JustifyDistributed"};
const wchar_t* const kVAlign[] = {L"Automatic", L"Top",         L"Bottom",
                                  L"Center",    L"Justify",     L"Distributed",
                                  L"JustifyDistributed"};
// Indexed by the high four bits of lfPitchAndFamily; index 0, "Automatic", is never written.
const wchar_t* const kFamily[] = {L"Automatic", L"Roman", L"Swiss", L"Modern", L"Script", L"Decorative"};
struct BorderName {
  unsigned long bit;
  const wchar_t* text;
};
// Bits of the border mask with their position names; saving walks them in this order, so borders
// appear top, bottom, left, right.
const BorderName kBorders[] = {{BORDER_TOP, L"Top"}, {BORDER_BOTTOM, L"Bottom"}, {BORDER_LEFT, L"Left"},
                               {BORDER_RIGHT, L"Right"}};

template <size_t N>
int IndexOf(const wchar_t* const (&table)[N], const wchar_t* text) {
  for (size_t i = 0; i < N; ++i)
    if (std::wcscmp(table[i], text) == 0) return static_cast<int>(i);
  return -1;
}

void SetFaceName(LOGFONTW& f, const wchar_t* name) {
  // At most 31 characters are copied and the rest of the 32-character face array is zeroed, so the
  // name is always terminated; a longer name is cut.
  size_t n = std::wcslen(name);
  if (n > 31) n = 31;
  std::wmemcpy(f.lfFaceName, name, n);
  std::wmemset(f.lfFaceName + n, 0, 32 - n);
}

int HexDigit(wchar_t c) {
  // -1 for anything that is not a hexadecimal digit.
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

}  // namespace

// ------------------------------------------------------------------ font

CXmlLogFont::CXmlLogFont() : LOGFONTW() {}

CXmlLogFont::CXmlLogFont(const LOGFONTW& font) : LOGFONTW(font) {}

CXmlLogFont::CXmlLogFont(CXmlElement* element) : LOGFONTW() { LoadXml(element); }

CXmlLogFont& CXmlLogFont::operator=(const LOGFONTW& font) {
  static_cast<LOGFONTW&>(*this) = font;
  return *this;
}

int CXmlLogFont::LoadXml(CXmlElement* element) {
  // Only an element named "CXmlLogFont" (ASCII case ignored) loads; any other element gives 0 and
  // leaves the font untouched.
  if (!element || !AsciiEqualNoCase(element->GetElementName(), L"CXmlLogFont")) return 0;
  const wchar_t* face = element->GetAttrValue(L"FontName", L"");
  // A missing or empty FontName gives the default face rather than an empty one.
  SetFaceName(*this, *face ? face : kSongTi);
  struct Field {
    const wchar_t* name;
    int32_t* wide;
    uint8_t* narrow;
  };
  // Each attribute is routed to its field: the first five are 32-bit, the rest single bytes.
  const Field fields[] = {{L"FontHeight", &lfHeight, nullptr},
                          {L"FontWidth", &lfWidth, nullptr},
                          {L"FontWeight", &lfWeight, nullptr},
                          {L"FontEscapement", &lfEscapement, nullptr},
                          {L"FontOrientation", &lfOrientation, nullptr},
                          {L"FontItalic", nullptr, &lfItalic},
                          {L"FontUnderline", nullptr, &lfUnderline},
                          {L"FontStrikeOut", nullptr, &lfStrikeOut},
                          {L"FontCharSet", nullptr, &lfCharSet},
                          {L"FontOutPrecision", nullptr, &lfOutPrecision},
                          {L"FontClipPrecision", nullptr, &lfClipPrecision},
                          {L"FontQuality", nullptr, &lfQuality},
                          {L"FontPitchAndFamily", nullptr, &lfPitchAndFamily}};
  for (const Field& f : fields) {
    int index = 0;
    // Absent attributes keep the font's current values, so loading into a default-constructed font
    // leaves them 0.
    if (!element->FindAttribute(f.name, index)) continue;
    int v = ParseInt(element->GetAttributes(0)->GetAt(index)->GetStrValue());
    // Byte fields keep only the low eight bits of the clamped number: 300 becomes 44.
    if (f.wide)
      *f.wide = v;
    else
      *f.narrow = static_cast<uint8_t>(v);
  }
  return 1;
}

int CXmlLogFont::SaveXml(CXmlElement* element) {
  if (!element) return 0;
  element->SetElementName(L"CXmlLogFont");
  // The face is read up to 32 characters even without a terminator.
  CString face(lfFaceName, wcsnlen(lfFaceName, 32));
  element->SetAttrValue(L"FontName", face.c_str());
  const struct {
    const wchar_t* name;
    long value;
  } fields[] = {{L"FontHeight", lfHeight},           {L"FontWidth", lfWidth},
                {L"FontWeight", lfWeight},           {L"FontEscapement", lfEscapement},
                {L"FontOrientation", lfOrientation}, {L"FontItalic", lfItalic},
                {L"FontUnderline", lfUnderline},     {L"FontStrikeOut", lfStrikeOut},
                {L"FontCharSet", lfCharSet},         {L"FontOutPrecision", lfOutPrecision},
                {L"FontClipPrecision", lfClipPrecision}, {L"FontQuality", lfQuality},
                {L"FontPitchAndFamily", lfPitchAndFamily}};
  // Every field is written as decimal text, zeros included, so a later load restores all thirteen.
  for (const auto& f : fields) element->SetAttrValue(f.name, IntText(f.value).c_str());
  return 1;
}

// Rounds half away from zero by rounding the magnitude and putting the sign back: 1.25 at one
// digit gives 1.3, and -1.25 gives -1.3. Digits are clamped to 0..15.
double CXmlLogFont::FloatRound(double value, int digits) {
  if (digits < 0) digits = 0;
  if (digits > 15) digits = 15;
  double scale = std::pow(10.0, digits);
  double r = std::floor(std::fabs(value) * scale + 0.5) / scale;
  return value < 0 ? -r : r;
}

CString CXmlLogFont::Float2Text(double value, int digits) {
  if (digits < 0) digits = 0;
  if (digits > 15) digits = 15;
  // "%%" becomes a literal percent, so digits 2 builds "%0.2f" and 3.14159 prints as "3.14".
  CString fmt = Format(L"%%0.%df", digits);
  return Format(fmt.c_str(), value);
}

CString CXmlLogFont::Long2Text(long value) { return IntText(value); }

CString CXmlLogFont::Bool2Text(bool value) { return value ? L"True" : L"False"; }

// Only "True" and "TRUE" are true; "true" or "1" read as false.
bool CXmlLogFont::Text2Bool(const CString& text) { return text == L"True" || text == L"TRUE"; }

// ------------------------------------------------------------------ style

LOGFONTW CXmlStyle::DefaultFont() {
  // Starts from a zeroed record. When the platform gives the GUI font, its metrics are copied;
  // otherwise only the weight is set.
  LOGFONTW f = LOGFONTW();
  platform::FontRecord gui;
  if (platform::DefaultGuiFont(&gui)) {
    f.lfWidth = gui.width;
    f.lfEscapement = gui.escapement;
    f.lfOrientation = gui.orientation;
    f.lfWeight = gui.weight;
    f.lfItalic = gui.italic;
    f.lfUnderline = gui.underline;
    f.lfStrikeOut = gui.strikeOut;
    f.lfOutPrecision = gui.outPrecision;
    f.lfClipPrecision = gui.clipPrecision;
    f.lfQuality = gui.quality;
    f.lfPitchAndFamily = gui.pitchAndFamily;
  } else {
    f.lfWeight = 400;  // FW_NORMAL
  }
  // Height, character set and face are set whatever the platform gave; a negative height is a
  // character height in GDI terms.
  f.lfHeight = -10;
  f.lfCharSet = 134;  // GB2312
  SetFaceName(f, kSongTi);
  return f;
}

CXmlStyle::CXmlStyle(const CString& id) : m_id(id) { Clear(); }

CXmlStyle::~CXmlStyle() {}

void CXmlStyle::Clear() {
  // Everything except the ID goes back to its default, the font included.
  m_name.clear();
  m_hAlign = HALIGN_AUTOMATIC;
  m_vAlign = VALIGN_AUTOMATIC;
  m_format.clear();
  m_border = 0;
  m_font = DefaultFont();
  m_color = 0;
  m_autoSize = 0;
  m_wordBreak = 0;
}

bool CXmlStyle::SaveXmlExcelStorage(CXmlElement* style) {
  if (!style) return false;
  style->SetElementName(L"Style");
  style->AddAttrValue(L"ss:ID", m_id.c_str());
  if (!m_name.empty()) style->AddAttrValue(L"ss:Name", m_name.c_str());

  CXmlElement* align = AddChild(style, L"Alignment");
  // Values outside each table's range write no attribute, so the file leaves that alignment to the
  // reader's default.
  if (m_hAlign >= 1 && m_hAlign <= 9) align->AddAttrValue(L"ss:Horizontal", kHAlign[m_hAlign - 1]);
  if (m_vAlign >= 1 && m_vAlign <= 7) align->AddAttrValue(L"ss:Vertical", kVAlign[m_vAlign - 1]);
  if (m_wordBreak) align->AddAttrValue(L"ss:WrapText", L"1");
  if (m_autoSize) align->AddAttrValue(L"ss:ShrinkToFit", L"1");

  CXmlElement* borders = AddChild(style, L"Borders");
  for (const BorderName& b : kBorders) {
    if (!(m_border & b.bit)) continue;
    CXmlElement* e = AddChild(borders, L"Border");
    e->AddAttrValue(L"ss:Position", b.text);
    e->AddAttrValue(L"ss:LineStyle", L"Continuous");
    e->AddAttrValue(L"ss:Weight", L"1");
  }

  CXmlElement* font = AddChild(style, L"Font");
  CString face(m_font.lfFaceName, wcsnlen(m_font.lfFaceName, 32));
  font->AddAttrValue(L"ss:FontName", face.c_str());
  font->AddAttrValue(L"x:CharSet", IntText(m_font.lfCharSet).c_str());
  int family = m_font.lfPitchAndFamily >> 4;
  // A family of 0 or above 5 writes no attribute.
  if (family != 0 && family <= 5) font->AddAttrValue(L"ss:Family", kFamily[family]);
  // Points from the logical height at 20 twips per point and 15 per pixel.
  long size = std::lround(std::fabs(static_cast<double>(m_font.lfHeight) * 15.0 / 20.0));
  // A height of -13 gives 13 * 15 / 20 = 9.75, rounded to 10; the default -10 gives 7.5, which
  // lround takes to 8.
  font->AddAttrValue(L"ss:Size", IntText(size).c_str());
  // Any weight other than 400 is written as bold, so 300 saves as bold too. Loading sets 700 only
  // for "1" and never clears the weight.
  if (m_font.lfWeight != 400) font->AddAttrValue(L"ss:Bold", L"1");
  if (m_font.lfItalic) font->AddAttrValue(L"ss:Italic", L"1");
  if (m_font.lfUnderline) font->AddAttrValue(L"ss:Underline", L"Single");
  if (m_font.lfStrikeOut) font->AddAttrValue(L"ss:StrikeThrough", L"1");
  if (m_color != 0) {
    // The color's low byte is red, then green, then blue, so 0x0000FF saves as "#FF0000"; 0 means
    // no color and writes nothing.
    CString c = Format(L"#%02X%02X%02X", static_cast<unsigned>(m_color & 0xFF),
                       static_cast<unsigned>((m_color >> 8) & 0xFF), static_cast<unsigned>((m_color >> 16) & 0xFF));
    font->AddAttrValue(L"ss:Color", c.c_str());
  }

  if (!m_format.empty()) AddChild(style, L"NumberFormat")->AddAttrValue(L"ss:Format", m_format.c_str());
  return true;
}

bool CXmlStyle::LoadXmlExcelStorage(CXmlElement* style) {
  if (!style) return false;
  const wchar_t* v;
  // Attributes that are absent or empty leave the style's current values, so a style loaded into
  // an existing ID merges with it.
  if ((v = Attr(style, L"ss:ID")) && *v) m_id = v;
  if ((v = Attr(style, L"ss:Name")) && *v) m_name = v;

  if (CXmlElement* align = Child(style, L"Alignment")) {
    int i;
    // Words not in the tables leave the alignment unchanged.
    if ((v = Attr(align, L"ss:Horizontal")) && (i = IndexOf(kHAlign, v)) >= 0) m_hAlign = HALIGNMENT(i + 1);
    if ((v = Attr(align, L"ss:Vertical")) && (i = IndexOf(kVAlign, v)) >= 0) m_vAlign = VALIGNMENT(i + 1);
    if ((v = Attr(align, L"ss:WrapText")) && *v) m_wordBreak = std::wcscmp(v, L"1") == 0 ? 1 : 0;
    if ((v = Attr(align, L"ss:ShrinkToFit")) && *v) m_autoSize = std::wcscmp(v, L"1") == 0 ? 1 : 0;
  }
  if (CXmlElement* borders = Child(style, L"Borders")) {
    int n = ChildCount(borders);
    for (int i = 0; i < n; ++i) {
      CXmlElement* b = ChildAt(borders, i);
      if (!NameIs(b, L"Border") || !(v = Attr(b, L"ss:Position"))) continue;
      // Positions are ORed into the mask without clearing it first, and unknown positions are
      // ignored.
      for (const BorderName& name : kBorders)
        if (std::wcscmp(name.text, v) == 0) m_border |= name.bit;
    }
  }
  if (CXmlElement* font = Child(style, L"Font")) {
    if ((v = Attr(font, L"ss:FontName")) && *v) SetFaceName(m_font, v);
    if ((v = Attr(font, L"x:CharSet")) && *v) m_font.lfCharSet = static_cast<uint8_t>(ParseInt(v));
    if ((v = Attr(font, L"ss:Size")) && *v) {
      long long size = ParseInt(v);
      // Size 10 gives 10 * -20 / 15 = -13 after integer division, which saves back as 10, so whole
      // point sizes survive a round trip.
      m_font.lfHeight = static_cast<int32_t>(size * -20 / 15);
    }
    if ((v = Attr(font, L"ss:Bold")) && *v && std::wcscmp(v, L"1") == 0) m_font.lfWeight = 700;
    int family;
    // Only the high four bits change; the pitch in the low four stays.
    if ((v = Attr(font, L"ss:Family")) && (family = IndexOf(kFamily, v)) >= 0)
      m_font.lfPitchAndFamily = static_cast<uint8_t>((m_font.lfPitchAndFamily & 0x0F) | (family << 4));
    if ((v = Attr(font, L"ss:Italic")) && *v) m_font.lfItalic = static_cast<uint8_t>(ParseInt(v));
    if ((v = Attr(font, L"ss:Underline")) && *v)
      m_font.lfUnderline = (std::wcscmp(v, L"Single") == 0 || ParseInt(v) != 0) ? 1 : 0;
    if ((v = Attr(font, L"ss:StrikeThrough")) && *v) m_font.lfStrikeOut = static_cast<uint8_t>(ParseInt(v));
    // Only "#" plus exactly six hex digits is accepted; any other form leaves the color unchanged.
    // The && stops at the first bad digit.
    if ((v = Attr(font, L"ss:Color")) && v[0] == L'#' && std::wcslen(v) == 7) {
      int d[6];
      bool ok = true;
      for (int i = 0; i < 6; ++i) ok = ok && (d[i] = HexDigit(v[i + 1])) >= 0;
      if (ok)
        m_color = static_cast<COLORREF>((d[0] * 16 + d[1]) | ((d[2] * 16 + d[3]) << 8) | ((d[4] * 16 + d[5]) << 16));
    }
  }
  if (CXmlElement* format = Child(style, L"NumberFormat")) {
    if ((v = Attr(format, L"ss:Format")) && *v) m_format = v;
  }
  return true;
}

// ------------------------------------------------------------------ styles

CXmlStyles::CXmlStyles(CXmlExcel* owner) : m_owner(owner) { Clear(); }

CXmlStyles::~CXmlStyles() { DeleteAll(); }

void CXmlStyles::DeleteAll() {
  for (CXmlStyle* s : m_styles) delete s;
  m_styles.clear();
}

void CXmlStyles::Clear() {
  // After this exactly one style is left, "Default".
  DeleteAll();
  AddXmlStyle(L"Default");
}

// An existing ID returns its style unchanged, so IDs added here never repeat. The reserve keeps
// push_back from throwing after the new.
CXmlStyle* CXmlStyles::AddXmlStyle(const CString& id) {
  int i = FindXmlStyle(id);
  if (i >= 0) return m_styles[static_cast<size_t>(i)];
  m_styles.reserve(m_styles.size() + 1);
  CXmlStyle* s = new CXmlStyle(id);
  m_styles.push_back(s);
  return s;
}

int CXmlStyles::FindXmlStyle(const CString& id) const {
  for (size_t i = 0; i < m_styles.size(); ++i)
    if (m_styles[i]->GetStyleID() == id) return static_cast<int>(i);
  return -1;
}

CXmlStyle* CXmlStyles::GetXmlStyle(int index) const {
  if (index < 0 || index >= static_cast<int>(m_styles.size())) return nullptr;
  return m_styles[static_cast<size_t>(index)];
}

// An unknown ID without create returns "Default", re-adding it if it had been removed, so the
// result is never null.
CXmlStyle* CXmlStyles::GetXmlStyle(const CString& id, bool create) {
  int i = FindXmlStyle(id);
  if (i >= 0) return m_styles[static_cast<size_t>(i)];
  if (create) return AddXmlStyle(id);
  return AddXmlStyle(L"Default");
}

// Finds or adds the style and reapplies the alignment on every call, overwriting any change made
// to it in between.
CXmlStyle* CXmlStyles::GetTableTitleStyle() {
  CXmlStyle* s = AddXmlStyle(L"TableTitle");
  s->SetAlignMent(HALIGN_CENTER, VALIGN_CENTER);
  return s;
}

// Like the title style, the alignment and all four borders are reapplied on every call.
CXmlStyle* CXmlStyles::GetTableCellStyle() {
  CXmlStyle* s = AddXmlStyle(L"TableCell");
  s->SetAlignMent(HALIGN_LEFT, VALIGN_CENTER);
  s->SetBorderType(BORDER_ALL);
  return s;
}

bool CXmlStyles::SaveXmlExcelStorage(CXmlElement* element) {
  if (!element) return false;
  element->SetElementName(L"Styles");
  // Each style writes into a new Style child in list order, with "Default" first after a Clear.
  for (CXmlStyle* s : m_styles) s->SaveXmlExcelStorage(element->GetChildElements(1)->Add());
  return true;
}

bool CXmlStyles::LoadXmlExcelStorage(CXmlElement* element) {
  if (!element) return false;
  int n = ChildCount(element);
  for (int i = 0; i < n; ++i) {
    CXmlElement* e = ChildAt(element, i);
    if (!NameIs(e, L"Style")) continue;
    const wchar_t* id = Attr(e, L"ss:ID");
    // Styles without an ID are skipped; an ID already present, such as "Default", loads into the
    // existing style.
    if (!id || !*id) continue;
    AddXmlStyle(id)->LoadXmlExcelStorage(e);
  }
  return true;
}

// ------------------------------------------------------------------ page setup

CXmlWorkSheetOptions::CXmlWorkSheetOptions()
    : m_footerMargin(0.5),
      m_headerMargin(0.5),
      m_fitToPage(0),
      m_fitWidth(1),
      m_fitHeight(1),
      m_scale(100),
      m_paperSize(9),
      m_hCenter(1),
      m_vCenter(1),
      m_orientation(ORIENTATION_PORTRAIT),
      m_startPage(0),
      m_left(0.75),
      m_top(1.0),
      m_right(0.75),
      m_bottom(1.0) {}

CXmlWorkSheetOptions::~CXmlWorkSheetOptions() {}

bool CXmlWorkSheetOptions::LoadXmlExcelStorage(CXmlElement*) { return true; }

bool CXmlWorkSheetOptions::SaveXmlExcelStorage(CXmlElement* element) {
  if (!element) return false;
  element->SetElementName(L"WorksheetOptions");
  element->AddAttrValue(L"xmlns", L"urn:schemas-microsoft-com:office:excel");

  CXmlElement* setup = AddChild(element, L"PageSetup");
  // Layout is written only when the orientation or the start page differs from portrait and 0.
  if (m_orientation != ORIENTATION_PORTRAIT || m_startPage != 0) {
    CXmlElement* layout = AddChild(setup, L"Layout");
    if (m_orientation != ORIENTATION_PORTRAIT) layout->AddAttrValue(L"x:Orientation", L"Landscape");
    if (m_startPage != 0)
      layout->AddAttrValue(L"x:StartPageNumber", Format(L"%lu", m_startPage).c_str());
  }
  // A header or footer block appears only when its margin differs from 0.5 or one of its three
  // parts has text. The data joins the parts as "&L…&C…&R…", so left "A" and right "P" give
  // "&LA&C&RP".
  auto headerFooter = [&](const wchar_t* name, double margin, const CString& l, const CString& c,
                          const CString& r) {
    bool hasMargin = margin != 0.5;
    bool hasData = !l.empty() || !c.empty() || !r.empty();
    if (!hasMargin && !hasData) return;
    CXmlElement* e = AddChild(setup, name);
    if (hasMargin) e->AddAttrValue(L"x:Margin", DblText(margin).c_str());
    if (hasData) e->AddAttrValue(L"x:Data", (L"&L" + l + L"&C" + c + L"&R" + r).c_str());
  };
  headerFooter(L"Header", m_headerMargin, m_headerLeft, m_headerCenter, m_headerRight);
  headerFooter(L"Footer", m_footerMargin, m_footerLeft, m_footerCenter, m_footerRight);
  // Only margins that differ from 0.75 on the left and right, or from 1.0 at the top and bottom,
  // are written.
  if (m_left != 0.75 || m_top != 1.0 || m_right != 0.75 || m_bottom != 1.0) {
    CXmlElement* margins = AddChild(setup, L"PageMargins");
    if (m_left != 0.75) margins->AddAttrValue(L"x:Left", DblText(m_left).c_str());
    if (m_top != 1.0) margins->AddAttrValue(L"x:Top", DblText(m_top).c_str());
    if (m_right != 0.75) margins->AddAttrValue(L"x:Right", DblText(m_right).c_str());
    if (m_bottom != 1.0) margins->AddAttrValue(L"x:Bottom", DblText(m_bottom).c_str());
  }

  // FitToPage is written as an empty flag element.
  if (m_fitToPage) AddChild(element, L"FitToPage");

  CXmlElement* print = AddChild(element, L"Print");
  // The fit counts and the scale are written only when they differ from 1, 1 and 100; the paper
  // size is always written.
  if (m_fitWidth != 1) AddTextChild(print, L"FitWidth", IntText(m_fitWidth));
  if (m_fitHeight != 1) AddTextChild(print, L"FitHeight", IntText(m_fitHeight));
  if (m_scale != 100) AddTextChild(print, L"Scale", IntText(m_scale));
  AddTextChild(print, L"PaperSizeIndex", IntText(m_paperSize));
  return true;
}

}  // namespace access
}  // namespace tessel
