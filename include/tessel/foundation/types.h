// Basic vocabulary shared by every area of the library.
#ifndef TESSEL_FOUNDATION_TYPES_H
#define TESSEL_FOUNDATION_TYPES_H

#include <cstdint>
#include <string>

#include "tessel/config.h"

namespace tessel {

// The wide string of every name, path and message.
typedef std::wstring CString;

// HRESULT-style codes.
typedef int32_t HRESULT;
enum : int32_t {
  kS_OK = 0,
  kE_FAIL = static_cast<int32_t>(0x80004005u),
  kE_INVALIDARG = static_cast<int32_t>(0x80070057u),
  kE_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu),
};

// The ATL exception: an HRESULT thrown by value.
class TESSEL_API CAtlException {
 public:
  CAtlException() : m_hr(kE_FAIL) {}
  explicit CAtlException(HRESULT hr) : m_hr(hr) {}
  operator HRESULT() const { return m_hr; }
  HRESULT m_hr;
};

// Throws CAtlException(hr).
[[noreturn]] TESSEL_API void AtlThrow(HRESULT hr);

}  // namespace tessel

#endif
