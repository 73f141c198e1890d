// Enumeration files from hostile bytes: the loader must give true or false
// without crashing, and no list may hold a value twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "platform/platform.h"
#include "tessel/tessel.h"

namespace pf = tessel::platform;
using tessel::data::CDynamicEnum;

namespace {

struct Counter : tessel::data::IConvert {
  size_t calls = 0;
  void LoadEnumInfo(std::vector<tessel::data::tag_EnumTextInfo>& list) override { calls += list.size() + 1; }
};

const std::wstring& FilePath() {
  static const std::wstring path =
      pf::TempDirectory() + L"enum_config_fuzz_" + std::to_wstring(pf::ProcessId()) + L".xml";
  return path;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::wstring& path = FilePath();
  pf::FileHandle h = pf::OpenFile(path, pf::kAccessWrite, pf::kShareRead, pf::kCreateAlways);
  if (!h) return 0;
  uint32_t written = 0;
  pf::WriteFile(h, data, static_cast<uint32_t>(size), &written);
  pf::CloseFile(h);

  Counter counter;
  CDynamicEnum* e = CDynamicEnum::GetInst();
  e->AddItem(L"A", &counter);
  bool ok = e->LoadEnumConfig(path);
  // Loading the same file again only finds repeated values.
  Check(e->LoadEnumConfig(path) == ok);
  std::vector<tessel::data::tag_EnumTextInfo>* list = e->GetEnumInfoArray(L"A");
  if (list) {
    std::set<int> seen;
    for (const auto& item : *list) Check(seen.insert(item.nValue).second);
  }
  // Start from an empty registry each time, so memory stays flat.
  CDynamicEnum::DestroyInst();
  return 0;
}
