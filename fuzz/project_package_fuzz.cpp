// Project packages from hostile bytes, opened from memory and from a file:
// opening fails only with tessel::Exception, every entry's stored form and
// content read without a fault, and what opens saves into a file that passes
// the damage check and reopens with the same stored entries.
// The first byte picks the password (default key or none), the flags to save
// with and whether to save; the rest is the file.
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

class FuzzEx : public CTarFilePackageEx {
 public:
  explicit FuzzEx(unsigned long flags) : CTarFilePackageEx(flags) {}
  using CTarFilePackageEx::_submit;
};

std::wstring g_root, g_file, g_saved;

void RemoveTree(const std::wstring& dir) {
  std::vector<pf::DirEntry> all = pf::ListDirectory(dir, true);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->isDirectory)
      pf::RemoveDirectory(it->path);
    else
      pf::DeleteFile(it->path);
  }
  pf::RemoveDirectory(dir);
}

std::string Bytes(IRandomReadStream* s) {
  std::string out;
  if (s == nullptr) return out;
  out.resize(s->GetLength());
  unsigned long got = 0;
  s->SetPosition(0);
  if (!out.empty()) s->Read(&out[0], static_cast<unsigned long>(out.size()), got);
  if (got != out.size()) abort();
  return out;
}

// Each entry's stored form, in order; contents are read and dropped.
std::vector<std::string> ReadEntries(CTarFilePackageEx& p) {
  std::vector<std::string> stored;
  std::unique_ptr<IEntryEnumeration> en = p.getEntries();
  while (en->hasMoreElements()) {
    FILEENTRY* e = en->nextElement();
    std::unique_ptr<IRandomReadStream> raw = p.getOriginalReadStream(e);
    stored.push_back(Bytes(raw.get()));
    if (stored.back().size() != e->storedSize) abort();
    std::unique_ptr<IRandomReadStream> content = p.getReadStream(e);
    Bytes(content.get());
  }
  return stored;
}

bool WriteFile(const std::wstring& path, const uint8_t* data, size_t size) {
  pf::FileHandle h = pf::OpenFile(path, pf::kAccessWrite, pf::kShareRead, pf::kCreateAlways);
  if (h == nullptr) return false;
  uint32_t written = 0;
  bool ok = size == 0 || (pf::WriteFile(h, data, static_cast<uint32_t>(size), &written) && written == size);
  pf::CloseFile(h);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = pf::TempDirectory() + tessel::Format(L"tessel_project_fuzz_%u", pf::ProcessId());
  pf::CreateDirectory(g_root);
  tessel::SetApplicationDirectory(g_root);
  g_file = g_root + pf::PathSeparator() + L"in.prj";
  g_saved = g_root + pf::PathSeparator() + L"saved.prj";
  std::atexit([] {
    tessel::access::CBLog::StopBkLog();
    RemoveTree(g_root);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const wchar_t* password = (data[0] & 1) ? L"" : nullptr;
  unsigned long flags = (data[0] >> 1) & 3;
  bool save = (data[0] & 8) != 0;  // saving syncs to disk: only some inputs
  ++data;
  --size;
  std::vector<uint8_t> bytes(data, data + size);
  std::vector<std::string> fromMemory;
  bool opened = false;
  {
    CMemoryDataReadStream s(bytes.empty() ? nullptr : bytes.data(), static_cast<unsigned long>(bytes.size()));
    CTarFilePackageEx p;
    if (password) p.setPassword(password);
    try {
      p.open(static_cast<IRandomReadStream*>(&s));
      fromMemory = ReadEntries(p);
      opened = true;
    } catch (const tessel::Exception&) {
    }
  }
  if (!WriteFile(g_file, data, size)) return 0;
  FuzzEx p(flags);
  if (password) p.setPassword(password);
  try {
    p.open(g_file.c_str());
  } catch (const tessel::Exception&) {
    if (opened) abort();  // the two forms must agree
    return 0;
  }
  if (!opened || ReadEntries(p) != fromMemory) abort();
  if (!save) return 0;
  pf::DeleteFile(g_saved);
  try {
    p._submit(g_saved);
  } catch (const tessel::Exception&) {
    return 0;  // e.g. a package that would reach 4 GiB
  }
  FuzzEx again(flags);
  if (password) again.setPassword(password);
  if (again.checkFileCorrect(g_saved.c_str()) != etNone) abort();
  again.open(g_saved.c_str());
  if (ReadEntries(again) != fromMemory) abort();
  return 0;
}
