// The path vocabulary: directory (with its trailing "\"), logic name (name
// with extension), base name (without) and extend name (the extension with
// its dot). "\" separates on every platform; on POSIX "/" does too.
#ifndef TESSEL_COMMKIT_UTIL_FILE_TOOLKIT_H
#define TESSEL_COMMKIT_UTIL_FILE_TOOLKIT_H

#include "tessel/config.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace commkit {

class TESSEL_API CFileToolkit {
 public:
  static CString GetFileDirectory(const CString& path);
  static CString GetFileLogicName(const CString& path);
  static CString GetFileBaseName(const CString& path);
  static CString GetFileExtendName(const CString& path);
  static bool FileExist(const CString& path);
  static bool DirectoryExist(const CString& path);
  // Rejects \ / : * ? " < > |, codes 1 to 31 and the reserved device names.
  // The first offending character of that list goes to badChar (may be null).
  static bool CheckFileNameValidate(const CString& name, wchar_t* badChar);

  // Helpers the library's areas rely on.
  static bool MakeDirectory(const CString& path, bool withParents = true);
  static bool RemoveFile(const CString& path);
  // Adds a trailing separator when missing.
  static CString FormatDirectory(const CString& dir);
};

}  // namespace commkit
}  // namespace tessel

#endif
