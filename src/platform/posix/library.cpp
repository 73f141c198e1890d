// Library load and unload on POSIX: a load-time constructor and destructor.
// This file is linked after every other source of the library, so the
// statics the start-up work uses are initialised before it runs.
#include "platform/platform.h"

namespace {
__attribute__((constructor)) void TesselLoaded() { tessel::platform::LibraryLoaded(); }
__attribute__((destructor)) void TesselUnloading() { tessel::platform::LibraryUnloading(); }
}  // namespace
