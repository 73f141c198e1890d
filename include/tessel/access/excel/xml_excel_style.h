// SpreadsheetML 2003 cell styles and page setup: the named styles of a
// workbook ("Styles"), a sheet's page layout ("WorksheetOptions"), and a font
// record that can store itself as attributes of an XML element.
#ifndef TESSEL_ACCESS_EXCEL_XML_EXCEL_STYLE_H
#define TESSEL_ACCESS_EXCEL_XML_EXCEL_STYLE_H

#include <cstdint>
#include <vector>

#include "tessel/config.h"
#include "tessel/foundation/types.h"

namespace tessel {

// The Windows font record, field for field (LONG is 32-bit, BYTE 8-bit, the
// face name at most 31 characters and a terminator). Where wchar_t is 16-bit
// its layout is the system's LOGFONTW.
struct LOGFONTW {
  int32_t lfHeight;
  int32_t lfWidth;
  int32_t lfEscapement;
  int32_t lfOrientation;
  int32_t lfWeight;
  uint8_t lfItalic;
  uint8_t lfUnderline;
  uint8_t lfStrikeOut;
  uint8_t lfCharSet;
  uint8_t lfOutPrecision;
  uint8_t lfClipPrecision;
  uint8_t lfQuality;
  uint8_t lfPitchAndFamily;
  wchar_t lfFaceName[32];
};

// A colour value with red in the low byte, then green, then blue.
typedef uint32_t COLORREF;

namespace access {

class CXmlElement;
class CXmlExcel;

// What every object of the workbook model is: it stores itself into, or
// loads itself from, one XML element. Not deleted through this base.
class TESSEL_API CXmlExcelStorageBase {
 public:
  virtual bool LoadXmlExcelStorage(CXmlElement* element) = 0;
  virtual bool SaveXmlExcelStorage(CXmlElement* element) = 0;

 protected:
  CXmlExcelStorageBase() {}
  ~CXmlExcelStorageBase() {}
  CXmlExcelStorageBase(const CXmlExcelStorageBase&) = default;
  CXmlExcelStorageBase& operator=(const CXmlExcelStorageBase&) = default;
};

// "ss:Horizontal": Automatic, Left, Right, Center, Fill, Justify,
// CenterAcrossSelection, Distributed, JustifyDistributed.
enum HALIGNMENT {
  HALIGN_AUTOMATIC = 1,
  HALIGN_LEFT = 2,
  HALIGN_RIGHT = 3,
  HALIGN_CENTER = 4,
  HALIGN_FILL = 5,
  HALIGN_JUSTIFY = 6,
  HALIGN_CENTERACROSSSELECTION = 7,
  HALIGN_DISTRIBUTED = 8,
  HALIGN_JUSTIFYDISTRIBUTED = 9
};

// "ss:Vertical": Automatic, Top, Bottom, Center, Justify, Distributed,
// JustifyDistributed.
enum VALIGNMENT {
  VALIGN_AUTOMATIC = 1,
  VALIGN_TOP = 2,
  VALIGN_BOTTOM = 3,
  VALIGN_CENTER = 4,
  VALIGN_JUSTIFY = 5,
  VALIGN_DISTRIBUTED = 6,
  VALIGN_JUSTIFYDISTRIBUTED = 7
};

// Border bits ("ss:Position"), written in the order Top, Bottom, Left, Right.
enum : unsigned long {
  BORDER_TOP = 1,
  BORDER_BOTTOM = 2,
  BORDER_LEFT = 4,
  BORDER_RIGHT = 8,
  BORDER_ALL = 15
};

// "x:Orientation"; portrait is never written.
enum ORIENTATION { ORIENTATION_PORTRAIT = 0, ORIENTATION_LANDSCAPE = 1 };

// A font record that also stores itself as the attributes of an element
// named "CXmlLogFont".
class TESSEL_API CXmlLogFont : public LOGFONTW {
 public:
  CXmlLogFont();
  CXmlLogFont(const LOGFONTW& font);  // NOLINT: converts like the record it is
  explicit CXmlLogFont(CXmlElement* element);
  CXmlLogFont& operator=(const LOGFONTW& font);

