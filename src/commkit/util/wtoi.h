// The leading decimal integer of a text as the runtime's _wtoi reads it:
// blanks, an optional sign, digits; out of range saturates.
#ifndef TESSEL_COMMKIT_UTIL_WTOI_H
#define TESSEL_COMMKIT_UTIL_WTOI_H

#include <climits>
#include <cstdint>

namespace tessel {
namespace commkit {

inline int WToI(const wchar_t* s, const wchar_t* end = nullptr) {
  auto more = [&](const wchar_t* p) { return (!end || p < end) && *p; };
  while (more(s) && (*s == L' ' || (*s >= L'\t' && *s <= L'\r'))) ++s;
  bool neg = false;
  if (more(s) && (*s == L'+' || *s == L'-')) neg = *s++ == L'-';
  int64_t v = 0;
  for (; more(s) && *s >= L'0' && *s <= L'9'; ++s) {
    v = v * 10 + (*s - L'0');
    if (v > static_cast<int64_t>(INT_MAX) + 1) v = static_cast<int64_t>(INT_MAX) + 1;
  }
  if (neg) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace commkit
}  // namespace tessel

#endif
