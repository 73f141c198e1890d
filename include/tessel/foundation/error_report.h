// Collectors of distinct error texts.
#ifndef TESSEL_FOUNDATION_ERROR_REPORT_H
#define TESSEL_FOUNDATION_ERROR_REPORT_H

#include <cwchar>
#include <string>
#include <vector>

#include "tessel/config.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/thread.h"

namespace tessel {
namespace commkit {

// Raises the array-bounds-exceeded failure (0xC000008C) as a CSehException.
[[noreturn]] TESSEL_API void ThrowArrayBoundsExceeded();

template <class T>
class CErrorReportImpl {
 public:
  CErrorReportImpl() {}
  CErrorReportImpl(const CErrorReportImpl& other) {
    CCriticalSectionSync lock(const_cast<CErrorReportImpl&>(other).m_cs);
    m_errors = other.m_errors;
  }
  CErrorReportImpl& operator=(const CErrorReportImpl& other) {
    if (this != &other) {
      std::vector<std::wstring> copy;
      {
        CCriticalSectionSync lock(const_cast<CErrorReportImpl&>(other).m_cs);
        copy = other.m_errors;
      }
      CCriticalSectionSync lock(m_cs);
      m_errors.swap(copy);
    }
    return *this;
  }
  virtual ~CErrorReportImpl() {}

  // Adds the text unless an equal one is held; CallBack runs under the lock.
  bool ReportError(const wchar_t* text) {
    std::wstring s(text ? text : L"");
    CCriticalSectionSync lock(m_cs);
    for (const std::wstring& e : m_errors)
      if (e == s) return false;
    m_errors.push_back(s);
    static_cast<T*>(this)->CallBack(m_errors.back().c_str());
    return true;
  }
  int GetCount() {
    CCriticalSectionSync lock(m_cs);
    return static_cast<int>(m_errors.size());
  }
  // The pointer stays valid until the report changes.
  const wchar_t* GetErrorAt(int index) {
    CCriticalSectionSync lock(m_cs);
    if (index < 0 || index >= static_cast<int>(m_errors.size())) ThrowArrayBoundsExceeded();
    return m_errors[static_cast<size_t>(index)].c_str();
  }
  void RemoveAll() {
    CCriticalSectionSync lock(m_cs);
    m_errors.clear();
  }
  void CallBack(const wchar_t*) {}

 protected:
  // Copy of entry `index` taken under the lock; false past the end.
  bool CopyAt(int index, std::wstring* out) {
    CCriticalSectionSync lock(m_cs);
    if (index < 0 || index >= static_cast<int>(m_errors.size())) return false;
    *out = m_errors[static_cast<size_t>(index)];
    return true;
  }

  std::vector<std::wstring> m_errors;
  CCriticalSectionHandle m_cs;
};

class CSimpleErrorReport : public CErrorReportImpl<CSimpleErrorReport> {
 public:
  virtual void CallBack(const wchar_t*) {}
  // Reports every text of `other` here, reading it one entry at a time under its lock.
  void Append(CSimpleErrorReport* other) {
    if (!other || other == this) return;
    std::wstring text;
    for (int i = 0; other->CopyAt(i, &text); ++i) ReportError(text.c_str());
  }
};

}  // namespace commkit
}  // namespace tessel

#endif
