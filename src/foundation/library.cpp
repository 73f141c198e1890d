// The library's one start and end, called by the platform layer when the
// library is loaded and unloaded.
#include "commkit/util/contain_check_cache.h"
#include "data/enum_folder.h"
#include "data/text_pool.h"
#include "ioc/ioc_internal.h"
#include "platform/platform.h"
#include "tessel/data/dynamic_enum.h"

namespace tessel {

void LibraryStart() {
  data::CDynamicEnum::GetInst()->AddItem(L"VariableDataTypeEnum",
                                         Enum::CVariableDataTypeEnumConvertPlatform::GetInst());
  data::LoadEnumFolder(data::EnumFolder());
}

void LibraryEnd() {
  ioc::DestroyDefaultFactory();
  commkit::DestroyContainCheckCache();
  data::DestroyTextPool();
}

namespace platform {
void LibraryLoaded() { LibraryStart(); }
void LibraryUnloading() { LibraryEnd(); }
}  // namespace platform

}  // namespace tessel
