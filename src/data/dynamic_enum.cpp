/*
 * Holds named enumerations read from XML files in a lazily created singleton and feeds them to
 * registered converters. LoadEnumConfig checks the root element and passes each child to
 * ParseEnum. ParseEnum appends value/text pairs to the list for that Name and reloads the
 * converter registered under the same name. AddItem registers a converter and loads it at once if
 * the list exists, so files and converters may arrive in either order. The Enum functions read the
 * variable data type converter's maps, and LoadEnumFolder loads each ".xml" file of a folder,
 * warning on each failure.
 */
#include "tessel/data/dynamic_enum.h"

#include <atomic>
#include <cstdlib>

#include "platform/platform.h"
#include "tessel/access/xml/xml_document.h"
#include "tessel/foundation/text.h"
#include "tessel/foundation/thread.h"

namespace tessel {
namespace data {

namespace {
CCriticalSectionHandle& InstLock() {
  static CCriticalSectionHandle cs;
  return cs;
}
std::atomic<CDynamicEnum*> g_inst{nullptr};

bool EqualsNoCase(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    wchar_t x = *a, y = *b;
    if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
    if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
    if (x != y) return false;
    if (!x) return true;
  }
}
}  // namespace

// Double-checked creation: the acquire load skips the lock once the instance exists, and the
// second load under the lock keeps two threads from both creating it.
CDynamicEnum* CDynamicEnum::GetInst() {
  CDynamicEnum* p = g_inst.load(std::memory_order_acquire);
  if (p) return p;
  CCriticalSectionSync sync(InstLock());
  p = g_inst.load(std::memory_order_relaxed);
  if (!p) {
    p = new CDynamicEnum;
    g_inst.store(p, std::memory_order_release);
  }
  return p;
}

void CDynamicEnum::DestroyInst() {
  CCriticalSectionSync sync(InstLock());
  // Exchanging to null under the lock lets a later GetInst build a fresh instance.
  delete g_inst.exchange(nullptr);
}

CDynamicEnum::~CDynamicEnum() {
  // The lists are owned and deleted here; converters in m_converts are not.
  for (auto& e : m_enums) delete e.second;
}

bool CDynamicEnum::LoadEnumConfig(const CString& path) {
  access::CXmlDocument doc;
  // Opens with read and write sharing so a file another process holds open can still be read.
  platform::FileHandle h = platform::OpenFile(path, platform::kAccessRead,
                                              platform::kShareRead | platform::kShareWrite,
                                              platform::kOpenExisting);
  bool loaded = false;
  if (h) {
    loaded = doc.LoadXmlFile(h) != 0;
    platform::CloseFile(h);
  }
  if (!loaded) {
    m_strLastError = Format(L"加载枚举配置文件(%s)失败！", path.c_str());
    return false;
  }
  // The first node under the document: a leading declaration is that node.
  access::CXmlElements* top = doc.GetDocumentElement()->GetChildElements();
  if (!top || top->GetCount() == 0) return false;
  access::CXmlElement* root = top->GetAt(0);
  // The name test ignores ASCII case only; a root that is not a DynEnum element sets the format
  // error.
  if (root->GetType() != access::node_element || !EqualsNoCase(root->GetElementName(), L"DynEnum")) {
    m_strLastError = Format(L"枚举配置文件(%s)格式不正确！", path.c_str());
    return false;
  }
  access::CXmlElements* enums = root->GetChildElements();
  int count = enums ? enums->GetCount() : 0;
  for (int i = 0; i < count; ++i) ParseEnum(enums->GetAt(i));
  return true;
}

void CDynamicEnum::ParseEnum(access::CXmlElement* element) {
  if (element->GetType() != access::node_element) return;
  CString name = element->GetAttrValue(L"Name");
  // The same Name met again, in this or another file, appends to the existing list rather than
  // replacing it.
  std::vector<tag_EnumTextInfo>*& list = m_enums[name];
  if (!list) list = new std::vector<tag_EnumTextInfo>;
  ParseEnumInfo(element, *list);
  auto conv = m_converts.find(name);
  // The converter is reloaded with the whole merged list each time.
  if (conv != m_converts.end() && conv->second) conv->second->LoadEnumInfo(*list);
}

void CDynamicEnum::ParseEnumInfo(access::CXmlElement* element, std::vector<tag_EnumTextInfo>& list) {
  access::CXmlElements* items = element->GetChildElements();
  int count = items ? items->GetCount() : 0;
  for (int i = 0; i < count; ++i) {
    access::CXmlElement* item = items->GetAt(i);
    if (item->GetType() != access::node_element) continue;
    // A missing Value reads as "0", and wcstol also gives 0 for text that does not start with a
    // number.
    int value = static_cast<int>(std::wcstol(item->GetAttrValue(L"Value", L"0"), nullptr, 10));
    bool repeated = false;
    for (const tag_EnumTextInfo& e : list)
      if (e.nValue == value) repeated = true;
    // A value already present is skipped and only the error text records it, so the first text for
    // a value wins.
    if (repeated) {
      m_strLastError = L"枚举存在重复值！";
      continue;
    }
    list.push_back(tag_EnumTextInfo{value, item->GetAttrValue(L"Text")});
  }
}

std::vector<tag_EnumTextInfo>* CDynamicEnum::GetEnumInfoArray(const CString& name) {
  auto it = m_enums.find(name);
  return it == m_enums.end() ? nullptr : it->second;
}

bool CDynamicEnum::AddItem(CString name, IConvert* convert) {
  m_converts[name] = convert;
  auto it = m_enums.find(name);
  // Registering after the enumeration is loaded fills the converter at once; a null converter is
  // stored and later skipped by ParseEnum.
  if (convert && it != m_enums.end()) convert->LoadEnumInfo(*it->second);
  return true;
}

}  // namespace data

