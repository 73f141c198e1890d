// What a hostile FTP server can send: replies cut at any byte, passive
// addresses, size and directory replies, listings in both forms.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "commkit/net/ftp_reply.h"
#include "tessel/foundation/text.h"

using namespace tessel::commkit;

namespace {
void Check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = (data[0] % 7) + 1;  // how the bytes arrive
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  // Replies one after the other, as the session reads them.
  ftp::ReplyParser p;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t n = std::min(step, text.size() - pos);
    size_t used = 0;
    ftp::ReplyParser::State st = p.Feed(text.data() + pos, n, &used);
    Check(used <= n && (st != ftp::ReplyParser::kMore || used == n));
    pos += used;
    if (st == ftp::ReplyParser::kBad) break;
    if (st == ftp::ReplyParser::kDone) {
      const ftp::Reply& r = p.reply();
      Check(r.code >= 100 && r.code <= 599);
      Check(r.text.size() <= ftp::kMaxReplyBytes && r.text.compare(0, 3, std::to_string(r.code)) == 0);
      uint16_t port = 0;
      if (ftp::ParsePasvPort(r.text, &port)) Check(port != 0);
      if (ftp::ParseEpsvPort(r.text, &port)) Check(port != 0);
      int64_t sz = -1;
      if (ftp::ParseSizeReply(r, &sz)) Check(sz >= 0);
      std::string dir;
      ftp::ParsePwdReply(r.text, &dir);
      p.Reset();
    }
  }

  for (const ftp::ListEntry& e : ftp::ParseMlsd(text)) {
    Check(!e.name.empty() && e.name != "." && e.name != "..");
    FTP_FIND_DATAW fd;
    ftp::ToFindData(e, &fd);
    Check(fd.cFileName[259] == 0);
  }
  for (const ftp::ListEntry& e : ftp::ParseList(text, 2024)) {
    Check(!e.name.empty());
    Check(!e.isDirectory || e.size == 0);
  }

  // The first line as a pattern, the rest as a name.
  size_t nl = text.find('\n');
  if (nl != std::string::npos && nl < 64 && text.size() - nl < 256) {
    std::wstring pattern = tessel::FromUtf8(text.substr(0, nl));
    std::wstring name = tessel::FromUtf8(text.substr(nl + 1));
    bool m = ftp::WildcardMatch(pattern, name);
    if (pattern == name) Check(m);
    if (pattern == L"*") Check(m);
  }
  return 0;
}
