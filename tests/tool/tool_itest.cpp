// The tessel tool, run as a user would run it: its exit codes, messages and
// outputs on generated packages and documents.
#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/test_support.h"
#include "tessel/tessel.h"

using tessel_test::Exists;
using tessel_test::ReadFileBytes;
using tessel_test::TempDir;
using tessel_test::WriteFileBytes;

namespace {

// Exit code of one tool run, plus the bytes it wrote to standard output and standard error.
struct ToolRun {
  int code;
  std::string out;
  std::string err;
};

std::wstring ToolPath() {
  std::wstring self = tessel_test::SelfPath();
  // The tool is expected beside this test program; with no slash, npos + 1 wraps to 0 and only the
  // bare name is used.
  size_t slash = self.find_last_of(L"/\\");
  return self.substr(0, slash + 1) + (TESSEL_OS_WINDOWS ? L"tessel.exe" : L"tessel");
}

// POSIX wraps the text in single quotes and writes each embedded quote as '\'', so it's becomes
// 'it'\''s'; Windows converts to the ANSI code page and wraps it in double quotes.
std::string Quote(const std::wstring& s) {
#if TESSEL_OS_WINDOWS
  return "\"" + tessel::WideToAnsi(s) + "\"";
#else
  std::string out = "'";
  for (char c : tessel::ToUtf8(s)) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
#endif
}

// Runs the tool through the shell with standard output and error in files.
ToolRun Tool(const TempDir& dir, const std::vector<std::wstring>& args) {
  // Both capture files live in the test folder and are overwritten by each run.
  std::wstring out = dir.file(L"tool.out"), err = dir.file(L"tool.err");
  std::string cmd = Quote(ToolPath());
  for (const std::wstring& a : args) cmd += " " + Quote(a);
  cmd += " >" + Quote(out) + " 2>" + Quote(err);
#if TESSEL_OS_WINDOWS
  cmd = "\"" + cmd + "\"";  // cmd /c takes off the outer pair
#endif
  int status = std::system(cmd.c_str());
  ToolRun r;
#if TESSEL_OS_WINDOWS
  r.code = status;
#else
  // POSIX wait status: nonzero low seven bits mean a signal and are reported as 128 plus the
  // signal, as shells do; otherwise the exit code is bits 8 to 15, so 0x0200 gives 2 and 11 gives
  // 139.
  r.code = (status & 0x7F) ? 128 + (status & 0x7F) : (status >> 8) & 0xFF;
#endif
  // Read even after a failure; a capture file that is missing reads as "".
  r.out = ReadFileBytes(out);
  r.err = ReadFileBytes(err);
  return r;
}

// Drops every carriage return, so Windows line endings compare equal to "\n".
std::string Lines(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

// Bytes that do not compress much, and some that do.
std::string Bytes(size_t n, uint32_t seed) {
  // The same seed always yields the same bytes.
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Odd seeds take the top byte of each state value, giving bytes that barely compress; even
    // seeds take the top four bits, giving only the letters 'a' to 'p' (15 + 'a'), which compress
    // well.
    s[i] = static_cast<char>((seed & 1) ? (x >> 24) : ('a' + (x >> 28)));
  }
  return s;
}

// The files below a folder by their path relative to it, with '/'.
std::map<std::wstring, std::string> Tree(const std::wstring& dir) {
  std::map<std::wstring, std::string> files;
  for (const std::wstring& f : tessel_test::ListFiles(dir)) {
    // Strips the folder prefix, so dir must carry its trailing separator, as callers pass it.
    std::wstring rel = f.substr(dir.size());
    // Backslashes become '/', so keys match the maps the tests write.
    for (wchar_t& c : rel)
      if (c == L'\\') c = L'/';
    files[rel] = ReadFileBytes(f);
  }
  return files;
}

// python3 -m json.tool over a file: true when it parses; skips without python3.
bool JsonParses(const TempDir& dir, const std::string& text, bool* skipped) {
  std::wstring path = dir.file(L"check.json");
  WriteFileBytes(path, text);
  int code = -1;
  *skipped = !tessel_test::RunTool(L"python3", {L"-m", L"json.tool", path, dir.file(L"pretty.json")}, &code);
  return code == 0;
}

}  // namespace

