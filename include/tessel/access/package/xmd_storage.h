// The interfaces of host business objects that store themselves in a package
// entry: as an XML element tree (IXmdStorage, kept as ".xml" or ".xmd") or as
// XMDX (IXmdxStorage, kept as ".xmdx"). The package helpers and the batch
// loader and saver (package_helper.h, batch_biz.h) drive them; the clipboard
// (commkit/util/clipboard.h) uses IXmdStorage too.
//
// A storage signals a failure by throwing tessel::Exception with its text.
#ifndef TESSEL_ACCESS_PACKAGE_XMD_STORAGE_H
#define TESSEL_ACCESS_PACKAGE_XMD_STORAGE_H

#include "tessel/config.h"

namespace tessel {
namespace access {

class CXmlElement;
class IXmdxElementReader;
class CXmdxDocumentWriter;

class TESSEL_API IXmdStorage {
 public:
  virtual ~IXmdStorage() {}
  // Reads the object from the root element of a loaded document.
  virtual void load(CXmlElement* root) = 0;
  // Writes the object into the root element of a new, empty document.
  virtual void save(CXmlElement* root) = 0;
  // This object when other is not null, else null; objects that can copy
  // themselves from another storage override it.
  virtual IXmdStorage* CopyFrom(IXmdStorage* other) { return other ? this : nullptr; }
};

class TESSEL_API IXmdxStorage {
 public:
  virtual ~IXmdxStorage() {}
  // Reads the object from the root element of an XMDX document.
  virtual void load(IXmdxElementReader* root) = 0;
  // Writes the object through a document writer whose root element
  // (rootElement()) is ready; the caller closes the writer.
  virtual void save(CXmdxDocumentWriter* writer) = 0;
};

}  // namespace access
}  // namespace tessel

#endif
