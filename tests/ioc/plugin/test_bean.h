// What the test plug-in's beans offer the tests. Header only, so that no
// symbol of the plug-in is linked into a test program: the tests reach the
// plug-in only by loading it.
#ifndef TESSEL_TESTS_IOC_TEST_BEAN_H
#define TESSEL_TESTS_IOC_TEST_BEAN_H

#include "tessel/ioc/bean_factory.h"

namespace tessel_test {

class ITestBean : public tessel::ioc::IBean {
 public:
  virtual const wchar_t* ClassName() const = 0;
  // The value injected under the name (null when none or injected as null)
  // and how many injections the bean took.
  virtual tessel::ioc::IBean* Property(const wchar_t* name) const = 0;
  virtual int PropertyCount() const = 0;
  // Objects of this bean's class made so far by this loaded copy of the
  // plug-in, and its beans alive now.
  virtual long Constructed() const = 0;
  virtual long Live() const = 0;
  // A new object of the same class, made directly (a baseline for timings).
  virtual tessel::ioc::IBean* MakeAnother() const = 0;
};

}  // namespace tessel_test

#endif
