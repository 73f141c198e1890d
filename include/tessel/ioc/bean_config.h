// The bean configuration: bean definitions read from an XML file of
// <beans><dll file><bean id class singleton><property name ref/>, kept in
// document order so that the factory finds a definition by its id.
#ifndef TESSEL_IOC_BEAN_CONFIG_H
#define TESSEL_IOC_BEAN_CONFIG_H

#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessel/config.h"
#include "tessel/foundation/types.h"

namespace tessel {
namespace access {
class CXmlElement;
}

namespace ioc {

// One property injection: the bean's property name and the id of the bean
// put into it.
class TESSEL_API CBeanProperty {
 public:
  CBeanProperty(const wchar_t* name, const wchar_t* ref);
  CBeanProperty(const CBeanProperty& other);
  CBeanProperty& operator=(const CBeanProperty& other);
  ~CBeanProperty();

  const wchar_t* GetName() const { return m_strName.c_str(); }
  const wchar_t* GetRef() const { return m_strRef.c_str(); }

 protected:
  CString m_strName;
  CString m_strRef;
};

// One bean definition. Owns its properties.
class TESSEL_API CBeanConfigItem {
 public:
  typedef std::vector<CBeanProperty*> CPropertyArray;

  CBeanConfigItem(const wchar_t* dll, const wchar_t* id, const wchar_t* className, int singleton);
  ~CBeanConfigItem();
  CBeanConfigItem(const CBeanConfigItem&) = delete;
  CBeanConfigItem& operator=(const CBeanConfigItem&) = delete;

  const wchar_t* GetDll() const { return m_strDll.c_str(); }
  const wchar_t* GetId() const { return m_strId.c_str(); }
  const wchar_t* GetClass() const { return m_strClass.c_str(); }
  int GetSingleton() const { return m_bSingleton; }
  CPropertyArray& GetPropertys() { return m_propertys; }
  const CPropertyArray& GetPropertys() const { return m_propertys; }

 protected:
  CString m_strDll;
  CString m_strId;
  CString m_strClass;
  int m_bSingleton;
  CPropertyArray m_propertys;
};

// The definitions of one configuration file, owned, in file order.
class TESSEL_API CBeanConfigDocument {
 public:
  CBeanConfigDocument();
  ~CBeanConfigDocument();
  CBeanConfigDocument(const CBeanConfigDocument&) = delete;
  CBeanConfigDocument& operator=(const CBeanConfigDocument&) = delete;

  // Replaces the content with the definitions of the file; throws
  // tessel::Exception on an unreadable file, bad XML or a breach of the
  // vocabulary. Definitions read before the failing element stay.
  void LoadFile(const wchar_t* path);
  // The first definition with exactly this id (case-sensitive): stored
  // through item (still owned here) with a non-zero result; 0 otherwise.
  int GetBeanConfig(const wchar_t* id, CBeanConfigItem** item);
  void RemoveAll();

  int GetCount() const { return static_cast<int>(m_items.size()); }
  // An index outside the array throws CAtlException(E_INVALIDARG).
  CBeanConfigItem* GetAt(int index) const;

 protected:
  void ParseXmlFile(access::CXmlElement* root);
  // dll: the lower-cased library name. The caller owns the result.
  CBeanConfigItem* ParseXmlBeanNode(const wchar_t* dll, access::CXmlElement* element);

  std::vector<CBeanConfigItem*> m_items;

 private:
  // The first definition of each id, over the definitions' own texts.
  std::unordered_map<std::wstring_view, CBeanConfigItem*> m_index;
};

}  // namespace ioc
}  // namespace tessel

#endif
