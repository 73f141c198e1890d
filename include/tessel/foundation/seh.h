// Structured-exception records. On Windows these are the system's own types;
// elsewhere the library fills records with the same fields and codes from
// synchronous signals.
#ifndef TESSEL_FOUNDATION_SEH_H
#define TESSEL_FOUNDATION_SEH_H

#include <cstdint>

#include "tessel/config.h"

#if TESSEL_OS_WINDOWS
struct _EXCEPTION_POINTERS;
struct _EXCEPTION_RECORD;
namespace tessel {
typedef ::_EXCEPTION_POINTERS EXCEPTION_POINTERS;
typedef ::_EXCEPTION_RECORD EXCEPTION_RECORD;
}  // namespace tessel
#else
namespace tessel {
struct EXCEPTION_RECORD {
  uint32_t ExceptionCode;
  uint32_t ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  void* ExceptionAddress;
  uint32_t NumberParameters;
  uintptr_t ExceptionInformation[15];
};
// The machine context the signal handler saw (the ucontext_t), opaque here.
struct CONTEXT;
struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord;
  CONTEXT* ContextRecord;
};
}  // namespace tessel
#endif

namespace tessel {

// Codes shared by both platforms.
enum : uint32_t {
  kSehAccessViolation = 0xC0000005u,
  kSehInPageError = 0xC0000006u,
  kSehInvalidHandle = 0xC0000008u,
  kSehNoMemory = 0xC0000017u,
  kSehIllegalInstruction = 0xC000001Du,
  kSehArrayBoundsExceeded = 0xC000008Cu,
  kSehFloatDivideByZero = 0xC000008Eu,
  kSehIntDivideByZero = 0xC0000094u,
  kSehPrivilegedInstruction = 0xC0000096u,
  kSehStackOverflow = 0xC00000FDu,
  kSehAbort = 0x40000015u,  // STATUS_FATAL_APP_EXIT: abort()
};

// Field access that works whatever the record's definition is.
TESSEL_API uint32_t SehCode(const EXCEPTION_POINTERS* info);
TESSEL_API void* SehAddress(const EXCEPTION_POINTERS* info);
// ExceptionInformation[index], or 0 when the record has no such parameter.
TESSEL_API uintptr_t SehParameter(const EXCEPTION_POINTERS* info, uint32_t index);

// A record built by hand (tests, and hosts that raise their own). Each call on
// a thread reuses that thread's storage.
TESSEL_API EXCEPTION_POINTERS* MakeSehRecord(uint32_t code, void* address, uintptr_t param0,
                                             uintptr_t param1);

}  // namespace tessel

#endif
