// The process-wide text pool behind CObject (internal).
#ifndef TESSEL_DATA_TEXT_POOL_H
#define TESSEL_DATA_TEXT_POOL_H

#include <cstddef>

namespace tessel {
namespace data {

// Distinct texts held by the pool.
size_t TextPoolCount();
// Library end.
void DestroyTextPool();

}  // namespace data
}  // namespace tessel

#endif
