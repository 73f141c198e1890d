// IFilePackage::submit is not implemented yet and throws "函数未实现". The
// save-and-replace protocol (numbered temporary copy, swap with retries,
// in-place fallback, rescue copy) is to come with the project package. The
// concrete packages' protected _submit writes a whole new file; nothing public
// calls it yet, only subclasses (the tests) do.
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