TEST(Tool, PackThenExtractGivesTheSameBytes) {
  TempDir dir;
  std::wstring src = dir.file(L"src");
  std::wstring sep(1, tessel_test::Separator());
  // The nested folders must exist before the writes below.
  tessel::commkit::CFileToolkit::MakeDirectory(src + sep + L"sub" + sep + L"deeper");
  std::map<std::wstring, std::string> files = {
      {L"a.bin", Bytes(300000, 1)},          {L"text.txt", Bytes(70000, 2)},
      {L"empty.dat", ""},                    {L"sub/one.xml", "<a x=\"1\"/>"},
      {L"sub/deeper/\u6570\u636e.xmdx", Bytes(20000, 4)},
  };
  for (const auto& f : files) {
    std::wstring path = src + sep + f.first;
    // Map keys use '/', and they are turned into this system's separator only for writing.
    for (wchar_t& c : path)
      if (c == L'/') c = tessel_test::Separator();
    ASSERT_TRUE(WriteFileBytes(path, f.second));
  }
  for (const wchar_t* kind : {L"project", L"tar", L"zip"}) {
    // A package and output folder per kind, so each kind is checked on its own files.
    std::wstring pkg = dir.file(std::wstring(L"p.") + kind), out = dir.file(std::wstring(L"out_") + kind);
    ToolRun pack = Tool(dir, {L"pack", std::wstring(L"--kind=") + kind, src, pkg});
    ASSERT_EQ(0, pack.code) << pack.err;
    // Kind detected from the file's first bytes from here on.
    ToolRun ls = Tool(dir, {L"ls", L"--json", pkg});
    ASSERT_EQ(0, ls.code) << ls.err;
    EXPECT_NE(std::string::npos, ls.out.find("\"kind\": \"" + tessel::ToUtf8(kind) + "\"")) << ls.out;
    // Five is the number of files written above.
    EXPECT_NE(std::string::npos, ls.out.find("\"count\": 5")) << ls.out;
    ToolRun ex = Tool(dir, {L"extract", L"--to=" + out, pkg});
    ASSERT_EQ(0, ex.code) << ex.err;
    // Names and bytes, the empty file included, must survive a pack and extract unchanged.
    EXPECT_EQ(files, Tree(out + sep)) << tessel::ToUtf8(kind);
    ToolRun cat = Tool(dir, {L"cat", pkg, L"a.bin"});
    EXPECT_EQ(0, cat.code);
    // EXPECT_TRUE with only the size in the message, so a mismatch does not print 300000 bytes.
    EXPECT_TRUE(cat.out == files[L"a.bin"]) << tessel::ToUtf8(kind) << " cat gave " << cat.out.size() << " bytes";
    // A second pack onto the same path is refused unless forced.
    EXPECT_EQ(1, Tool(dir, {L"pack", src, pkg}).code);
  }
}

TEST(Tool, AddAndRemoveEditThePackage) {
  TempDir dir;
  std::wstring pkg = dir.file(L"new.prj");
  WriteFileBytes(dir.file(L"one.txt"), "first");
  WriteFileBytes(dir.file(L"two.txt"), "second");
  // The package does not exist yet, so this first add must create it.
  ASSERT_EQ(0, Tool(dir, {L"add", pkg, dir.file(L"one.txt"), dir.file(L"two.txt")}).code);
  // --name stores the second copy of one.txt as renamed.txt.
  ASSERT_EQ(0, Tool(dir, {L"add", L"--name=renamed.txt", pkg, dir.file(L"one.txt")}).code);
  ASSERT_EQ(0, Tool(dir, {L"rm", pkg, L"two.txt"}).code);
  EXPECT_EQ("first", Tool(dir, {L"cat", pkg, L"renamed.txt"}).out);
  ToolRun missing = Tool(dir, {L"cat", pkg, L"two.txt"});
  // Asking for an entry that was removed gives exit 1 and names the entry on standard error.
  EXPECT_EQ(1, missing.code);
  EXPECT_NE(std::string::npos, missing.err.find("no entry two.txt")) << missing.err;
  // Saved crash-safely: no numbered copy stays behind.
  EXPECT_FALSE(Exists(pkg + L".1"));
}

