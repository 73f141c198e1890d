// The exception classes every area throws. Constructing one writes its text to
// the code log, so a failure is recorded even when a host swallows it.
#ifndef TESSEL_FOUNDATION_EXCEPTION_H
#define TESSEL_FOUNDATION_EXCEPTION_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "tessel/config.h"
#include "tessel/foundation/seh.h"
#include "tessel/foundation/types.h"

namespace tessel {

class TESSEL_API Exception {
 public:
  // A null detail leaves the detail empty. Logs what+detail (code log).
  Exception(const wchar_t* what, const wchar_t* detail = nullptr);
  // Copies log nothing.
  Exception(const Exception& other);
  Exception& operator=(const Exception& other);
  virtual ~Exception();
  virtual const wchar_t* what() const;
  virtual const wchar_t* detail() const;

 protected:
  std::wstring m_what;
  std::wstring m_detail;
};

class CSehException;

// Normalises whatever a handler caught into the library's form. Each
// construction writes two code-log lines. The accessors give a copy of the
// caught object kept by this one (texts, HRESULT, record pointer), so they
// stay valid after the handler that caught the original has ended; a
// std::exception is kept as a std::bad_alloc or a std::runtime_error with the
// same narrow text.
class TESSEL_API ExpParam : public Exception {
 public:
  enum { kSdk = 0, kStd = 1, kSeh = 2, kAtl = 3 };

  ExpParam(Exception& e);
  ExpParam(ExpParam& e);
  ExpParam(std::exception& e);
  ExpParam(CSehException& e);
  ExpParam(CAtlException& e);
  // Plain copy (throwing by value): logs nothing.
  ExpParam(const ExpParam& other) = default;
  ExpParam& operator=(const ExpParam& other) = default;

  int32_t GetKind() const { return m_kind; }
  Exception* GetSdkExp() const;
  std::exception* GetStdExp() const;
  CSehException* GetSehExp() const;
  CAtlException* GetAtlExp() const;

 protected:
  void WriteLog();

  int32_t m_kind;
  void* m_source;  // into m_kept

 private:
  std::shared_ptr<void> m_kept;  // shared by copies thrown by value
};

// A structured (hardware or system) exception translated into a C++ one.
class TESSEL_API CSehException : public Exception {
 public:
  CSehException(EXCEPTION_POINTERS* const info, const wchar_t* what, const wchar_t* detail = nullptr);
  EXCEPTION_POINTERS* GetExptionInfo() const { return m_info; }

  // The translator a host installs to turn structured exceptions into thrown
  // CSehException objects. Writes a crash dump first (not for 0xC0000017).
  // Never returns.
  [[noreturn]] static void trans_func(unsigned int code, EXCEPTION_POINTERS* info);
  // Takes no action: installing trans_func is left to the host.
  static void initialize_seh_trans_to_ce();

 private:
  EXCEPTION_POINTERS* m_info;
};

// Writes a crash dump of the current state when raised. The base is private:
// a handler for tessel::Exception does not catch it.
class TESSEL_API DmpException : private Exception {
 public:
  DmpException(const wchar_t* what, const wchar_t* detail = nullptr);
  using Exception::what;
  using Exception::detail;
};

// The process-wide lock that serialises dump writing between trans_func and
// DmpException.
TESSEL_API void LockDumpWriting();
TESSEL_API void UnlockDumpWriting();

// malloc, calloc and realloc that never return null: failure throws
// CAtlException(E_OUTOFMEMORY).
class TESSEL_API CMemBaseAlloc {
 public:
  static void* ExpMalloc(size_t size);
  static void* ExpCalloc(size_t count, size_t size);
  static void* ExpRealloc(void* ptr, size_t size);
};

// Shared data of the host's shared pointers.
class share_data {
 public:
  virtual ~share_data() {}
};

class _share_ptr_base {
 protected:
  _share_ptr_base() : m_ptr(nullptr), m_data(nullptr) {}
  void* m_ptr;
  share_data* m_data;
};

// Diagnostic counter of live shared-data objects.
class TESSEL_API share_ptr_monitor {
 public:
  static void inc(share_data* p, const char* name);
  static void dec(share_data* p);

  share_ptr_monitor(const char* name, int report);
  ~share_ptr_monitor();

  static uint32_t current_count();
  uint32_t construct_count() const { return m_construct; }
  int increment_count() const;
  // "%s\tconstruct=%u\tcurrent=%u\tincrement=%d\n" to the debugger trace.
  void printIncrementCount() const;
  void printIncrementList() const {}
  // Entries registered now (diagnostics and tests).
  static size_t registered_count();

 private:
  uint32_t m_construct;
  char m_name[260];
  int m_report;
};

}  // namespace tessel

#endif
