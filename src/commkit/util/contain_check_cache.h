// The code-list cache of CContainCheck (internal).
#ifndef TESSEL_COMMKIT_UTIL_CONTAIN_CHECK_CACHE_H
#define TESSEL_COMMKIT_UTIL_CONTAIN_CHECK_CACHE_H

namespace tessel {
namespace commkit {

// Pieces parsed since the process started (tests see the cache work).
long ContainCheckParseCount();
// Library end.
void DestroyContainCheckCache();

}  // namespace commkit
}  // namespace tessel

#endif
