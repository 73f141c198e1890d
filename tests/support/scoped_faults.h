// The platform layer's fault hook, cleared however the test ends (programs
// linked against the static twin only).
#ifndef TESSEL_TESTS_SUPPORT_SCOPED_FAULTS_H
#define TESSEL_TESTS_SUPPORT_SCOPED_FAULTS_H

#include "platform/platform.h"

namespace tessel_test {

class ScopedFaults {
 public:
  ScopedFaults() {}
  // Fails the nth operation of the kind (and every later one when persistent).
  ScopedFaults(tessel::platform::FaultOp op, int nth, bool persistent = false) {
    tessel::platform::SetFault(op, nth, persistent);
  }
  ~ScopedFaults() { tessel::platform::ClearFaults(); }
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;
};

}  // namespace tessel_test

#endif
