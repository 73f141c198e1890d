// IFilePackage::submit: the save-and-replace protocol (numbered temporary
// copy, swap with retries, in-place fallback, rescue copy) arrives with the
// project package. Until then packages are written through _submit.
#include "tessel/access/package/file_package.h"
#include "tessel/foundation/exception.h"

namespace tessel {
namespace access {

void IFilePackage::submit(CString path) {
  (void)path;
  throw Exception(L"函数未实现");
}

}  // namespace access
}  // namespace tessel
