/*
 * Parses the text an FTP server sends. `ReplyParser` assembles one reply at a time from
 * control-connection bytes, handling single- and multi-line forms under a byte cap. The free
 * functions extract the data port from PASV and EPSV replies, the size from SIZE and the path from
 * PWD. They also turn MLSD or LIST listings into `ListEntry` records (name, directory flag, size,
 * and a time in 100-ns ticks), which `WildcardMatch` filters and `ToFindData` copies into
 * `FTP_FIND_DATAW`. Numbers are read through `ReadNumber`, which stops at a per-field limit.
 */
#include "commkit/net/ftp_reply.h"

#include <cstring>

#include "tessel/foundation/text.h"

namespace tessel {
namespace commkit {
namespace ftp {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The reply code a line starts with, or 0.
int LineCode(const std::string& line) {
  // The first digit must be 1 to 5: "226 Done" gives 226, while "600" or "22x" give 0.
  if (line.size() < 3 || line[0] < '1' || line[0] > '5' || !IsDigit(line[1]) || !IsDigit(line[2])) return 0;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// Reads a decimal number of at most maxDigits digits at text[*i].
bool ReadNumber(const std::string& text, size_t* i, uint64_t limit, uint64_t* value) {
  // Fails as soon as the value passes `limit`, so with limit 255 "256" is refused. At least one
  // digit is needed, and `*i` moves only on success.
  size_t p = *i;
  uint64_t v = 0;
  while (p < text.size() && IsDigit(text[p])) {
    v = v * 10 + static_cast<uint64_t>(text[p] - '0');
    if (v > limit) return false;
    ++p;
  }
  if (p == *i) return false;
  *i = p;
  *value = v;
  return true;
}

// Splits on LF, drops a trailing CR and skips empty lines; a last line without LF is kept.
std::vector<std::string> SplitLines(const std::string& data) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Only `a` is lowered, so `b` must already be lowercase; every caller passes a lowercase literal.
bool EqualNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != b[i]) return false;
  }
  return true;
}

// Returns 1 to 12 for a three-letter month name in any case, or 0.
int MonthOf(const std::string& s) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int m = 0; m < 12; ++m)
    if (EqualNoCase(s, kMonths[m])) return m + 1;
  return 0;
}

struct Token {
  size_t begin, end;
};

// Stops after `maxTokens`; the offsets let callers take the untouched rest of the line, such as a
// name containing spaces.
std::vector<Token> Tokens(const std::string& line, size_t maxTokens) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < line.size() && out.size() < maxTokens) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    out.push_back(Token{b, i});
  }
  return out;
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

// The whole string must be digits, with no sign or blank: "07" gives 7, while "7 " fails.
bool NumberOf(const std::string& s, uint64_t limit, uint64_t* v) {
  size_t i = 0;
  return AllDigits(s) && ReadNumber(s, &i, limit, v) && i == s.size();
}

// "HH:MM".
bool ParseClock(const std::string& s, int* hour, int* minute) {
  // "9:05" gives 9 and 5; "24:00" and "12" fail.
  size_t colon = s.find(':');
  uint64_t h = 0, m = 0;
  if (colon == std::string::npos || !NumberOf(s.substr(0, colon), 23, &h) || !NumberOf(s.substr(colon + 1), 59, &m))
    return false;
  *hour = static_cast<int>(h);
  *minute = static_cast<int>(m);
  return true;
}

bool ParseUnixLine(const std::string& line, int currentYear, ListEntry* e) {
  // `SplitLines` never yields an empty line, so `line[0]` exists.
  const char kind = line[0];
  if (std::strchr("-dlbcps", kind) == nullptr || line.size() < 10) return false;
  std::vector<Token> t = Tokens(line, 9);
  // The date is the first "month day time-or-year" triple after the
  // permissions; the size is the number before it. Owner and group may be
  // missing or hold blanks, so counting columns is not enough.
  for (size_t m = 2; m + 2 < t.size(); ++m) {
    std::string month = line.substr(t[m].begin, t[m].end - t[m].begin);
    int mon = MonthOf(month);
    uint64_t day = 0, size = 0;
    if (!mon || !NumberOf(line.substr(t[m + 1].begin, t[m + 1].end - t[m + 1].begin), 31, &day) || day == 0 ||
        !NumberOf(line.substr(t[m - 1].begin, t[m - 1].end - t[m - 1].begin), UINT64_MAX / 10, &size))
      continue;
    std::string third = line.substr(t[m + 2].begin, t[m + 2].end - t[m + 2].begin);
    int hour = 0, minute = 0;
    uint64_t year = 0;
    // A clock time means the current year; otherwise the third field must be a year of at most
    // 9999.
    if (ParseClock(third, &hour, &minute)) {
      year = static_cast<uint64_t>(currentYear);
    } else if (!NumberOf(third, 9999, &year)) {
      continue;
    }
    size_t nameStart = t[m + 2].end;
    // Skips the separating blank and any padding before the name.
    if (nameStart < line.size() && line[nameStart] == ' ') ++nameStart;
    // Some servers pad the name column.
    while (nameStart < line.size() && line[nameStart] == ' ') ++nameStart;
    std::string name = line.substr(nameStart);
    if (kind == 'l') {
      // For a symbolic link "x -> target", only "x" is kept.
      size_t arrow = name.find(" -> ");
      if (arrow != std::string::npos) name.erase(arrow);
    }
    if (name.empty()) return false;
    e->name = name;
    e->isDirectory = kind == 'd';
    // Directories always get size 0.
    e->size = e->isDirectory ? 0 : size;
    e->fileTime = FileTimeOf(static_cast<int>(year), mon, static_cast<int>(day), hour, minute, 0);
    return true;
  }
  return false;
}

