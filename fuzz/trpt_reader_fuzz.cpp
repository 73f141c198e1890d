// The record-by-record report reader from hostile bytes: opening and reading
// fail only with tessel::Exception, it hands out exactly the announced number
// of records and then null, and it keeps one record and the pool of distinct
// values, never more values than it has read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"
#include "tessel/access/report/trpt_document.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/settings.h"
#include "tessel/foundation/text.h"
#include "plain_streams.h"

using namespace tessel::access;
namespace pf = tessel::platform;

namespace {

std::wstring g_root;

using fuzz_support::PlainStream;

class OwningMemoryStream : public CMemoryDataReadStream {
 public:
  explicit OwningMemoryStream(std::string* bytes)
      : CMemoryDataReadStream(bytes->empty() ? nullptr : &(*bytes)[0],
                              static_cast<unsigned long>(bytes->size())),
        m_bytes(bytes) {}

 private:
  std::unique_ptr<std::string> m_bytes;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = pf::TempDirectory() + tessel::Format(L"tessel_trpt_reader_fuzz_%u", pf::ProcessId());
  pf::CreateDirectory(g_root);
  tessel::SetApplicationDirectory(g_root);
  std::atexit([] {
    tessel::access::CBLog::StopBkLog();
    tessel_test::RemoveTree(g_root);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks a stream that can tell its length or one that cannot.
  bool random = data[0] & 1;
  ++data, --size;
  std::unique_ptr<IDataReadStream> stream;
  if (random)
    stream.reset(new OwningMemoryStream(new std::string(reinterpret_cast<const char*>(data), size)));
  else
    stream.reset(new PlainStream(data, size));
  CTrptDocumentReader reader;
  try {
    reader.openTrptStream(std::move(stream));
  } catch (const tessel::Exception&) {
    if (reader.GetRecordCount() != 0 || reader.GetFieldCount() != 0) abort();
    return 0;
  }
  unsigned count = reader.GetRecordCount();
  // A random stream refuses counts its bytes cannot hold up front.
  if (random && static_cast<uint64_t>(count) * 8 > size) abort();
  uint64_t valuesRead = 0;
  try {
    for (unsigned i = 0; i <= count; ++i) {
      CTrptRecord* r = nullptr;
      reader.getNextRecord(&r);
      if ((r == nullptr) != (i == count)) abort();
      if (!r) break;
      if (reader.getCurrentIndex() != i + 1) abort();
      valuesRead += static_cast<uint64_t>(r->GetFieldCount());
      if (reader.GetShareControl().GetValueCount() > valuesRead) abort();
      for (int k = 0; k < r->GetFieldCount(); ++k) {
        const CTrptDocumentBase::tagFIELDVAL& v = r->GetFieldVal(k);
        if (v.fieldIndex >= reader.GetFieldCount() || v.type != reader.GetFieldDef(v.fieldIndex).type)
          abort();
        tessel::CString text = r->GetFieldOfStr(v.fieldName.c_str());
        (void)text;
      }
    }
  } catch (const tessel::Exception&) {
    CTrptRecord* r = nullptr;
    reader.getNextRecord(&r);  // a failed read ends the reading
    if (r) abort();
  }
  reader.closeTrptFile();
  if (reader.GetShareControl().GetValueCount() != 0) abort();
  return 0;
}
