// Pieces of the bean container shared by its sources and the library's end.
#ifndef TESSEL_IOC_IOC_INTERNAL_H
#define TESSEL_IOC_IOC_INTERNAL_H

#include <string>

namespace tessel {
namespace ioc {

// The last path component lower-cased; a folder in front keeps its case,
// which matters where file names are case-sensitive.
std::wstring LowerLibraryName(const std::wstring& path);

// Plug-in libraries loaded by all creators of the process and not yet freed.
int LoadedBeanLibraries();

// Deletes the default factory of Ioc, if one was made (library end).
void DestroyDefaultFactory();

}  // namespace ioc
}  // namespace tessel

#endif