namespace Enum {

void CVariableDataTypeEnumConvertPlatform::LoadEnumInfo(std::vector<tag_EnumTextInfo>& list) {
  // Both maps are rebuilt from the list; if two values share a text, the later one wins in
  // m_text2Value.
  m_text2Value.clear();
  m_value2Text.clear();
  for (const tag_EnumTextInfo& e : list) {
    m_text2Value[e.strText] = e.nValue;
    m_value2Text[e.nValue] = e.strText;
  }
}

CVariableDataTypeEnumConvertPlatform* CVariableDataTypeEnumConvertPlatform::GetInst() {
  static CVariableDataTypeEnumConvertPlatform inst;
  return &inst;
}

int VariableDataTypeEnumToIntPlatform(VariableDataTypeEnum value) { return static_cast<int>(value); }
VariableDataTypeEnum IntToEnumNamePlatform(int value) { return static_cast<VariableDataTypeEnum>(value); }

CString VariableDataTypeEnum2TextPlatform(VariableDataTypeEnum value) {
  auto& m = CVariableDataTypeEnumConvertPlatform::GetInst()->m_value2Text;
  auto it = m.find(static_cast<int>(value));
  return it == m.end() ? CString() : it->second;
}

VariableDataTypeEnum Text2EnumNamePlatform(const CString& text) {
  auto& m = CVariableDataTypeEnumConvertPlatform::GetInst()->m_text2Value;
  auto it = m.find(text);
  // Unknown text maps to 0.
  return static_cast<VariableDataTypeEnum>(it == m.end() ? 0 : it->second);
}

std::vector<tag_EnumTextInfo> GetVariableDataTypeEnumInfoArrayPlatform() {
  std::vector<tag_EnumTextInfo>* list = data::CDynamicEnum::GetInst()->GetEnumInfoArray(L"VariableDataTypeEnum");
  // Returns a copy, which is empty when no VariableDataTypeEnum list was loaded.
  return list ? *list : std::vector<tag_EnumTextInfo>();
}

}  // namespace Enum
}  // namespace tessel

#include "data/enum_folder.h"
#include "foundation/message_box.h"

namespace tessel {
namespace data {

std::wstring EnumFolder() {
  return platform::NativePath(platform::ApplicationDirectory() + L"PluginsConfig\\KqTesselEx\\Enum\\");
}

int LoadEnumFolder(const std::wstring& folder) {
  int failed = 0;
  // A missing folder counts as no failures.
  if (!platform::IsDirectory(folder)) return 0;
  for (const platform::DirEntry& e : platform::ListDirectory(folder, false)) {
    const std::wstring& n = e.name;
    // The suffix test is case sensitive, and subfolders are not entered.
    if (e.isDirectory || n.size() < 4 || n.compare(n.size() - 4, 4, L".xml") != 0) continue;
    if (!CDynamicEnum::GetInst()->LoadEnumConfig(e.path)) {
      ++failed;
      ShowMessageBox(platform::ActiveWindow(), L"载入xml文档时出错", L"通用枚举组件", platform::kMbIconWarning);
    }
  }
  return failed;
}

}  // namespace data
}  // namespace tessel
