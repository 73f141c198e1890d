// A single-instance guard over a named system mutex, and an exclusive hold on
// a file that others may only read.
#ifndef TESSEL_COMMKIT_UTIL_ONLY_ONE_INSTANCE_H
#define TESSEL_COMMKIT_UTIL_ONLY_ONE_INSTANCE_H

#include "tessel/foundation/types.h"

namespace tessel {
namespace commkit {

class TESSEL_API COnlyOneInstance {
 public:
  COnlyOneInstance(const CString& name, bool openOnly = false);
  ~COnlyOneInstance();
  // Member-wise, as the interface has it: two copies share one handle and
  // both close it, so hosts copy an object only when it holds none.
  COnlyOneInstance(const COnlyOneInstance&) = default;
  COnlyOneInstance& operator=(const COnlyOneInstance&) = default;

  bool GetSuccess() const { return m_hMutex != nullptr; }
  bool Open();

 private:
  void* m_hMutex;
  bool m_bOpenOnly;
  CString m_strName;
};

class TESSEL_API CFileMonopolize {
 public:
  CFileMonopolize() : m_hFile(nullptr) {}
  ~CFileMonopolize() { release(); }
  CFileMonopolize(const CFileMonopolize&) = delete;
  CFileMonopolize& operator=(const CFileMonopolize&) = delete;

  bool reset(const CString& path);
  void release();

 private:
  void* m_hFile;
};

}  // namespace commkit
}  // namespace tessel

#endif