  // 0 unless the element is named "CXmlLogFont" (ASCII case ignored); an
  // empty face name gives "宋体"; other attributes only when present.
  int LoadXml(CXmlElement* element);
  // Names the element "CXmlLogFont" and writes every field. Returns 1.
  int SaveXml(CXmlElement* element);

  // value rounded half away from zero to digits decimals.
  static double FloatRound(double value, int digits);
  // "%0.<digits>f".
  static CString Float2Text(double value, int digits);
  static CString Long2Text(long value);
  static CString Bool2Text(bool value);  // "True" / "False"
  static bool Text2Bool(const CString& text);  // "True" or "TRUE"
};

// One named cell style.
class TESSEL_API CXmlStyle : public CXmlExcelStorageBase {
 public:
  explicit CXmlStyle(const CString& id);
  virtual ~CXmlStyle();

  bool LoadXmlExcelStorage(CXmlElement* element) override;
  bool SaveXmlExcelStorage(CXmlElement* element) override;

  const CString& GetStyleID() const { return m_id; }
  const CString& GetStyleName() const { return m_name; }
  void SetStyleName(const CString& name) { m_name = name; }
  HALIGNMENT GetHAlignMent() const { return m_hAlign; }
  VALIGNMENT GetVAlignMent() const { return m_vAlign; }
  void SetAlignMent(HALIGNMENT horizontal, VALIGNMENT vertical) {
    m_hAlign = horizontal;
    m_vAlign = vertical;
  }
  unsigned long GetBorderType() const { return m_border; }
  void SetBorderType(unsigned long border) { m_border = border; }
  const LOGFONTW& GetLogFont() const { return m_font; }
  void SetLogFont(const LOGFONTW& font) { m_font = font; }
  COLORREF GetFontColor() const { return m_color; }
  void SetFontColor(COLORREF color) { m_color = color; }
  int GetIsAutoSize() const { return m_autoSize; }
  void SetIsAutoSize(int on) { m_autoSize = on; }
  int GetIsWorkBreak() const { return m_wordBreak; }
  void SetIsWorkBreak(int on) { m_wordBreak = on; }
  const CString& GetStyleFormat() const { return m_format; }
  void SetStyleFormat(const CString& format) { m_format = format; }
  // Back to the defaults (the id stays).
  void Clear();

  // The font a new style starts with: the system's GUI font with height -10,
  // character set 134 (GB2312) and face name "宋体".
  static LOGFONTW DefaultFont();

 protected:
  void SetStyleID(const CString& id) { m_id = id; }

 private:
  CString m_id;
  CString m_name;
  HALIGNMENT m_hAlign;
  VALIGNMENT m_vAlign;
  CString m_format;
  unsigned long m_border;
  LOGFONTW m_font;
  COLORREF m_color;
  int m_autoSize;
  int m_wordBreak;
};

// The workbook's styles in order; "Default" always exists.
class TESSEL_API CXmlStyles : public CXmlExcelStorageBase {
 public:
  explicit CXmlStyles(CXmlExcel* owner = nullptr);
  virtual ~CXmlStyles();
  CXmlStyles(const CXmlStyles&) = delete;
  CXmlStyles& operator=(const CXmlStyles&) = delete;

  bool LoadXmlExcelStorage(CXmlElement* element) override;
  bool SaveXmlExcelStorage(CXmlElement* element) override;

  // The style with that id, appended when missing.
  CXmlStyle* AddXmlStyle(const CString& id);
  // Index of the style with that id (exact comparison), -1 when absent.
  int FindXmlStyle(const CString& id) const;
  // Null outside the styles.
  CXmlStyle* GetXmlStyle(int index) const;
  // When absent: a new style if create, else the "Default" style.
  CXmlStyle* GetXmlStyle(const CString& id, bool create);
  int GetXmlStyleCount() const { return static_cast<int>(m_styles.size()); }
  // "TableTitle" centred both ways; "TableCell" left, centred vertically,
  // with all four borders. Set on every call.
  CXmlStyle* GetTableTitleStyle();
  CXmlStyle* GetTableCellStyle();
  // Only "Default" is left.
  void Clear();
  CXmlExcel* GetOwner() const { return m_owner; }

