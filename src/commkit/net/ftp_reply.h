// What an FTP server sends, read with care: replies on the control
// connection, passive-mode addresses, directory listings. Everything here is
// pure (no sockets), so the fuzz target and the tests reach it directly.
#ifndef TESSEL_COMMKIT_NET_FTP_REPLY_H
#define TESSEL_COMMKIT_NET_FTP_REPLY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessel/commkit/net/ftp_client.h"

namespace tessel {
namespace commkit {
namespace ftp {

// A server that sends more than this in one reply is not an FTP server.
const size_t kMaxReplyBytes = 64 * 1024;

struct Reply {
  int code = 0;       // 100..599
  std::string text;   // every line, joined by CR LF, without the last line break
};

// Collects one reply from bytes as they arrive; a multi-line reply ("123-")
// runs to the line that starts with the same code and a blank.
class ReplyParser {
 public:
  enum State { kMore, kDone, kBad };
  // Takes bytes up to the end of the reply at most (*used), so what the
  // server pipelined after it stays for the next one.
  State Feed(const char* data, size_t size, size_t* used);
  const Reply& reply() const { return m_reply; }
  void Reset();

 private:
  State EndLine();

  std::string m_line;
  Reply m_reply;
  bool m_multi = false;
  bool m_started = false;
  size_t m_total = 0;
};

// "227 ... (h1,h2,h3,h4,p1,p2)": the port; the address is not used, data
// connections go to the control connection's peer.
bool ParsePasvPort(const std::string& text, uint16_t* port);
// "229 ... (|||port|)".
bool ParseEpsvPort(const std::string& text, uint16_t* port);
// The number after the first three characters of a "213" reply, digits only.
bool ParseSizeReply(const Reply& reply, int64_t* size);
// The quoted directory of a "257" reply ("" inside stands for one quote).
bool ParsePwdReply(const std::string& text, std::string* directory);

// One listing entry, before it becomes an FTP_FIND_DATAW.
struct ListEntry {
  std::string name;
  bool isDirectory = false;
  uint64_t size = 0;
  uint64_t fileTime = 0;  // 100 ns since 1601, 0 when unknown
};
// A machine listing (MLSD): "fact=value;...; name" lines. "." and ".." are
// left out, as are lines that do not parse.
std::vector<ListEntry> ParseMlsd(const std::string& data);
// A LIST listing in the Unix "ls -l" or the MS-DOS form. currentYear dates
// the Unix lines that give a time instead of a year.
std::vector<ListEntry> ParseList(const std::string& data, int currentYear);

// 100-ns units since 1601-01-01 of a calendar time; 0 when out of range.
uint64_t FileTimeOf(int year, int month, int day, int hour, int minute, int second);

// Windows name matching: "*" and "?", ASCII letters in either case, and a
// pattern ending in ".*" also takes names without a dot.
bool WildcardMatch(const std::wstring& pattern, const std::wstring& name);

void ToFindData(const ListEntry& e, FTP_FIND_DATAW* out);

}  // namespace ftp
}  // namespace commkit
}  // namespace tessel

#endif