// "MM-DD-YY  HH:MMAM  <DIR>  name" or a size instead of <DIR>.
bool ParseDosLine(const std::string& line, ListEntry* e) {
  // Example: "MM-DD-YY HH:MMPM <DIR> name". Only three tokens are split off, so the name keeps its
  // spaces.
  std::vector<Token> t = Tokens(line, 3);
  if (t.size() < 3) return false;
  std::string date = line.substr(t[0].begin, t[0].end - t[0].begin);
  std::string clock = line.substr(t[1].begin, t[1].end - t[1].begin);
  std::string third = line.substr(t[2].begin, t[2].end - t[2].begin);
  // The date separator may be '-' or '/', but both separators must be the same character.
  if (date.size() < 8 || (date[2] != '-' && date[2] != '/') || date[5] != date[2]) return false;
  uint64_t mon = 0, day = 0, year = 0;
  if (!NumberOf(date.substr(0, 2), 12, &mon) || !NumberOf(date.substr(3, 2), 31, &day) ||
      !NumberOf(date.substr(6), 9999, &year) || mon == 0 || day == 0)
    return false;
  // Two-digit years below 70 become 20xx, 70 to 99 become 19xx, and four-digit years are kept.
  if (year < 70) year += 2000;
  else if (year < 100) year += 1900;
  bool pm = false, am = false;
  if (clock.size() >= 2) {
    std::string suffix = clock.substr(clock.size() - 2);
    pm = EqualNoCase(suffix, "pm");
    am = EqualNoCase(suffix, "am");
    if (pm || am) clock.resize(clock.size() - 2);
  }
  int hour = 0, minute = 0;
  if (!ParseClock(clock, &hour, &minute)) return false;
  // 12-hour clock: 12PM stays 12 and 12AM becomes 0.
  if (pm && hour < 12) hour += 12;
  if (am && hour == 12) hour = 0;
  size_t nameStart = t[2].end;
  while (nameStart < line.size() && line[nameStart] == ' ') ++nameStart;
  std::string name = line.substr(nameStart);
  if (name.empty()) return false;
  uint64_t size = 0;
  if (EqualNoCase(third, "<dir>")) {
    e->isDirectory = true;
  } else if (NumberOf(third, UINT64_MAX / 10, &size)) {
    e->isDirectory = false;
  } else {
    return false;
  }
  e->name = name;
  e->size = size;
  e->fileTime = FileTimeOf(static_cast<int>(year), static_cast<int>(mon), static_cast<int>(day), hour, minute, 0);
  return true;
}

// The "." and ".." entries are dropped from both listing forms.
bool IsDotName(const std::string& n) { return n == "." || n == ".."; }

}  // namespace

void ReplyParser::Reset() {
  m_line.clear();
  m_reply = Reply();
  m_multi = false;
  m_started = false;
  m_total = 0;
}

// Consumes bytes only up to the end of one reply; `*used` tells the caller where the following
// bytes begin. `m_total` keeps counting across calls until `Reset`, and passing `kMaxReplyBytes`
// gives `kBad`.
ReplyParser::State ReplyParser::Feed(const char* data, size_t size, size_t* used) {
  *used = 0;
  while (*used < size) {
    char c = data[(*used)++];
    if (++m_total > kMaxReplyBytes) return kBad;
    if (c != '\n') {
      m_line += c;
      continue;
    }
    if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
    State s = EndLine();
    m_line.clear();
    if (s != kMore) return s;
  }
  return kMore;
}

