// File attributes and times on Windows.
#include "platform/file_attributes.h"
#include "platform/win32/win32_util.h"

namespace tessel {
namespace platform {

// Other attributes are kept. Clearing the hidden bit from a file that had no other attribute
// leaves 0, which is replaced by FILE_ATTRIBUTE_NORMAL. When nothing changes, the system call is
// skipped and the result is true.
bool SetFileHidden(const std::wstring& path, bool hidden) {
  std::wstring p = NativePath(path);
  DWORD attr = ::GetFileAttributesW(p.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return false;
  DWORD want = hidden ? (attr | FILE_ATTRIBUTE_HIDDEN) : (attr & ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
  if (want == 0) want = FILE_ATTRIBUTE_NORMAL;
  return want == attr || ::SetFileAttributesW(p.c_str(), want) != 0;
}

bool IsFileHidden(const std::wstring& path) {
  DWORD attr = ::GetFileAttributesW(NativePath(path).c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_HIDDEN) != 0;
}

// The last write time is converted from UTC to the local zone before it is split into fields. A
// null t or any failed call returns false and leaves t unchanged.
bool GetFileLocalWriteTime(const std::wstring& path, LocalTime* t) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (t == nullptr || !::GetFileAttributesExW(NativePath(path).c_str(), GetFileExInfoStandard, &data))
    return false;
  FILETIME local;
  SYSTEMTIME st;
  if (!::FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) || !::FileTimeToSystemTime(&local, &st))
    return false;
  t->year = st.wYear;
  t->month = st.wMonth;
  t->day = st.wDay;
  t->hour = st.wHour;
  t->minute = st.wMinute;
  t->second = st.wSecond;
  t->millisecond = st.wMilliseconds;
  t->dayOfWeek = st.wDayOfWeek;
  return true;
}

}  // namespace platform
}  // namespace tessel
