// The damage check on hostile bytes: it never faults, and a file it passes
// with a header either opens or is refused with tessel::Exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tessel/access/package/tar_package_ex.h"
#include "tessel/foundation/exception.h"
#include "tessel/foundation/log.h"
#include "tessel/foundation/settings.h"
#include "tessel/foundation/text.h"

using namespace tessel::access;
namespace pf = tessel::platform;

namespace {

// These are set once in LLVMFuzzerInitialize and reused by every input.
std::wstring g_root, g_file;

void RemoveTree(const std::wstring& dir) {
  std::vector<pf::DirEntry> all = pf::ListDirectory(dir, true);
  // The listing is walked from its end, and the root folder goes last.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->isDirectory)
      pf::RemoveDirectory(it->path);
    else
      pf::DeleteFile(it->path);
  }
  pf::RemoveDirectory(dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The process id in the folder name keeps parallel fuzzing processes apart.
  g_root = pf::TempDirectory() + tessel::Format(L"tessel_check_fuzz_%u", pf::ProcessId());
  pf::CreateDirectory(g_root);
  tessel::SetApplicationDirectory(g_root);
  g_file = g_root + pf::PathSeparator() + L"in.prj";
  // The log is stopped before the folder is removed, so nothing is still writing into it.
  std::atexit([] {
    tessel::access::CBLog::StopBkLog();
    RemoveTree(g_root);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pf::FileHandle h = pf::OpenFile(g_file, pf::kAccessWrite, pf::kShareRead, pf::kCreateAlways);
  if (h == nullptr) return 0;
  uint32_t written = 0;
  // Empty input leaves an empty file and counts as written without calling WriteFile.
  bool ok = size == 0 || (pf::WriteFile(h, data, static_cast<uint32_t>(size), &written) && written == size);
  pf::CloseFile(h);
  if (!ok) return 0;
  CTarFilePackageEx p;
  ErrorType r = p.checkFileCorrect(g_file.c_str());
  // Only results up to etOpenFailed are allowed, and etRecoverable is never allowed for this
  // input.
  if (r > etOpenFailed || r == etRecoverable) abort();
  // Every reported failure must come with a message.
  if (r != etNone && p.GetLastError().empty()) abort();
  // Only a passed file of at least 136 bytes is opened. Each entry's stream is then fetched, and a
  // tessel::Exception from opening or reading is accepted.
  if (r == etNone && size >= 136) {
    try {
      p.open(g_file.c_str());
      std::unique_ptr<IEntryEnumeration> en = p.getEntries();
      while (en->hasMoreElements()) p.getReadStream(en->nextElement());
    } catch (const tessel::Exception&) {
    }
  }
  return 0;
}