ReplyParser::State ReplyParser::EndLine() {
  if (!m_started) {
    int code = LineCode(m_line);
    // The first line must be a code alone, or a code followed by a blank or a dash; a dash starts
    // a multi-line reply.
    if (!code || (m_line.size() > 3 && m_line[3] != ' ' && m_line[3] != '-')) return kBad;
    m_started = true;
    m_reply.code = code;
    m_reply.text = m_line;
    m_multi = m_line.size() > 3 && m_line[3] == '-';
    return m_multi ? kMore : kDone;
  }
  m_reply.text += "\r\n";
  m_reply.text += m_line;
  // A multi-line reply ends at a line with the same code followed by a blank or nothing, as in
  // "211-Features" … "211 End". The lines in between are joined with CRLF.
  if (LineCode(m_line) == m_reply.code && (m_line.size() == 3 || m_line[3] == ' ')) return kDone;
  return kMore;
}

// Example: "227 Entering Passive Mode (h1,h2,h3,h4,19,137)" gives port 19*256+137=5001. The four
// host numbers are only checked to be at most 255, and port 0 is refused.
bool ParsePasvPort(const std::string& text, uint16_t* port) {
  // Six numbers separated by commas, wherever the server put them.
  for (size_t start = 3; start < text.size(); ++start) {
    // A run is tried only where a number begins, meaning the preceding character is not a digit.
    if (!IsDigit(text[start]) || IsDigit(text[start - 1])) continue;
    size_t i = start;
    uint64_t v[6];
    int n = 0;
    while (n < 6 && ReadNumber(text, &i, 255, &v[n])) {
      ++n;
      if (n < 6) {
        if (i >= text.size() || text[i] != ',') break;
        ++i;
      }
    }
    if (n == 6) {
      uint64_t p = v[4] * 256 + v[5];
      if (p == 0) return false;
      *port = static_cast<uint16_t>(p);
      return true;
    }
  }
  return false;
}

// Example: "229 Entering Extended Passive Mode (|||6446|)" gives 6446. The delimiter may be any
// printable non-digit but must appear three times and then close the port, followed by ')'. The
// port must be 1 to 65535.
bool ParseEpsvPort(const std::string& text, uint16_t* port) {
  size_t open = text.find('(');
  if (open == std::string::npos || open + 5 > text.size()) return false;
  char d = text[open + 1];
  if (d < 33 || d > 126 || IsDigit(d)) return false;
  if (text[open + 2] != d || text[open + 3] != d) return false;
  size_t i = open + 4;
  uint64_t p = 0;
  if (!ReadNumber(text, &i, 65535, &p) || p == 0) return false;
  if (i + 1 >= text.size() || text[i] != d || text[i + 1] != ')') return false;
  *port = static_cast<uint16_t>(p);
  return true;
}

// Example: "213 4096" gives 4096. After the number, only the end of the text, a CR or a blank may
// follow.
bool ParseSizeReply(const Reply& reply, int64_t* size) {
  if (reply.code != 213 || reply.text.size() < 3) return false;
  size_t i = 3;
  while (i < reply.text.size() && (reply.text[i] == ' ' || reply.text[i] == '\t')) ++i;
  uint64_t v = 0;
  if (!ReadNumber(reply.text, &i, static_cast<uint64_t>(INT64_MAX / 10), &v)) return false;
  if (i < reply.text.size() && reply.text[i] != '\r' && reply.text[i] != ' ') return false;
  *size = static_cast<int64_t>(v);
  return true;
}

// A doubled quote inside the quoted path is one quote. Example: 257 "/a ""b""" gives /a "b". A
// line end before the closing quote fails.
bool ParsePwdReply(const std::string& text, std::string* directory) {
  size_t q = text.find('"');
  if (q == std::string::npos) return false;
  std::string out;
  for (size_t i = q + 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      if (i + 1 < text.size() && text[i + 1] == '"') {
        out += '"';
        ++i;
        continue;
      }
      *directory = out;
      return true;
    }
    if (text[i] == '\r' || text[i] == '\n') break;
    out += text[i];
  }
  return false;
}

// Each line is "facts name", with the facts separated by ';' before the first blank. Entries
// without a type fact, cdir and pdir entries, and dot names are dropped. Unknown facts and bad
// numbers are ignored.
std::vector<ListEntry> ParseMlsd(const std::string& data) {
  std::vector<ListEntry> out;
  for (const std::string& line : SplitLines(data)) {
    size_t space = line.find(' ');
    if (space == std::string::npos || space + 1 >= line.size()) continue;
    ListEntry e;
    e.name = line.substr(space + 1);
    bool skip = false, typed = false;
    size_t i = 0;
    while (i < space) {
      size_t semi = line.find(';', i);
      if (semi == std::string::npos || semi > space) semi = space;
      std::string fact = line.substr(i, semi - i);
      i = semi + 1;
      size_t eq = fact.find('=');
      if (eq == std::string::npos) continue;
      std::string key = fact.substr(0, eq), value = fact.substr(eq + 1);
      if (EqualNoCase(key, "type")) {
        typed = true;
        if (EqualNoCase(value, "cdir") || EqualNoCase(value, "pdir")) skip = true;
        e.isDirectory = EqualNoCase(value, "dir");
      } else if (EqualNoCase(key, "size")) {
        uint64_t v = 0;
        if (NumberOf(value, UINT64_MAX / 10, &v)) e.size = v;
      } else if (EqualNoCase(key, "modify") && value.size() >= 14) {
        uint64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
        if (NumberOf(value.substr(0, 4), 9999, &y) && NumberOf(value.substr(4, 2), 12, &mo) &&
            NumberOf(value.substr(6, 2), 31, &d) && NumberOf(value.substr(8, 2), 23, &h) &&
            NumberOf(value.substr(10, 2), 59, &mi) && NumberOf(value.substr(12, 2), 60, &s))
          e.fileTime = FileTimeOf(static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d),
                                  static_cast<int>(h), static_cast<int>(mi), static_cast<int>(s));
      }
    }
    if (skip || !typed || IsDotName(e.name)) continue;
    if (e.isDirectory) e.size = 0;
    out.push_back(e);
  }
  return out;
}