TEST(Tool, ConvertXmlToXmdxAndBackKeepsTheTree) {
  TempDir dir;
  // Entities, an empty attribute, a processing instruction, mixed child elements and non-ASCII
  // text, all carried through every conversion.
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<project code=\"P-01\" name=\"\xE7\xA4\xBA\xE4\xBE\x8B &quot;q&quot; &amp; &lt;\" empty=\"\">\n"
      "  <item id=\"1\" qty=\"2.5\">\xE7\xAC\xAC\xE4\xB8\x80 &amp; more</item>\n"
      "  <item id=\"2\"><sub x=\"a\" y=\"b\">text</sub><sub/></item>\n"
      "  <?pi after?>\n"
      "  <tail>last</tail>\n"
      "</project>\n";
  WriteFileBytes(dir.file(L"a.xml"), xml);
  struct Step {
    const wchar_t* from;
    const wchar_t* to;
  } steps[] = {{L"a.xml", L"b.xmdx"}, {L"b.xmdx", L"c.xml"}, {L"c.xml", L"d.xmd"}, {L"d.xmd", L"e.xmdx"},
               {L"e.xmdx", L"f.xml"}};
  for (const Step& s : steps) {
    ToolRun r = Tool(dir, {L"convert", L"--codepage=65001", dir.file(s.from), dir.file(s.to)});
    ASSERT_EQ(0, r.code) << tessel::ToUtf8(s.from) << ": " << r.err;
  }
  // b and e are reached by different routes, so equal bytes show the round trips drop nothing the
  // binary form records.
  EXPECT_EQ(ReadFileBytes(dir.file(L"b.xmdx")), ReadFileBytes(dir.file(L"e.xmdx")));
  ToolRun a = Tool(dir, {L"dump", dir.file(L"a.xml")});
  ToolRun f = Tool(dir, {L"dump", dir.file(L"f.xml")});
  ASSERT_EQ(0, a.code);
  // Dumps of the first and last XML must match once carriage returns are removed.
  EXPECT_EQ(Lines(a.out), Lines(f.out));
  // The tree as the library reads it: names, texts and attributes in order.
  EXPECT_NE(std::string::npos, a.out.find("  tail = \"last\"")) << a.out;
  EXPECT_NE(std::string::npos, a.out.find("@empty (text) = \"\"")) << a.out;
  ToolRun typed = Tool(dir, {L"dump", L"--codepage=65001", dir.file(L"b.xmdx")});
  // The dump shows entity text decoded: &amp; appears as a plain &.
  EXPECT_NE(std::string::npos, typed.out.find("item = \"\xE7\xAC\xAC\xE4\xB8\x80 & more\"")) << typed.out;
  // Exit 2 is the code for a bad command line, the same one the help test checks.
  EXPECT_EQ(2, Tool(dir, {L"convert", dir.file(L"a.xml"), dir.file(L"x.txt")}).code);
}

TEST(Tool, DamagedProjectIsReportedAndRecovered) {
  TempDir dir;
  std::wstring pkg = dir.file(L"p.prj");
  WriteFileBytes(dir.file(L"doc.xml"), Bytes(5000, 6));
  ASSERT_EQ(0, Tool(dir, {L"add", pkg, dir.file(L"doc.xml")}).code);
  std::string good = ReadFileBytes(pkg);
  ToolRun sound = Tool(dir, {L"check", pkg});
  EXPECT_EQ(0, sound.code) << sound.err;
  std::string bad = good;
  // Flips one byte ten from the end by XOR with 0x5A, which check must detect.
  bad[good.size() - 10] = static_cast<char>(bad[good.size() - 10] ^ 0x5A);
  WriteFileBytes(pkg, bad);
  ToolRun damaged = Tool(dir, {L"check", pkg});
  EXPECT_EQ(3, damaged.code);
  EXPECT_NE(std::string::npos, damaged.out.find(tessel::ToUtf8(L"检测到您的工程文件已损坏，无法正常打开。"))) << damaged.out;
  // Exactly one line goes to standard error for a damaged project.
  EXPECT_EQ(1u, std::count(damaged.err.begin(), damaged.err.end(), '\n')) << damaged.err;
  // With a sound numbered copy beside it the copy is offered, then restored.
  WriteFileBytes(pkg + L".1", good);
  ToolRun offered = Tool(dir, {L"check", L"--json", pkg});
  // A sound .1 copy turns the status into recoverable, yet the exit code stays 3.
  EXPECT_EQ(3, offered.code);
  EXPECT_NE(std::string::npos, offered.out.find("\"status\": \"recoverable\"")) << offered.out;
  ToolRun recovered = Tool(dir, {L"check", L"--recover", pkg});
  EXPECT_EQ(0, recovered.code) << recovered.err;
  EXPECT_EQ(good, ReadFileBytes(pkg));
  // Recovery puts the good bytes back and keeps the damaged bytes as .damaged.
  EXPECT_EQ(bad, ReadFileBytes(pkg + L".damaged"));
  // Not a project at all.
  WriteFileBytes(dir.file(L"junk.prj"), Bytes(400, 1));
  // Random bytes forced to be read as a project also give exit 3.
  EXPECT_EQ(3, Tool(dir, {L"check", L"--kind=project", dir.file(L"junk.prj")}).code);
}

