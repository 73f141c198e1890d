// Reading the bean configuration file into definitions.
#include "tessel/ioc/bean_config.h"

#include <cwchar>
#include <memory>

#include "ioc/ioc_internal.h"
#include "platform/platform.h"
#include "tessel/access/xml/xml_document.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/text.h"

namespace tessel {
namespace ioc {

namespace {

// Null strings become empty, so members built from attributes never hold a null.
const wchar_t* Safe(const wchar_t* s) { return s ? s : L""; }

// Element names are matched exactly, unlike attribute names.
bool NameIs(access::CXmlElement* e, const wchar_t* name) { return std::wcscmp(e->GetElementName(), name) == 0; }

// Child elements in order; processing instructions the parser keeps are not
// part of the vocabulary and are passed over.
template <class Fn>
void ForEachChild(access::CXmlElement* parent, Fn fn) {
  int n = parent->GetChildElementCount();
  // Children are fetched only when the count is positive, so a leaf never touches a null list.
  access::CXmlElements* children = n > 0 ? parent->GetChildElements() : nullptr;
  for (int i = 0; i < n; ++i) {
    access::CXmlElement* c = children->GetAt(i);
    // Only element nodes reach fn. A throw from fn stops the walk.
    if (c->GetType() == access::node_element) fn(c);
  }
}

}  // namespace

// ------------------------------------------------------------------ CBeanProperty

CBeanProperty::CBeanProperty(const wchar_t* name, const wchar_t* ref) : m_strName(Safe(name)), m_strRef(Safe(ref)) {}
CBeanProperty::CBeanProperty(const CBeanProperty& other) = default;
CBeanProperty& CBeanProperty::operator=(const CBeanProperty& other) = default;
CBeanProperty::~CBeanProperty() = default;

// ------------------------------------------------------------------ CBeanConfigItem

CBeanConfigItem::CBeanConfigItem(const wchar_t* dll, const wchar_t* id, const wchar_t* className, int singleton)
    : m_strDll(Safe(dll)), m_strId(Safe(id)), m_strClass(Safe(className)), m_bSingleton(singleton) {}

// The item owns its properties and deletes each one.
CBeanConfigItem::~CBeanConfigItem() {
  for (CBeanProperty* p : m_propertys) delete p;
}

// ------------------------------------------------------------------ CBeanConfigDocument

CBeanConfigDocument::CBeanConfigDocument() {}

CBeanConfigDocument::~CBeanConfigDocument() { RemoveAll(); }

// The index is cleared first, because its keys are views of each item's id string.
void CBeanConfigDocument::RemoveAll() {
  m_index.clear();
  for (CBeanConfigItem* item : m_items) delete item;
  m_items.clear();
}

CBeanConfigItem* CBeanConfigDocument::GetAt(int index) const {
  // An index outside 0..GetCount()-1 throws through AtlThrow with kE_INVALIDARG.
  if (index < 0 || index >= GetCount()) AtlThrow(kE_INVALIDARG);
  return m_items[static_cast<size_t>(index)];
}

// Returns 1 and sets *item when id is defined, and 0 for a null or unknown id. A null item only
// tests whether the id exists.
int CBeanConfigDocument::GetBeanConfig(const wchar_t* id, CBeanConfigItem** item) {
  if (!id) return 0;
  auto it = m_index.find(std::wstring_view(id));
  if (it == m_index.end()) return 0;
  if (item) *item = it->second;
  return 1;
}

void CBeanConfigDocument::LoadFile(const wchar_t* path) {
  // Old definitions are dropped first, so a failed load keeps only what was parsed before the
  // failure.
  RemoveAll();
  // The file is opened read-only and only if it exists, sharing read and write. A failure throws
  // with the platform's error text.
  platform::FileHandle h = platform::OpenFile(Safe(path), platform::kAccessRead,
                                              platform::kShareRead | platform::kShareWrite,
                                              platform::kOpenExisting);
  if (!h) throw Exception(platform::ErrorText(platform::LastError()).c_str());
  access::CXmlDocument doc;
  int loaded = 0;
  // The handle is closed on every path, including when parsing throws.
  try {
    loaded = doc.LoadXmlFile(h);
  } catch (...) {
    platform::CloseFile(h);
    throw;
  }
  platform::CloseFile(h);
  // A failed load reports the parser's own error text.
  if (!loaded) throw Exception(doc.GetLastError());
  // A leading declaration holds the rest of the document, so the root found
  // is then not <beans>.
  access::CXmlElement* root = doc.GetElementRoot();
  if (!root || !NameIs(root, L"beans")) throw Exception(L"根结点无效，必须是“<beans>”。");
  ParseXmlFile(root);
}

void CBeanConfigDocument::ParseXmlFile(access::CXmlElement* root) {
  ForEachChild(root, [this](access::CXmlElement* dllNode) {
    if (!NameIs(dllNode, L"dll")) throw Exception((CString(dllNode->GetElementName()) + L"无效，必须是<dll>。").c_str());
    CString file = dllNode->GetAttrValue(L"file", L"");
    if (file.empty()) throw Exception(L"<dll>结点必须存在file属性，并且不能为空。");
    // The folder part keeps its case and the file name is lowered, so one library written in
    // different cases gets one name.
    file = LowerLibraryName(file);
    ForEachChild(dllNode, [this, &file](access::CXmlElement* beanNode) {
      // The unique_ptr frees the item if any later step throws, until both containers hold it.
      std::unique_ptr<CBeanConfigItem> item(ParseXmlBeanNode(file.c_str(), beanNode));
      // Ids must be unique across every <dll> group in the file; a repeat throws.
      if (GetBeanConfig(item->GetId(), nullptr))
        throw Exception((CString(item->GetId()) + L"已存在，一个配置文件中不允许存在相同ID的Bean。").c_str());
      // The item is pushed before it is indexed. If emplace throws, the push is undone so m_items
      // and m_index stay matched.
      m_items.push_back(item.get());
      try {
        // The key is a view of the item's own id and stays valid while the item lives.
        m_index.emplace(std::wstring_view(item->GetId()), item.get());
      } catch (...) {
        m_items.pop_back();
        throw;
      }
      // Ownership passes to m_items only after both inserts succeed.
      item.release();
    });
  });
}

CBeanConfigItem* CBeanConfigDocument::ParseXmlBeanNode(const wchar_t* dll, access::CXmlElement* element) {
  if (!NameIs(element, L"bean")) throw Exception((CString(element->GetElementName()) + L"无效，必须是<bean>。").c_str());
  CString id = element->GetAttrValue(L"id", L"");
  CString cls = element->GetAttrValue(L"class", L"");
  // singleton is compared after lowering. An empty value or "true" gives 1 and anything else gives
  // 0, so "TRUE" gives 1 and "yes" gives 0.
  CString singleton = AsciiToLower(element->GetAttrValue(L"singleton", L""));
  if (id.empty() || cls.empty()) throw Exception(L"<bean>结点必须存在id、class属性，并且不能为空。");
  std::unique_ptr<CBeanConfigItem> item(
      new CBeanConfigItem(dll, id.c_str(), cls.c_str(), singleton.empty() || singleton == L"true" ? 1 : 0));
  ForEachChild(element, [&item](access::CXmlElement* prop) {
    if (!NameIs(prop, L"property"))
      throw Exception((CString(prop->GetElementName()) + L"无效，必须是<property>。").c_str());
    CString name = prop->GetAttrValue(L"name", L"");
    CString ref = prop->GetAttrValue(L"ref", L"");
    if (name.empty() || ref.empty()) throw Exception(L"<property>结点必须存在name、ref属性，并且不能为空。");
    std::unique_ptr<CBeanProperty> p(new CBeanProperty(name.c_str(), ref.c_str()));
    // Each property is pushed before it is released. A throw at a later <property> then frees the
    // item, and its destructor frees the properties already added.
    item->GetPropertys().push_back(p.get());
    p.release();
  });
  // The caller takes ownership of the returned item.
  return item.release();
}

}  // namespace ioc
}  // namespace tessel
