// What a server sends, parsed: replies, passive addresses, sizes, listings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commkit/net/ftp_reply.h"

using namespace tessel::commkit;
using tessel::commkit::ftp::ReplyParser;

namespace {

// One input, with the parser state, reply and byte count it must produce.
struct ReplyCase {
  const char* bytes;
  ReplyParser::State state;
  int code;
  const char* text;
  size_t used;  // bytes taken
};

TEST(FtpReplyParser, LinesCodesAndEnds) {
  // A multi-line reply ends only at a line with the same code followed by a space, so 230-not yet
  // and 231 keep it open. The text drops the final line break but keeps the inner ones. Bad inputs
  // are consumed up to their line end: no code, the out-of-range 600, fewer than three digits, a
  // fourth character other than space or hyphen, and an empty line.
  const ReplyCase cases[] = {
      {"220 ready\r\n", ReplyParser::kDone, 220, "220 ready", 11},
      {"220\r\n", ReplyParser::kDone, 220, "220", 5},
      {"200 ok\n", ReplyParser::kDone, 200, "200 ok", 7},  // bare LF
      {"230-welcome\r\n more\r\n230-not yet\r\n230 done\r\n", ReplyParser::kDone, 230,
       "230-welcome\r\n more\r\n230-not yet\r\n230 done", 43},
      // The rest belongs to the next reply.
      {"200 a\r\n350 b\r\n", ReplyParser::kDone, 200, "200 a", 7},
      {"230-a\r\n231 other code\r\n", ReplyParser::kMore, 230, "", 23},
      {"220 no end", ReplyParser::kMore, 0, "", 10},
      {"HELLO\r\n", ReplyParser::kBad, 0, "", 7},
      {"600 out of range\r\n", ReplyParser::kBad, 0, "", 18},
      {"22 short\r\n", ReplyParser::kBad, 0, "", 10},
      {"220x\r\n", ReplyParser::kBad, 0, "", 6},
      {"\r\n", ReplyParser::kBad, 0, "", 2},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    ReplyParser p;
    size_t used = 0;
    // A fresh parser for each case keeps state from one case out of the next.
    ReplyParser::State st = p.Feed(c.bytes, std::strlen(c.bytes), &used);
    EXPECT_EQ(st, c.state);
    EXPECT_EQ(used, c.used);
    // Code and text are only checked once the reply is complete.
    if (st == ReplyParser::kDone) {
      EXPECT_EQ(p.reply().code, c.code);
      EXPECT_EQ(p.reply().text, c.text);
    }
  }
}

TEST(FtpReplyParser, ByteByByteAndBounded) {
  const std::string reply = "211-features\r\n MLSD\r\n SIZE\r\n211 end\r\n";
  ReplyParser p;
  ReplyParser::State st = ReplyParser::kMore;
  for (size_t i = 0; i < reply.size(); ++i) {
    size_t used = 0;
    // Feeding one byte at a time must give the same reply as feeding it whole, and each byte is
    // taken at once.
    st = p.Feed(reply.data() + i, 1, &used);
    ASSERT_EQ(used, 1u);
    if (i + 1 < reply.size()) ASSERT_EQ(st, ReplyParser::kMore);
  }
  EXPECT_EQ(st, ReplyParser::kDone);
  EXPECT_EQ(p.reply().text, "211-features\r\n MLSD\r\n SIZE\r\n211 end");

  // A reply that never ends is refused once it passes the limit.
  ReplyParser q;
  // Each 1003-byte line continues the reply, since only a line with 220 and a space would end it.
  std::string line = "220-" + std::string(1000, 'x') + "\r\n";
  size_t fed = 0;
  st = ReplyParser::kMore;
  // The second bound only stops the loop if the parser never refuses.
  while (st == ReplyParser::kMore && fed < 2 * ftp::kMaxReplyBytes) {
    size_t used = 0;
    st = q.Feed(line.data(), line.size(), &used);
    fed += used;
  }
  EXPECT_EQ(st, ReplyParser::kBad);
  // The refusal comes as soon as the limit is crossed, at most one byte past it.
  EXPECT_LE(fed, ftp::kMaxReplyBytes + 1);
}

TEST(FtpReplyParser, PassiveAddresses) {
  struct {
    const char* text;
    bool pasv;
    bool ok;
    uint16_t port;
  } cases[] = {
      {"227 Entering Passive Mode (127,0,0,1,195,80).", true, true, 50000},
      {"227 Entering Passive Mode 10,1,2,3,0,21", true, true, 21},
      {"227 =127,0,0,1,4,1", true, true, 1025},
      {"227 Entering Passive Mode (127,0,0,1,256,80)", true, false, 0},
      {"227 Entering Passive Mode (127,0,0,1,0,0)", true, false, 0},
      {"227 Entering Passive Mode (127,0,0,1,4)", true, false, 0},
      {"227 ok", true, false, 0},
      {"229 Entering Extended Passive Mode (|||6446|)", false, true, 6446},
      {"229 (!!!21!)", false, true, 21},
      {"229 (|||65536|)", false, false, 0},
      {"229 (|||0|)", false, false, 0},
      {"229 (||6446|)", false, false, 0},
      {"229 (|||6446", false, false, 0},
      {"229 (", false, false, 0},
  };
  // A PASV port is the fifth number times 256 plus the sixth: 195,80 gives 49920 + 80 = 50000, and
  // 4,1 gives 1025. Parentheses are optional. A number above 255, a port of 0, or a missing number
  // is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint16_t port = 0;
    // In EPSV any delimiter character works, so ! acts like |. Three delimiters must come before
    // the port and one after it, and the port must lie between 1 and 65535.
    bool ok = c.pasv ? ftp::ParsePasvPort(c.text, &port) : ftp::ParseEpsvPort(c.text, &port);
    EXPECT_EQ(ok, c.ok);
    if (ok) EXPECT_EQ(port, c.port);
  }
}

