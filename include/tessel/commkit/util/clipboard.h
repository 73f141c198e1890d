// An in-process clipboard for business objects: a short history of items,
// each holding a data-type name chosen by the host and the copied content as
// an XML element tree written by the object itself (IXmdStorage).
#ifndef TESSEL_COMMKIT_UTIL_CLIPBOARD_H
#define TESSEL_COMMKIT_UTIL_CLIPBOARD_H

#include <vector>

#include "tessel/access/package/xmd_storage.h"
#include "tessel/access/xml/xml_document.h"
#include "tessel/config.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace commkit {

class CClipboardManager;

class TESSEL_API CClipboardItem {
 public:
  ~CClipboardItem();
  CClipboardItem(const CClipboardItem&) = delete;
  CClipboardItem& operator=(const CClipboardItem&) = delete;

  const CString& GetDataType() const { return m_dataType; }
  access::CXmlDocument* GetDocument() { return &m_document; }
  // The annex document, made empty on the first call.
  access::CXmlDocument* GetAnnexInfo();
  // Clears the document and lets the storage write itself into its root.
  void CopyFromStorage(access::IXmdStorage* storage);
  // Lets the storage read itself from the document's root.
  void RestoreToStorage(access::IXmdStorage* storage);

 protected:
  friend class CClipboardManager;
  explicit CClipboardItem(const CString& dataType);

  const CString m_dataType;
  access::CXmlDocument m_document;
  access::CXmlDocument* m_annex;
};

class TESSEL_API CClipboardManager {
 public:
  // Keeps at most maxCount items (0 is taken as 1).
  explicit CClipboardManager(int maxCount);
  virtual ~CClipboardManager();
  CClipboardManager(const CClipboardManager&) = delete;
  CClipboardManager& operator=(const CClipboardManager&) = delete;

  // Appends a new item with an empty document; drops the oldest when the
  // history is then over its maximum.
  CClipboardItem* NewClipboardItem(const CString& dataType);
  // The newest item, null when there is none.
  CClipboardItem* GetLastItem() const;
  // Whether the newest item's data type equals dataType (case-sensitive).
  bool MatchLastItem(const CString& dataType) const;
  int GetCount() const { return static_cast<int>(m_items.size()); }
  void DeleteLastItem();
  // Deletes that item when the manager holds it; nothing otherwise.
  void DeleteItemOfPtr(CClipboardItem* item);
  void Clear();

 private:
  std::vector<CClipboardItem*> m_items;  // oldest first
  int m_maxCount;
};

}  // namespace commkit
}  // namespace tessel

#endif
