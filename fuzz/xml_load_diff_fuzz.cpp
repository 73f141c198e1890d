// Differential: any bytes through the library's XML text loader and through
// the pugixml reference (tests/access/xml/xml_pugi_oracle.h). Acceptance, error
// text and tree must be the same; any difference aborts. The first byte picks
// the entry (ANSI stream in the UTF-8 or 936 code page, UTF-8 stream, wide
// string).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/access/xml/xml_pugi_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int mode = data[0] % 4;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  tessel::SetAnsiCodePage(mode == 3 ? 936 : 0);
  xml_oracle::Entry entry = mode == 1   ? xml_oracle::kStreamUtf8
                            : mode == 2 ? xml_oracle::kWideString
                                        : xml_oracle::kStreamAnsi;
  std::string difference = xml_oracle::Difference(bytes, entry);
  if (!difference.empty()) {
    std::fprintf(stderr, "loaders differ: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