TEST(FtpReplyParser, SizeAndDirectoryReplies) {
  struct {
    int code;
    const char* text;
    bool ok;
    int64_t size;
  } sizes[] = {
      {213, "213 1048576", true, 1048576},
      {213, "213 0", true, 0},
      {213, "213  9223372036854775", true, 9223372036854775LL},
      {213, "213 99999999999999999999999", false, 0},
      {213, "213 12abc", false, 0},
      {213, "213 ", false, 0},
      {550, "550 SIZE not allowed in ASCII mode.", false, 0},
  };
  // Spaces before the number are skipped. Values beyond int64_t, trailing letters, an empty
  // number, and any code other than 213 are refused.
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.text);
    ftp::Reply r;
    r.code = c.code;
    r.text = c.text;
    int64_t size = -1;
    EXPECT_EQ(ftp::ParseSizeReply(r, &size), c.ok);
    if (c.ok) EXPECT_EQ(size, c.size);
  }
  std::string dir;
  // Doubled quotes inside the quoted path stand for one quote, and the text after the closing
  // quote is ignored.
  EXPECT_TRUE(ftp::ParsePwdReply("257 \"/pub/a \"\"b\"\"\" is the current directory.", &dir));
  EXPECT_EQ(dir, "/pub/a \"b\"");
  EXPECT_FALSE(ftp::ParsePwdReply("257 \"/unterminated", &dir));
  EXPECT_FALSE(ftp::ParsePwdReply("257 no quotes", &dir));
}

