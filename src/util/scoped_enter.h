// Holds a lock with Enter/Leave (the library's critical sections and spin
// locks) for one scope.
#ifndef TESSEL_SRC_UTIL_SCOPED_ENTER_H
#define TESSEL_SRC_UTIL_SCOPED_ENTER_H

namespace tessel {

template <class Lock>
class ScopedEnter {
 public:
  explicit ScopedEnter(Lock& l) : m_l(l) { m_l.Enter(); }
  ~ScopedEnter() { m_l.Leave(); }
  ScopedEnter(const ScopedEnter&) = delete;
  ScopedEnter& operator=(const ScopedEnter&) = delete;

 private:
  Lock& m_l;
};

}  // namespace tessel

#endif
