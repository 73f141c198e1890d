/*
 * Keeps a bounded history of clipboard items. Each item holds a data type, an XML document filled
 * from a storage object, and an annex document that is created on first use. The manager owns
 * every item in m_items by raw pointer, with the newest at the back. When the count passes
 * m_maxCount, the oldest item is freed.
 */
#include "tessel/commkit/util/clipboard.h"

#include <memory>

namespace tessel {
namespace commkit {

CClipboardItem::CClipboardItem(const CString& dataType) : m_dataType(dataType), m_annex(nullptr) {}

CClipboardItem::~CClipboardItem() { delete m_annex; }

// Created on first call and owned by the item, which deletes it in its destructor.
access::CXmlDocument* CClipboardItem::GetAnnexInfo() {
  if (!m_annex) m_annex = new access::CXmlDocument();
  return m_annex;
}

// The document is cleared first, so the save writes into an empty root.
void CClipboardItem::CopyFromStorage(access::IXmdStorage* storage) {
  m_document.Clear();
  if (storage) storage->save(m_document.GetElementRoot());
}

void CClipboardItem::RestoreToStorage(access::IXmdStorage* storage) {
  if (storage) storage->load(m_document.GetElementRoot());
}

// A limit of 0 becomes 1. A negative limit stays as given and disables trimming, because
// NewClipboardItem trims only when m_maxCount > 0.
CClipboardManager::CClipboardManager(int maxCount) : m_maxCount(maxCount == 0 ? 1 : maxCount) {}

CClipboardManager::~CClipboardManager() { Clear(); }

CClipboardItem* CClipboardManager::NewClipboardItem(const CString& dataType) {
  // The unique_ptr owns the item until push_back succeeds, so the item is freed if the push
  // throws.
  std::unique_ptr<CClipboardItem> item(new CClipboardItem(dataType));
  m_items.push_back(item.get());
  CClipboardItem* made = item.release();
  // With a limit of 2, adding a third item frees the front (oldest) one.
  if (m_maxCount > 0 && static_cast<int>(m_items.size()) > m_maxCount) {
    delete m_items.front();
    m_items.erase(m_items.begin());
  }
  return made;
}

CClipboardItem* CClipboardManager::GetLastItem() const { return m_items.empty() ? nullptr : m_items.back(); }

bool CClipboardManager::MatchLastItem(const CString& dataType) const {
  return !m_items.empty() && m_items.back()->GetDataType() == dataType;
}

void CClipboardManager::DeleteLastItem() {
  if (m_items.empty()) return;
  delete m_items.back();
  m_items.pop_back();
}

void CClipboardManager::DeleteItemOfPtr(CClipboardItem* item) {
  // Searches from the newest item and removes only the first match. A pointer not in the list is
  // neither removed nor freed.
  for (size_t i = m_items.size(); i-- > 0;) {
    if (m_items[i] == item) {
      m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(i));
      delete item;
      return;
    }
  }
}

void CClipboardManager::Clear() {
  while (!m_items.empty()) DeleteLastItem();
}

}  // namespace commkit
}  // namespace tessel