std::vector<ListEntry> ParseList(const std::string& data, int currentYear) {
  std::vector<ListEntry> out;
  for (const std::string& line : SplitLines(data)) {
    ListEntry e;
    // Each line is tried as Unix and then as DOS; a line that fits neither, such as "total 12", is
    // dropped.
    if ((ParseUnixLine(line, currentYear, &e) || ParseDosLine(line, &e)) && !IsDotName(e.name)) out.push_back(e);
  }
  return out;
}

uint64_t FileTimeOf(int year, int month, int day, int hour, int minute, int second) {
  // Returns 0 for fields out of range. A day is checked only against 31, so a day past the month's
  // end counts on into the next month.
  if (year < 1601 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return 0;
  // Days from 1601-01-01 by the civil-from-days method (March-based years).
  int64_t y = year - (month <= 2 ? 1 : 0);
  int64_t era = y / 400;
  int64_t yoe = y - era * 400;
  int64_t mp = month > 2 ? month - 3 : month + 9;
  // Day of the March-based year: March 1 (mp=0) gives 0, and February 1 (mp=11) gives
  // (1683+2)/5=337.
  int64_t doy = (153 * mp + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 584694;  // 584694: 1601-01-01 counted from 0000-03-01
  if (days < 0) return 0;
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
  // Seconds since the base day times 10^7, giving 100-ns ticks.
  return static_cast<uint64_t>(secs) * 10000000u;
}

bool WildcardMatch(const std::wstring& pattern, const std::wstring& name) {
  // Case is folded for ASCII only; '?' matches one character and '*' any run, and on a mismatch
  // the matcher backs up to the last '*' and lets it take one more character.
  auto same = [](wchar_t a, wchar_t b) { return AsciiLower(a) == AsciiLower(b); };
  auto match = [&](const std::wstring& n) {
    size_t p = 0, i = 0, starP = std::wstring::npos, starI = 0;
    while (i < n.size()) {
      if (p < pattern.size() && (pattern[p] == L'?' || (pattern[p] != L'*' && same(pattern[p], n[i])))) {
        ++p;
        ++i;
      } else if (p < pattern.size() && pattern[p] == L'*') {
        starP = p++;
        starI = i;
      } else if (starP != std::wstring::npos) {
        p = starP + 1;
        i = ++starI;
      } else {
        return false;
      }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    return p == pattern.size();
  };
  // A pattern ending in ".*" also matches names without a dot by retrying them with "." appended,
  // so "*.*" matches "README".
  if (match(name)) return true;
  return pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, L".*") == 0 &&
         name.find(L'.') == std::wstring::npos && match(name + L".");
}

void ToFindData(const ListEntry& e, FTP_FIND_DATAW* out) {
  // The struct is zero-filled first, so fields not set here stay 0 and the copied name is left
  // terminated.
  std::memset(out, 0, sizeof *out);
  out->dwFileAttributes = e.isDirectory ? FTP_FILE_ATTRIBUTE_DIRECTORY : FTP_FILE_ATTRIBUTE_NORMAL;
  out->ftLastWriteTime.dwLowDateTime = static_cast<uint32_t>(e.fileTime);
  out->ftLastWriteTime.dwHighDateTime = static_cast<uint32_t>(e.fileTime >> 32);
  out->nFileSizeHigh = static_cast<uint32_t>(e.size >> 32);
  out->nFileSizeLow = static_cast<uint32_t>(e.size);
  std::wstring name = FromUtf8(e.name);
  // Capacity minus one: a longer name is cut so the last array slot keeps its zero terminator.
  const size_t cap = sizeof(out->cFileName) / sizeof(out->cFileName[0]) - 1;
  if (name.size() > cap) name.resize(cap);
  name.copy(out->cFileName, name.size());
}

}  // namespace ftp
}  // namespace commkit
}  // namespace tessel
