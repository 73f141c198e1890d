// Dynamic enumerations (value <-> text lists) loaded from XML files, and
// the ready-made functions for "VariableDataTypeEnum".
#ifndef TESSEL_DATA_DYNAMIC_ENUM_H
#define TESSEL_DATA_DYNAMIC_ENUM_H

#include <map>
#include <vector>

#include "tessel/foundation/types.h"

namespace tessel {
namespace access {
// Keeps named lists of value and text pairs in one process-wide instance reached through GetInst.
// LoadEnumConfig reads lists from an XML file, AddItem registers an IConvert under a name, and
// GetEnumInfoArray hands out a list by name. The Enum namespace supplies one such converter and
// conversion functions for VariableDataTypeEnum.
class CXmlElement;
}

namespace data {

struct tag_EnumTextInfo {
  int nValue;
  CString strText;
};

class TESSEL_API IConvert {
 public:
  virtual ~IConvert() {}
  virtual void LoadEnumInfo(std::vector<tag_EnumTextInfo>& list) = 0;
};

class TESSEL_API CDynamicEnum {
 public:
  static CDynamicEnum* GetInst();

  bool LoadEnumConfig(const CString& path);
  std::vector<tag_EnumTextInfo>* GetEnumInfoArray(const CString& name);
  bool AddItem(CString name, IConvert* convert);
  const CString& GetLastError() const { return m_strLastError; }

  // Library end: drops every list (converters are not owned).
  static void DestroyInst();

 protected:
  // Construction and destruction are protected, so the instance is made only through GetInst and
  // removed through DestroyInst or a derived class.
  CDynamicEnum() {}
  ~CDynamicEnum();
  CDynamicEnum(const CDynamicEnum&) = delete;
  CDynamicEnum& operator=(const CDynamicEnum&) = delete;

  void ParseEnum(access::CXmlElement* element);
  void ParseEnumInfo(access::CXmlElement* element, std::vector<tag_EnumTextInfo>& list);

  CString m_strLastError;
  std::map<CString, std::vector<tag_EnumTextInfo>*> m_enums;
  std::map<CString, IConvert*> m_converts;
};

}  // namespace data

namespace Enum {
using data::tag_EnumTextInfo;


// The values start at 1, so 0 is not a member.
enum VariableDataTypeEnum { VDT_LONG = 1, VDT_DOUBLE = 2, VDT_STRING = 3, VDT_BOOL = 4 };

class TESSEL_API CVariableDataTypeEnumConvertPlatform : public data::IConvert {
 public:
  void LoadEnumInfo(std::vector<tag_EnumTextInfo>& list) override;
  static CVariableDataTypeEnumConvertPlatform* GetInst();

  // Lookup tables in both directions between a data type's text and its value.
  std::map<CString, int> m_text2Value;
  std::map<int, CString> m_value2Text;
};

TESSEL_API int VariableDataTypeEnumToIntPlatform(VariableDataTypeEnum value);
TESSEL_API VariableDataTypeEnum IntToEnumNamePlatform(int value);
TESSEL_API CString VariableDataTypeEnum2TextPlatform(VariableDataTypeEnum value);
TESSEL_API VariableDataTypeEnum Text2EnumNamePlatform(const CString& text);
TESSEL_API std::vector<tag_EnumTextInfo> GetVariableDataTypeEnumInfoArrayPlatform();

}  // namespace Enum
}  // namespace tessel

#endif