TEST(Tool, ExtractRefusesNamesLeavingTheFolder) {
  TempDir dir;
  WriteFileBytes(dir.file(L"f.txt"), "payload");
  // Parent traversal with either slash, absolute and drive-relative names, and device names such
  // as CON and NUL.
  for (const wchar_t* name : {L"../up.txt", L"/abs.txt", L"a/../../up.txt", L"c:drive.txt", L"a\\..\\..\\up.txt",
                              L"CON", L"sub/NUL.txt"}) {
    std::wstring pkg = dir.file(L"evil.tar");
    // Deletes the previous row's package, so each name is tested alone.
    tessel_test::RemoveTree(pkg);
    ASSERT_EQ(0, Tool(dir, {L"add", L"--name=" + std::wstring(name), pkg, dir.file(L"f.txt")}).code);
    ToolRun r = Tool(dir, {L"extract", L"--to=" + dir.file(L"out"), pkg});
    EXPECT_EQ(1, r.code) << tessel::ToUtf8(name);
    EXPECT_NE(std::string::npos, r.err.find("refusing entry name")) << r.err;
    // out is inside dir, so following "../up.txt" from there would create dir/up.txt.
    EXPECT_FALSE(Exists(dir.file(L"up.txt")));
    // A folder that was never created also lists as empty, because iteration stops on the first
    // error.
    EXPECT_TRUE(tessel_test::ListFiles(dir.file(L"out")).empty()) << tessel::ToUtf8(name);
  }
}

TEST(Tool, JsonOutputsParse) {
  TempDir dir;
  // Quotes in an entry name where the system allows them.
  std::wstring name = TESSEL_OS_WINDOWS ? L"a b.txt" : L"a \"q\".txt";
  WriteFileBytes(dir.file(name), "x\n\ty");
  std::wstring pkg = dir.file(L"j.prj");
  ASSERT_EQ(0, Tool(dir, {L"add", pkg, dir.file(name)}).code);
  WriteFileBytes(dir.file(L"d.xml"), "<r a=\"tab\there\"><c>line\nbreak \\ \"q\"</c></r>");
  ASSERT_EQ(0, Tool(dir, {L"convert", dir.file(L"d.xml"), dir.file(L"d.xmdx")}).code);
  {
    // A one-record report with a string field, a double field and a group tag, saved as r.trpt.
    tessel::access::CTrptDocument report;
    report.AddFieldDef(tessel::access::CTrptDocumentBase::ftString, L"name", L"名称");
    report.AddFieldDef(tessel::access::CTrptDocumentBase::ftDouble, L"qty");
    tessel::access::CTrptRecord* r = report.AddRecordItem(true);
    r->AddField(L"name", L"say \"hi\"\n");
    r->AddField(L"qty", 2.5);
    report.AddRecordTag(L"group", L"g1", 0);
    report.SaveToFile(dir.file(L"r.trpt").c_str());
  }
  ToolRun text = Tool(dir, {L"dump", dir.file(L"r.trpt")});
  EXPECT_EQ(0, text.code) << text.err;
  // The text dump escapes the quotes and the newline in the value and marks record 0 as a new
  // page.
  EXPECT_NE(std::string::npos, Lines(text.out).find("#0 [new page] name=\"say \\\"hi\\\"\\n\", qty=2.5")) << text.out;
  std::vector<std::vector<std::wstring> > runs = {{L"ls", L"--json", pkg},
                                                  {L"check", L"--json", pkg},
                                                  {L"dump", L"--json", dir.file(L"d.xmdx")},
                                                  {L"dump", L"--json", dir.file(L"r.trpt")}};
  for (const auto& args : runs) {
    ToolRun r = Tool(dir, args);
    ASSERT_EQ(0, r.code) << r.err;
    bool skipped = false;
    bool ok = JsonParses(dir, r.out, &skipped);
    // The first run that finds no python3 skips the whole test; checks made earlier still stand.
    if (skipped) GTEST_SKIP() << "python3 not available";
    EXPECT_TRUE(ok) << r.out;
  }
}

