// Tar packages from hostile bytes, opened from memory and from a mapped file:
// opening fails only with tessel::Exception, every entry reads back with its
// listed length, and what opens saves and reopens with the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"
#include "tessel/access/package/tar_package.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/settings.h"
#include "tessel/foundation/text.h"

using namespace tessel::access;
using tessel_test::RemoveTree;
using tessel_test::WriteFileBytes;
namespace pf = tessel::platform;

namespace {

// This class exposes the protected _submit so the test can save a package.
class FuzzTar : public CTarFilePackage {
 public:
  using CTarFilePackage::_submit;
};

// These paths are fixed per process in LLVMFuzzerInitialize.
std::wstring g_root, g_file, g_saved;

// Each entry's bytes, in enumeration order.
std::vector<std::pair<std::wstring, std::string> > ReadEntries(IFilePackage& p) {
  std::vector<std::pair<std::wstring, std::string> > out;
  std::unique_ptr<IEntryEnumeration> en = p.getEntries();
  while (en->hasMoreElements()) {
    FILEENTRY* e = en->nextElement();
    std::unique_ptr<IRandomReadStream> s = p.getReadStream(e);
    // Each entry must yield a stream whose length equals the size the entry lists.
    if (!s || s->GetLength() != e->size) abort();
    std::string bytes(e->size, '\0');
    unsigned long got = 0;
    // An empty entry skips the read, leaving got at 0, which matches its size.
    if (e->size > 0) s->Read(&bytes[0], e->size, got);
    if (got != e->size) abort();
    out.emplace_back(e->name, bytes);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = pf::TempDirectory() + tessel::Format(L"tessel_tar_fuzz_%u", pf::ProcessId());
  pf::CreateDirectory(g_root);
  tessel::SetApplicationDirectory(g_root);  // the code log goes there
  g_file = g_root + pf::PathSeparator() + L"in.tar";
  g_saved = g_root + pf::PathSeparator() + L"saved.tar";
  std::atexit([] {
    tessel::access::CBLog::StopBkLog();
    RemoveTree(g_root);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  std::vector<std::pair<std::wstring, std::string> > fromMemory;
  bool opened = false;
  {
    // An empty input passes null instead of data() of an empty vector.
    CMemoryDataReadStream s(bytes.empty() ? nullptr : bytes.data(), static_cast<unsigned long>(bytes.size()));
    CTarFilePackage p;
    try {
      // The cast picks the stream overload of open rather than the path one.
      p.open(static_cast<IRandomReadStream*>(&s));
      fromMemory = ReadEntries(p);
      opened = true;
    } catch (const tessel::Exception&) {
    }
  }
  // If the input cannot be written to disk, the input is skipped rather than failed.
  if (!WriteFileBytes(g_file, data, size)) return 0;
  FuzzTar p;
  try {
    p.open(g_file.c_str());
  } catch (const tessel::Exception&) {
    if (opened) abort();  // the two forms must agree
    return 0;
  }
  // A file that opens when memory did not also aborts. Both forms must give the same names and
  // bytes in the same order.
  if (!opened || ReadEntries(p) != fromMemory) abort();
  // The previous input's saved file is removed first so the save starts fresh.
  pf::DeleteFile(g_saved);
  // Neither saving nor reopening is inside a try, so an exception from either ends the run.
  p._submit(g_saved);
  FuzzTar again;
  again.open(g_saved.c_str());
  std::vector<std::pair<std::wstring, std::string> > reread = ReadEntries(again);
  // After the save, only the entry count and each entry's bytes are compared, in order. Names are
  // not compared.
  if (reread.size() != fromMemory.size()) abort();
  for (size_t i = 0; i < reread.size(); ++i)
    if (reread[i].second != fromMemory[i].second) abort();
  return 0;
}
