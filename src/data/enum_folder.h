// Start-up loading of the enumeration folder (internal).
#ifndef TESSEL_DATA_ENUM_FOLDER_H
#define TESSEL_DATA_ENUM_FOLDER_H

#include <string>

namespace tessel {
namespace data {

// "PluginsConfig\KqTesselEx\Enum\" under the application directory.
std::wstring EnumFolder();
// Loads every ".xml" file of the folder into CDynamicEnum; each failing file
// is reported with the warning box and the next one is loaded. Gives the
// number of files that failed.
int LoadEnumFolder(const std::wstring& folder);

}  // namespace data
}  // namespace tessel

#endif
