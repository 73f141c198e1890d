// Report data documents from hostile bytes: loading fails only with
// tessel::Exception, a stream that can tell its length and one that cannot
// agree, the record-by-record reader sees the same records, and what loads
// saves into a file that loads and saves to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

bool Load(CTrptDocument& doc, IDataReadStream* s) {
  try {
    doc.LoadFromStream(s);
    return true;
  } catch (const tessel::Exception&) {
    if (doc.GetRecordCount() || doc.GetFieldCount()) abort();  // refused means empty
    return false;
  }
}

bool SameValue(const CTrptDocumentBase::tagFIELDVAL& a, const CTrptDocumentBase::tagFIELDVAL& b) {
  if (a.fieldIndex != b.fieldIndex || a.type != b.type || a.fieldName != b.fieldName) return false;
  switch (a.type) {
    case CTrptDocumentBase::ftLong: return a.lVal == b.lVal;
    case CTrptDocumentBase::ftDouble: return std::memcmp(&a.dblVal, &b.dblVal, sizeof(double)) == 0;
    default: return std::wcscmp(a.strVal, b.strVal) == 0;
  }
}

std::string Save(CTrptDocument& doc, bool* ok) {
  CMemoryDataWriteStream w;
  try {
    doc.SaveToStream(&w);
  } catch (const tessel::Exception&) {
    *ok = false;  // a text too long for the stream's 16-bit length
    return std::string();
  }
  std::string out(w.GetLength(), '\0');
  if (!out.empty()) w.CopyBuffer(&out[0]);
  *ok = true;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = pf::TempDirectory() + tessel::Format(L"tessel_trpt_fuzz_%u", pf::ProcessId());
  pf::CreateDirectory(g_root);
  tessel::SetApplicationDirectory(g_root);  // the code log goes there
  std::atexit([] {
    tessel::access::CBLog::StopBkLog();
    tessel_test::RemoveTree(g_root);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  CMemoryDataReadStream random(bytes.empty() ? nullptr : bytes.data(),
                               static_cast<unsigned long>(bytes.size()));
  CTrptDocument doc;
  bool loaded = Load(doc, &random);
  CTrptDocument plainDoc;
  PlainStream plain(data, size);
  if (Load(plainDoc, &plain) != loaded) abort();
  if (!loaded) return 0;
  if (plainDoc.GetRecordCount() != doc.GetRecordCount()) abort();

  // The reader gives the same records, value for value.
  CTrptDocumentReader reader;
  reader.openTrptStream(std::unique_ptr<IDataReadStream>(new PlainStream(data, size)));
  if (reader.GetRecordCount() != doc.GetRecordCount()) abort();
  for (unsigned i = 0;; ++i) {
    CTrptRecord* r = nullptr;
    reader.getNextRecord(&r);
    CTrptRecord* d = doc.GetRecordItem(i);
    if ((r == nullptr) != (d == nullptr)) abort();
    if (!r) break;
    if (r->GetFieldCount() != d->GetFieldCount() || r->HasNewPage() != d->HasNewPage()) abort();
    for (int k = 0; k < r->GetFieldCount(); ++k)
      if (!SameValue(r->GetFieldVal(k), d->GetFieldVal(k))) abort();
  }

  bool ok = false;
  std::string first = Save(doc, &ok);
  if (!ok) return 0;
  CTrptDocument again;
  CMemoryDataReadStream in(first.empty() ? nullptr : &first[0], static_cast<unsigned long>(first.size()));
  if (!Load(again, &in)) abort();
  std::string second = Save(again, &ok);
  if (!ok || second != first) abort();
  return 0;
}
