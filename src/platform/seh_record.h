// The structured-exception record accessors, written once over whichever
// record type the side defines (the system's own on Windows). Private to the
// layer: each side's crash.cpp instantiates them.
#ifndef TESSEL_PLATFORM_SEH_RECORD_H
#define TESSEL_PLATFORM_SEH_RECORD_H

#include <cstdint>
#include <cstring>

namespace tessel {
namespace platform {
namespace seh {

template <class Pointers>
uint32_t Code(const Pointers* info) {
  return info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0;
}

template <class Pointers>
void* Address(const Pointers* info) {
  return info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionAddress : nullptr;
}

template <class Pointers>
uintptr_t Parameter(const Pointers* info, uint32_t index) {
  if (!info || !info->ExceptionRecord) return 0;
  const auto& r = *info->ExceptionRecord;
  const uint32_t capacity = sizeof r.ExceptionInformation / sizeof r.ExceptionInformation[0];
  if (index >= r.NumberParameters || index >= capacity) return 0;
  return r.ExceptionInformation[index];
}

// Fills the calling thread's record with two parameters; `context` may be null.
template <class Record, class Pointers, class Context>
Pointers* Make(Context* context, uint32_t code, void* address, uintptr_t param0, uintptr_t param1) {
  thread_local Record storage;
  thread_local Pointers pointers;
  Record* record = &storage;
  std::memset(record, 0, sizeof *record);
  record->ExceptionCode = code;
  record->ExceptionAddress = address;
  record->NumberParameters = 2;
  record->ExceptionInformation[0] = param0;
  record->ExceptionInformation[1] = param1;
  pointers.ExceptionRecord = record;
  pointers.ContextRecord = context;
  return &pointers;
}

}  // namespace seh
}  // namespace platform
}  // namespace tessel

#endif