TEST(Tool, EveryCommandHasHelpNamingItsOptions) {
  TempDir dir;
  struct Case {
    const wchar_t* command;
    std::vector<const char*> options;
  } cases[] = {
      {L"check", {"--kind", "--password", "--recover", "--json"}},
      {L"ls", {"--kind", "--password", "--json"}},
      {L"cat", {"--kind", "--password"}},
      {L"add", {"--kind", "--password", "--name"}},
      {L"rm", {"--kind", "--password"}},
      {L"extract", {"--kind", "--password", "--to"}},
      {L"pack", {"--kind", "--password", "--force"}},
      {L"convert", {"--encoding", "--codepage"}},
      {L"dump", {"--json", "--codepage"}},
      {L"calc", {"--calculator", "--var"}},
      {L"money", {}},
      {L"demo", {"--dir"}},
      {L"version", {}},
  };
  // Overall help must list each command, indented two spaces and followed by a space.
  ToolRun all = Tool(dir, {L"--help"});
  EXPECT_EQ(0, all.code);
  for (const Case& c : cases) {
    ToolRun r = Tool(dir, {c.command, L"--help"});
    EXPECT_EQ(0, r.code) << tessel::ToUtf8(c.command);
    // Position 0: the usage line has to come first.
    EXPECT_EQ(0u, r.out.find("usage: tessel " + tessel::ToUtf8(c.command))) << r.out;
    for (const char* o : c.options) EXPECT_NE(std::string::npos, r.out.find(o)) << tessel::ToUtf8(c.command) << " " << o;
    EXPECT_NE(std::string::npos, all.out.find("  " + tessel::ToUtf8(c.command) + " ")) << tessel::ToUtf8(c.command);
  }
  // Wrong command lines: exit code 2 and the message first on standard error.
  for (std::vector<std::wstring> args : {std::vector<std::wstring>{L"nosuch"}, {L"ls", L"--nosuch", L"x"},
                                         {L"ls", L"--json=1", L"x"}, {L"calc"}, {L"ls", L"--kind=rar", L"x"}}) {
    ToolRun r = Tool(dir, args);
    EXPECT_EQ(2, r.code) << tessel::ToUtf8(args[0]);
    EXPECT_EQ(0u, r.err.find("tessel: ")) << r.err;
  }
  // No arguments at all is also a bad command line.
  EXPECT_EQ(2, Tool(dir, {}).code);
}

TEST(Tool, CalcAndMoney) {
  TempDir dir;
  struct Case {
    const wchar_t* calculator;
    const wchar_t* formula;
    std::vector<std::wstring> vars;
    int code;
    std::string out;
  } cases[] = {
      {L"poe", L"a*(b+1)-c/4", {L"--var=a=2", L"b=3", L"c=10"}, 0, "5.5\n"},
      {L"poe2", L"a*(b+1)-c/4", {L"a=2", L"b=3", L"c=10"}, 0, "5.5\n"},
      {L"text", L"a*(b+1)-c/4", {L"a=2", L"b=3", L"c=10"}, 0, "5.5\n"},
      {L"simple2", L"a*(b+1)-c/4", {L"a=2", L"b=3", L"c=10"}, 0, "5.5\n"},
      {L"flat", L"a*(b+1)-c/4", {L"a=2", L"b=3", L"c=10"}, 0, "5.5\n"},
      {L"poe", L"1/(a-a)", {L"a=1"}, 1, ""},
      {L"poe", L"a+1", {}, 1, ""},
      {L"poe", L"a+1", {L"a=x"}, 2, ""},
      {L"nosuch", L"1", {}, 2, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::wstring> args = {L"calc", std::wstring(L"--calculator=") + c.calculator, c.formula};
    args.insert(args.end(), c.vars.begin(), c.vars.end());
    ToolRun r = Tool(dir, args);
    EXPECT_EQ(c.code, r.code) << tessel::ToUtf8(c.calculator) << " " << tessel::ToUtf8(c.formula) << r.err;
    EXPECT_EQ(c.out, Lines(r.out)) << tessel::ToUtf8(c.calculator);
  }
  ToolRun money = Tool(dir, {L"money", L"1234.5"});
  EXPECT_EQ(0, money.code);
  // Expected text comes from ConversionMoney itself, so only the tool's wiring is under test.
  EXPECT_EQ(tessel::ToUtf8(tessel::commkit::CStringToolkit::ConversionMoney(1234.5)) + "\n", Lines(money.out));
  // A number with trailing letters is a bad command line.
  EXPECT_EQ(2, Tool(dir, {L"money", L"12abc"}).code);
}

TEST(Tool, DemoWalksEveryStep) {
  TempDir dir;
  ToolRun r = Tool(dir, {L"demo", L"--dir=" + dir.file(L"demo")});
  EXPECT_EQ(0, r.code) << r.out << r.err;
  // Each step's phrase must appear in the demo output, and sample.prj must be left in the demo
  // folder.
  for (const char* step : {"check the project file", "worker threads", "undo", "submit", "report data", "SpreadsheetML workbook", "restored", "crash dump",
                           "files written:"})
    EXPECT_NE(std::string::npos, r.out.find(step)) << step;
  EXPECT_TRUE(Exists(dir.file(L"demo") + tessel_test::Separator() + L"sample.prj"));
}
