// Is a code contained in a comma-separated code list ("A01^9,05,1-1~20")?
#ifndef TESSEL_COMMKIT_UTIL_CONTAIN_CHECK_H
#define TESSEL_COMMKIT_UTIL_CONTAIN_CHECK_H

#include "tessel/foundation/types.h"

namespace tessel {
namespace commkit {

class TESSEL_API CContainCheck {
 public:
  // One parsed piece: the prefix and the codes prefix + v for v = start,
  // start + step, ... <= end (v = 0 gives the prefix alone). Kept as the
  // range rather than every code, so that a hostile range costs nothing.
  struct TESSEL_API SeqInfo {
    CString strPrefix;
    int nStart = 0;
    int nEnd = -1;
    int nStep = 1;
    bool Contains(const CString& code) const;
  };

  static bool Check(const CString& code, const CString& list);
  static void ClearCache();
  static int GetPrefixLength(const CString& text);
  static void PraseSeqText(const CString& piece, SeqInfo& out);
};

}  // namespace commkit
}  // namespace tessel

#endif
