// The dump-type setting on Windows: the registry.
#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace tessel {
namespace platform {

namespace {
// One key path serves reading, writing and deleting the value.
const wchar_t kDumpKey[] = L"Software\\Velto软件\\DmpType";
}

bool ReadDumpTypeSetting(uint32_t* value) {
  HKEY key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kDumpKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD v = 0, type = 0, size = sizeof v;
  // Only a REG_DWORD value of at most four bytes is accepted. A larger value makes the query fail,
  // and the read returns false.
  LONG rc = ::RegQueryValueExW(key, L"DmpType", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_DWORD) return false;
  *value = v;
  return true;
}

bool WriteDumpTypeSetting(uint32_t value) {
  HKEY key;
  // Creates the key path when it is missing, so a first write works on a fresh profile.
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, kDumpKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  DWORD v = value;
  LONG rc = ::RegSetValueExW(key, L"DmpType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  ::RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

bool DeleteDumpTypeSetting() {
  HKEY key;
  // A missing key, or a missing value under it, leaves nothing to delete and counts as success.
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kDumpKey, 0, KEY_WRITE, &key) != ERROR_SUCCESS) return true;
  LONG rc = ::RegDeleteValueW(key, L"DmpType");
  ::RegCloseKey(key);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

}  // namespace platform
}  // namespace tessel
