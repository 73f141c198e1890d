// A library with a bean class but without the createBean entry point. It
// links the library, which exports a createBean of its own: that one must
// not be taken for this library's.
#include "tessel/ioc/bean_factory.h"

namespace {
class Lonely : public tessel::ioc::IBean {};
}  // namespace

TESSEL_BEAN_ENTRY tessel::ioc::IBean* makeLonely() { return new Lonely; }
