// Fault injection shared by both implementations (the idea of SQLite's test VFS).
#include <atomic>

#include "platform/platform.h"

namespace tessel {
namespace platform {
namespace {
struct FaultState {
  std::atomic<int> countdown{0};  // calls left before the failing one; 0 = off
  std::atomic<bool> persistent{false};
  std::atomic<bool> tripped{false};
};
FaultState g_faults[kFaultOpCount];
}  // namespace

void SetFault(FaultOp op, int nth, bool persistent) {
  FaultState& f = g_faults[op];
  f.tripped = false;
  f.persistent = persistent;
  f.countdown = nth > 0 ? nth : 0;
}

void ClearFaults() {
  for (FaultState& f : g_faults) {
    f.countdown = 0;
    f.persistent = false;
    f.tripped = false;
  }
}

bool FaultHit(FaultOp op) {
  FaultState& f = g_faults[op];
  if (f.tripped.load(std::memory_order_relaxed)) return true;
  int n = f.countdown.load(std::memory_order_relaxed);
  while (n > 0) {
    if (f.countdown.compare_exchange_weak(n, n - 1)) {
      if (n == 1) {
        if (f.persistent) f.tripped = true;
        return true;
      }
      return false;
    }
  }
  return false;
}

}  // namespace platform
}  // namespace tessel
