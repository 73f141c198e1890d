/*
 * Pure string helpers split a path at its last separator, found by LastSep through
 * pf::IsPathSeparator, and at its last dot. The remaining methods convert the path with
 * pf::NativePath and hand it to a platform call. The name parts build on each other:
 * GetFileBaseName takes the name after the last separator, then drops its last extension. No state
 * is kept between calls.
 */
#include "tessel/commkit/util/file_toolkit.h"

#include <cwchar>

#include "platform/platform.h"

namespace tessel {
namespace commkit {

namespace pf = platform;

namespace {
// Scans from the end so the last separator wins, and gives npos when there is none; counting down
// with i-- > 0 stops after index 0 without wrapping.
size_t LastSep(const CString& p) {
  for (size_t i = p.size(); i-- > 0;)
    if (pf::IsPathSeparator(p[i])) return i;
  return CString::npos;
}
}  // namespace

CString CFileToolkit::GetFileDirectory(const CString& path) {
  size_t s = LastSep(path);
  // The directory keeps its trailing separator, e.g. "a\b\c.txt" gives "a\b\"; a bare name gives
  // empty text.
  return s == CString::npos ? CString() : path.substr(0, s + 1);
}

CString CFileToolkit::GetFileLogicName(const CString& path) {
  size_t s = LastSep(path);
  return s == CString::npos ? path : path.substr(s + 1);
}

CString CFileToolkit::GetFileBaseName(const CString& path) {
  CString logic = GetFileLogicName(path);
  size_t dot = logic.find_last_of(L'.');
  return dot == CString::npos ? logic : logic.substr(0, dot);
}

CString CFileToolkit::GetFileExtendName(const CString& path) {
  size_t dot = path.find_last_of(L'.');
  size_t s = LastSep(path);
  // A dot before the last separator belongs to a directory, so "a.d\file" has no extension; a
  // found extension keeps its dot, as ".txt".
  if (dot == CString::npos || (s != CString::npos && dot < s)) return CString();
  return path.substr(dot);
}

bool CFileToolkit::FileExist(const CString& path) { return pf::PathExists(pf::NativePath(path)); }

bool CFileToolkit::DirectoryExist(const CString& path) { return pf::CanEnterDirectory(pf::NativePath(path)); }

bool CFileToolkit::CheckFileNameValidate(const CString& name, wchar_t* badChar) {
  static const wchar_t kBad[] = L"\\/:*?\"<>|";
  for (const wchar_t* b = kBad; *b; ++b) {
    if (name.find(*b) != CString::npos) {
      if (badChar) *badChar = *b;
      return false;
    }
  }
  // Control characters 1 to 31 are refused too; badChar gets the first bad character in this
  // checking order, not in the order of the name.
  for (wchar_t c = 1; c <= 31; ++c) {
    if (name.find(c) != CString::npos) {
      if (badChar) *badChar = c;
      return false;
    }
  }
  static const wchar_t* const kReserved[] = {L"CON",  L"PRN",  L"AUX",  L"NUL",  L"COM1", L"COM2",
                                             L"COM3", L"COM4", L"COM5", L"COM6", L"COM7", L"COM8",
                                             L"COM9", L"LPT1", L"LPT2", L"LPT3", L"LPT4", L"LPT5",
                                             L"LPT6", L"LPT7", L"LPT8", L"LPT9"};
  // Reserved names are matched against the base name, so "CON.txt" is refused as well as "CON".
  CString base = GetFileBaseName(name);
  for (const wchar_t* r : kReserved)
    if (base == r) return false;
  return true;
}

bool CFileToolkit::MakeDirectory(const CString& path, bool withParents) {
  CString p = pf::NativePath(path);
  // An existing directory counts as success before any create call.
  if (pf::IsDirectory(p)) return true;
  return withParents ? pf::CreateDirectories(p) : pf::CreateDirectory(p);
}

bool CFileToolkit::RemoveFile(const CString& path) { return pf::DeleteFile(pf::NativePath(path)); }

CString CFileToolkit::FormatDirectory(const CString& dir) {
  // Empty text stays empty rather than becoming a lone separator.
  if (dir.empty() || pf::IsPathSeparator(dir.back())) return dir;
  return dir + L'\\';
}

}  // namespace commkit
}  // namespace tessel