TEST(FtpListing, MachineAndLsForms) {
  const uint64_t kEpoch1970 = 116444736000000000ULL;
  // FileTimeOf counts 100-nanosecond units from the start of 1601. One second after that start is
  // 10000000, and 1970 lands on kEpoch1970.
  EXPECT_EQ(ftp::FileTimeOf(1970, 1, 1, 0, 0, 0), kEpoch1970);
  EXPECT_EQ(ftp::FileTimeOf(1601, 1, 1, 0, 0, 1), 10000000ULL);
  // 1709208000 Unix seconds is 2024-02-29 12:00:00, so the leap day converts correctly.
  EXPECT_EQ(ftp::FileTimeOf(2024, 2, 29, 12, 0, 0), kEpoch1970 + 1709208000ULL * 10000000ULL);
  // Dates before 1601 give 0.
  EXPECT_EQ(ftp::FileTimeOf(1500, 1, 1, 0, 0, 0), 0u);

  std::vector<ftp::ListEntry> m = ftp::ParseMlsd(
      "type=cdir;modify=20240101000000; .\r\n"
      "type=pdir; ..\r\n"
      "type=file;size=1234;modify=20240229120000; report 1.txt\r\n"
      "Type=dir;Modify=20240229120000.123;UNIX.mode=0755; sub;dir\r\n"
      "size=5; untyped\r\n"
      "garbage line\r\n");
  // The current and parent entries, the entry with no type and the malformed line are dropped,
  // leaving two.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].name, "report 1.txt");
  EXPECT_FALSE(m[0].isDirectory);
  EXPECT_EQ(m[0].size, 1234u);
  EXPECT_EQ(m[0].fileTime, kEpoch1970 + 1709208000ULL * 10000000ULL);
  // Fact names match regardless of case, fractional seconds are accepted, and the name is
  // everything after the first "; ", so it may contain a semicolon.
  EXPECT_EQ(m[1].name, "sub;dir");
  EXPECT_TRUE(m[1].isDirectory);

  // The last argument supplies the year for lines that show a time instead of a year, so Feb 29
  // 12:00 falls in 2024.
  std::vector<ftp::ListEntry> l = ftp::ParseList(
      "total 12\r\n"
      "-rw-r--r--    1 owner    group        4096 Feb 29 12:00 my file.bin\r\n"
      "drwxr-xr-x   2 owner group 0 Jan  5  2021 folder\r\n"
      "lrwxrwxrwx 1 0 0 7 Mar 01 2020 link -> target\r\n"
      "-rw-r--r-- 1 ftp 99 Dec 31 23:59 nogroup\r\n"
      "02-29-24  12:00PM       <DIR>          dos dir\r\n"
      "01-02-98  01:05AM                 1024 dos.txt\r\n"
      "drwxr-xr-x 2 a b 0 Jan 1 2020 .\r\n"
      "-rw-r--r-- 1 a b 12 Foo 1 2020 bad month\r\n"
      "not a listing line at all\r\n",
      2024);
  // The total line, the dot entry, the unknown month and the free text are skipped, leaving six
  // entries.
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[0].name, "my file.bin");
  EXPECT_EQ(l[0].size, 4096u);
  EXPECT_EQ(l[0].fileTime, kEpoch1970 + 1709208000ULL * 10000000ULL);
  EXPECT_EQ(l[1].name, "folder");
  EXPECT_TRUE(l[1].isDirectory);
  // A link keeps only the text before " -> ".
  EXPECT_EQ(l[2].name, "link");
  EXPECT_EQ(l[3].name, "nogroup");
  // With the group column missing, the number before the date is still taken as the size.
  EXPECT_EQ(l[3].size, 99u);
  EXPECT_EQ(l[4].name, "dos dir");
  EXPECT_TRUE(l[4].isDirectory);
  // In the DOS form, <DIR> marks a directory and 12:00PM is noon, the same instant as the first
  // Unix line.
  EXPECT_EQ(l[4].fileTime, kEpoch1970 + 1709208000ULL * 10000000ULL);
  EXPECT_EQ(l[5].name, "dos.txt");
  EXPECT_EQ(l[5].size, 1024u);
  // The two-digit year 98 becomes 1998, and 01:05AM keeps hour 1.
  EXPECT_EQ(l[5].fileTime, ftp::FileTimeOf(1998, 1, 2, 1, 5, 0));
}

TEST(FtpListing, WindowsWildcards) {
  struct {
    const wchar_t* pattern;
    const wchar_t* name;
    bool match;
  } cases[] = {
      {L"*.*", L"readme", true},     {L"*.*", L"a.b.c", true},     {L"*", L"", true},
      {L"*.txt", L"A.TXT", true},    {L"*.txt", L"a.txt.bak", false}, {L"a?c", L"abc", true},
      {L"a?c", L"ac", false},        {L"report.*", L"report", true}, {L"*b*", L"abc", true},
      {L"*x*y", L"axbxcy", true},    {L"abc", L"abd", false},      {L"*.doc", L"doc", false},
  };
  // Matching ignores case. *.* also matches names without a dot, and report.* matches the bare
  // stem, while *.doc still needs the dot.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::wstring(c.pattern) + L" / " + c.name);
    EXPECT_EQ(ftp::WildcardMatch(c.pattern, c.name), c.match);
  }
  FTP_FIND_DATAW fd;
  ftp::ListEntry e;
  e.name = std::string(400, 'n');
  e.size = 0x100000002ULL;
  ftp::ToFindData(e, &fd);
  // The 400-character name is cut to 259 characters.
  EXPECT_EQ(std::wstring(fd.cFileName).size(), 259u);
  // The 64-bit size splits into high and low 32-bit halves: 0x100000002 gives 1 and 2.
  EXPECT_EQ(fd.nFileSizeHigh, 1u);
  EXPECT_EQ(fd.nFileSizeLow, 2u);
  EXPECT_EQ(fd.dwFileAttributes, static_cast<uint32_t>(FTP_FILE_ATTRIBUTE_NORMAL));
}

}  // namespace
