// Zip archives from hostile bytes, in memory and in a file: the engine, the
// zip package and the unzip wrapper never crash, never extract more than an
// item declares, and never write outside the extraction folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "access/package/zip_engine.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "tessel/access/package/zip_package.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/settings.h"
#include "tessel/foundation/text.h"

using namespace tessel::access;
using tessel_test::RemoveTree;
using tessel_test::WriteFileBytes;
namespace pf = tessel::platform;

namespace {

std::wstring g_root, g_file, g_out;

void ReadPackage(IFilePackage& p) {
  std::unique_ptr<IEntryEnumeration> en = p.getEntries();
  while (en->hasMoreElements()) {
    FILEENTRY* e = en->nextElement();
    try {
      std::unique_ptr<IRandomReadStream> s = p.getReadStream(e);
      if (s && s->GetLength() != e->size) abort();
    } catch (const tessel::Exception&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = pf::TempDirectory() + tessel::Format(L"tessel_zip_fuzz_%u", pf::ProcessId());
  pf::CreateDirectory(g_root);
  tessel::SetApplicationDirectory(g_root);  // the code log goes there
  g_file = g_root + pf::PathSeparator() + L"in.zip";
  g_out = g_root + pf::PathSeparator() + L"out";
  // The work folder goes when the run ends.
  std::atexit([] {
    tessel::access::CBLog::StopBkLog();
    RemoveTree(g_root);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  // The engine over memory, with and without a password.
  for (const char* password : {static_cast<const char*>(nullptr), "pw"}) {
    CZipReader r;
    if (r.OpenMemory(bytes.data(), bytes.size(), password) != ZR_OK) break;
    for (uint32_t i = 0; i < r.Count(); ++i) {
      ZIPENTRY ze;
      ze.index = i;
      if (r.GetItem(&ze) != ZR_OK || !r.IsPlausible(i)) continue;
      std::vector<uint8_t> out(ze.uncompressedSize + 1u, 0xA5);
      r.UnzipToBuffer(i, out.data(), ze.uncompressedSize);
      if (out.back() != 0xA5) abort();  // wrote past the declared size
    }
  }
  // The package over a memory stream.
  if (!bytes.empty()) {
    CMemoryDataReadStream s(bytes.data(), static_cast<unsigned long>(bytes.size()));
    CZipFilePackage p;
    try {
      p.open(static_cast<IRandomReadStream*>(&s));
      ReadPackage(p);
    } catch (const tessel::Exception&) {
    }
  }
  // The file forms: the package (mapped) and the wrapper extracting to a folder.
  if (!WriteFileBytes(g_file, data, size)) return 0;
  {
    CZipFilePackage p(zfpPrivateSignature);
    try {
      p.open(g_file.c_str());
      ReadPackage(p);
    } catch (const tessel::Exception&) {
    }
  }
  CLiteUnzipWrapper u(g_file.c_str(), g_out.c_str());
  int count = u.GetFileCount();
  for (int i = 0; i < count && i < 64; ++i) {
    u.UnzipFileAt(i);
    u.UnzipFileAt(i, nullptr);
  }
  // Nothing may appear beside the input and the extraction folder.
  for (const pf::DirEntry& e : pf::ListDirectory(g_root, false))
    if (e.name != L"in.zip" && e.name != L"out" && e.name != L"ProjectLog") abort();
  RemoveTree(g_out);
  return 0;
}
