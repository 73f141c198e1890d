// Fonts on Windows: the stock GUI font.
#include <cstring>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace tessel {
namespace platform {

// GetObjectW must fill the whole LOGFONTW. A missing stock font or a short count returns false and
// leaves *font untouched. The stock font belongs to the system and is not deleted here.
bool DefaultGuiFont(FontRecord* font) {
  HGDIOBJ h = ::GetStockObject(DEFAULT_GUI_FONT);
  LOGFONTW lf;
  if (!h || ::GetObjectW(h, sizeof(lf), &lf) != static_cast<int>(sizeof(lf))) return false;
  font->height = lf.lfHeight;
  font->width = lf.lfWidth;
  font->escapement = lf.lfEscapement;
  font->orientation = lf.lfOrientation;
  font->weight = lf.lfWeight;
  font->italic = lf.lfItalic;
  font->underline = lf.lfUnderline;
  font->strikeOut = lf.lfStrikeOut;
  font->charSet = lf.lfCharSet;
  font->outPrecision = lf.lfOutPrecision;
  font->clipPrecision = lf.lfClipPrecision;
  font->quality = lf.lfQuality;
  font->pitchAndFamily = lf.lfPitchAndFamily;
  // The face name is copied at faceName's own size, and index 31 is then set to zero so the copy
  // ends in a terminator.
  std::memcpy(font->faceName, lf.lfFaceName, sizeof(font->faceName));
  font->faceName[31] = 0;
  return true;
}

}  // namespace platform
}  // namespace tessel