 private:
  void DeleteAll();

  CXmlExcel* m_owner;
  std::vector<CXmlStyle*> m_styles;
};

// A sheet's page setup. Written where it differs from the defaults; not read
// back.
class TESSEL_API CXmlWorkSheetOptions : public CXmlExcelStorageBase {
 public:
  CXmlWorkSheetOptions();
  virtual ~CXmlWorkSheetOptions();

  bool LoadXmlExcelStorage(CXmlElement* element) override;  // reads nothing
  bool SaveXmlExcelStorage(CXmlElement* element) override;

  double GetFooterHeight() const { return m_footerMargin; }
  void SetFooterHeight(double inches) { m_footerMargin = inches; }
  double GetHeaderHeight() const { return m_headerMargin; }
  void SetHeaderHeight(double inches) { m_headerMargin = inches; }
  const CString& GetHeaderLeftText() const { return m_headerLeft; }
  void SetHeaderLeftText(const CString& text) { m_headerLeft = text; }
  const CString& GetHeaderCenterText() const { return m_headerCenter; }
  void SetHeaderCenterText(const CString& text) { m_headerCenter = text; }
  const CString& GetHeaderRightText() const { return m_headerRight; }
  void SetHeaderRightText(const CString& text) { m_headerRight = text; }
  const CString& GetFooterLeftText() const { return m_footerLeft; }
  void SetFooterLeftText(const CString& text) { m_footerLeft = text; }
  const CString& GetFooterCenterText() const { return m_footerCenter; }
  void SetFooterCenterText(const CString& text) { m_footerCenter = text; }
  const CString& GetFooterRightText() const { return m_footerRight; }
  void SetFooterRightText(const CString& text) { m_footerRight = text; }
  int GetUseFitToPage() const { return m_fitToPage; }
  void SetUseFitToPage(int on) { m_fitToPage = on; }
  int GetWidthPageCount() const { return m_fitWidth; }
  void SetWidthPageCount(int pages) { m_fitWidth = pages; }
  int GetHeightPageCount() const { return m_fitHeight; }
  void SetHeightPageCount(int pages) { m_fitHeight = pages; }
  int GetPageScale() const { return m_scale; }
  void SetPageScale(int percent) { m_scale = percent; }
  int GetPageSizeIndex() const { return m_paperSize; }
  void SetPageSizeIndex(int index) { m_paperSize = index; }
  int GetHorizontalCenter() const { return m_hCenter; }
  void SetHorizontalCenter(int on) { m_hCenter = on; }
  int GetVerticalCenter() const { return m_vCenter; }
  void SetVerticalCenter(int on) { m_vCenter = on; }
  ORIENTATION GetPageOrientation() const { return m_orientation; }
  void SetPageOrientation(ORIENTATION orientation) { m_orientation = orientation; }
  unsigned long GetStartPage() const { return m_startPage; }
  void SetStartPage(unsigned long page) { m_startPage = page; }
  double GetLeftMargin() const { return m_left; }
  void SetLeftMargin(double inches) { m_left = inches; }
  double GetTopMargin() const { return m_top; }
  void SetTopMargin(double inches) { m_top = inches; }
  double GetRightMargin() const { return m_right; }
  void SetRightMargin(double inches) { m_right = inches; }
  double GetBottomMargin() const { return m_bottom; }
  void SetBottomMargin(double inches) { m_bottom = inches; }

 private:
  double m_footerMargin;
  CString m_footerLeft, m_footerCenter, m_footerRight;
  double m_headerMargin;
  CString m_headerLeft, m_headerCenter, m_headerRight;
  int m_fitToPage;
  int m_fitWidth;
  int m_fitHeight;
  int m_scale;
  int m_paperSize;
  int m_hCenter, m_vCenter;
  ORIENTATION m_orientation;
  unsigned long m_startPage;
  double m_left, m_top, m_right, m_bottom;
};

}  // namespace access
}  // namespace tessel

#endif
