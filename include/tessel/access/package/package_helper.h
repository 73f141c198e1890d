// One-call loading and saving of documents kept as package entries, and the
// copy of a whole package.
//
// Entry forms: ".xml" entries hold the root element's XML text as UTF-16LE
// with a terminating zero unit and no byte-order mark; on loading, UTF-16LE
// (with the mark FF FE, or recognised by "<" followed by a zero byte) and
// text in the ANSI code page are all read. Every other extension is XMD.
#ifndef TESSEL_ACCESS_PACKAGE_PACKAGE_HELPER_H
#define TESSEL_ACCESS_PACKAGE_PACKAGE_HELPER_H

#include <cstddef>
#include <memory>

#include "tessel/access/package/file_package.h"
#include "tessel/config.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace access {

class CXmlDocument;
class CMemoryDataWriteStream;
class CTrptDocument;
class CTrptDocumentReader;

// Reports through its results (1 success, 0 failure) and getLastError(); it
// does not own the package.
class TESSEL_API CFilePackageHelper {
 public:
  explicit CFilePackageHelper(IFilePackage* package);
  ~CFilePackageHelper();
  CFilePackageHelper(const CFilePackageHelper&) = delete;
  CFilePackageHelper& operator=(const CFilePackageHelper&) = delete;

  // Loads the entry into the document by its extension (".xml" text, any
  // other XMD). An ".xml" entry must come as a memory stream.
  int loadXmlDocument(FILEENTRY* const entry, CXmlDocument* document);
  // Stores the document as entry name: ".xml" (any case) as text, else XMD.
  // The last argument is not consulted.
  int saveXmlDocument(const wchar_t* name, CXmlDocument* document, int param = 0);

  // Report data documents. The reader is opened on the entry's content (it
  // owns the stream from then on). A damaged entry gives 0 with the
  // document's text.
  int loadTrptDocument(FILEENTRY* const entry, CTrptDocumentReader* reader);
  int loadTrptDocument(FILEENTRY* const entry, CTrptDocument* document);
  // Stores the document's file form as entry name (the same name checks as
  // saveXmlDocument).
  int saveTrptDocument(const wchar_t* name, CTrptDocument* document);

  // Puts every entry of source, in enumeration order, into target with its
  // unpacked content; the target chooses its own stored form.
  int copyFilePackage(IFilePackage* target, IFilePackage* source);

  const wchar_t* getLastError() const { return m_lastError.c_str(); }

 private:
  // The checks every save makes on its name; false with the last error set.
  bool checkSaveName(const wchar_t* name);
  void storeWritten(const wchar_t* name, CMemoryDataWriteStream& out);
  // The entry's content; null with the last error set.
  std::unique_ptr<IRandomReadStream> openEntry(FILEENTRY* const entry);
  void storeEntry(IFilePackage* target, const wchar_t* name, const void* data, size_t size);

  CString m_lastError;
  IFilePackage* m_package;
};

}  // namespace access
}  // namespace tessel

#endif
