// tessel: the library's command-line tool. The table of sub-commands, help,
// and the one place failures become messages and exit codes.
#include <cstdio>
#include <string>
#include <vector>

#include "tessel/tessel.h"
#include "tool.h"

namespace tool {
// Entry points of the sub-commands: each takes the parsed arguments and returns the process exit
// code, and the table in Commands() binds each command name to one of them.
int RunCheck(Args& args);
int RunLs(Args& args);
int RunCat(Args& args);
int RunAdd(Args& args);
int RunRm(Args& args);
int RunExtract(Args& args);
int RunPack(Args& args);
int RunConvert(Args& args);
int RunDump(Args& args);
int RunCalc(Args& args);
int RunMoney(Args& args);
int RunDemo(Args& args);

namespace {

// Ignores its arguments and prints the library's version on standard output; it is reached both as
// "version" and through the "--version" alias that ToolMain maps onto it.
int RunVersion(Args&) {
  Out("KqTessel " + U8(tessel::LibraryVersion()) + "\n");
  return 0;
}

// Holds argv[0]. ToolMain stores it before any command runs, and it stays empty when the argument
// list is empty.
std::wstring g_self;

}  // namespace

// Returns a reference to g_self. It reads as empty until ToolMain has stored argv[0], and the
// reference stays valid for the whole run because g_self has static storage.
const std::wstring& SelfPath() { return g_self; }

// A run of adjacent string literals that the compiler joins into the help text of each package
// command (check, ls, cat, add, rm, extract, pack), so the --kind and --password descriptions read
// the same everywhere.
#define KIND_OPTIONS                                                                  \
  "  --kind=project|tar|zip  the package kind; by default it is read from the\n"    \
  "                          file's first bytes (a new file: .zip zip, .tar tar,\n" \
  "                          anything else a project package)\n"                   \
  "  --password=TEXT         package password (tar and project: the scrambling\n"  \
  "                          key, default the built-in key; zip: encryption)\n"

// A function-local static, built once on first call. Each row holds the name, the one-line
// summary, the usage line, the help body, the accepted options and the run function. By the help
// texts, the first flag of an option marks one that takes a value (--kind=K), and the second is
// set only for --var, the one option the help calls repeatable. The row order is the order
// PrintUsage lists the commands in.
const std::vector<Command>& Commands() {
  static const std::vector<Command> table = {
      {"check", "test a package for damage; offer or restore the saved copy",
       "tessel check [--kind=K] [--json] [--recover] PACKAGE",
       "Project packages: the damage check of the library, with its message. When\n"
       "the file is damaged and its numbered copy PACKAGE.1 is sound, that copy is\n"
       "offered; --recover keeps the damaged file as PACKAGE.damaged and puts the\n"
       "copy in its place. Tar and zip packages: every entry is read back.\n"
       "Exit code 0 when sound (or recovered), 3 when damaged.\n\n"
       "options:\n" KIND_OPTIONS
       "  --recover               restore the offered copy\n"
       "  --json                  the result as JSON\n",
       {{"kind", true, false}, {"password", true, false}, {"recover", false, false}, {"json", false, false}},
       RunCheck},
      {"ls", "list the entries of a package", "tessel ls [--kind=K] [--json] PACKAGE",
       "Lists every entry: name, size, stored size and compression.\n\n"
       "options:\n" KIND_OPTIONS "  --json                  the list as JSON\n",
       {{"kind", true, false}, {"password", true, false}, {"json", false, false}}, RunLs},
      {"cat", "write one entry's bytes to standard output", "tessel cat [--kind=K] PACKAGE ENTRY",
       "Writes the entry's content (decompressed) to standard output, unchanged.\n\n"
       "options:\n" KIND_OPTIONS,
       {{"kind", true, false}, {"password", true, false}}, RunCat},
      {"add", "add files to a package, creating it when missing",
       "tessel add [--kind=K] [--name=ENTRY] PACKAGE FILE|FOLDER...",
       "Adds each file under its file name (a folder: its files under FOLDER/path),\n"
       "replacing entries of the same name, and saves the package crash-safely:\n"
       "written to a numbered copy first and then swapped in.\n\n"
       "options:\n" KIND_OPTIONS "  --name=ENTRY            the entry name (one file only)\n",
       {{"kind", true, false}, {"password", true, false}, {"name", true, false}}, RunAdd},
      {"rm", "remove entries from a package", "tessel rm [--kind=K] PACKAGE ENTRY...",
       "Removes the named entries and saves the package crash-safely.\n\n"
       "options:\n" KIND_OPTIONS,
       {{"kind", true, false}, {"password", true, false}}, RunRm},
      {"extract", "write entries into a folder", "tessel extract [--kind=K] [--to=DIR] PACKAGE [ENTRY...]",
       "Writes every entry (or the named ones) under the folder, entry names\n"
       "with '/' or '\\' making subfolders. Names that would leave the folder\n"
       "(absolute, '..', drive letters, device names) are refused before anything\n"
       "is written.\n\n"
       "options:\n" KIND_OPTIONS "  --to=DIR                the folder (default: the current folder)\n",
       {{"kind", true, false}, {"password", true, false}, {"to", true, false}}, RunExtract},
      {"pack", "pack a folder into a new package", "tessel pack [--kind=K] [--force] FOLDER PACKAGE",
       "Puts every file below FOLDER into a new package, named by its path\n"
       "relative to FOLDER with '/' between folders. Project packages keep names\n"
       "in lower case; tar and zip packages keep them as they are.\n\n"
       "options:\n" KIND_OPTIONS "  --force                 replace PACKAGE when it exists\n",
       {{"kind", true, false}, {"password", true, false}, {"force", false, false}}, RunPack},
      {"convert", "convert a document between XML, XMD and XMDX",
       "tessel convert [--encoding=utf8|utf16] [--codepage=N] IN OUT",
       "The formats come from the extensions (.xml, .xmd, .xmdx). Element names,\n"
       "texts and attributes map one to one (docs/tool.md has the mapping).\n\n"
       "options:\n"
       "  --encoding=utf8|utf16   XML output encoding (default utf8, with BOM)\n"
       "  --codepage=N            code page of XMDX names and texts (default: the\n"
       "                          system ANSI code page; 65001 is UTF-8)\n",
       {{"encoding", true, false}, {"codepage", true, false}}, RunConvert},
      {"dump", "print an XMDX (XML, XMD) document or a report data file as text",
       "tessel dump [--json] [--codepage=N] FILE",
       "Documents: one line per element with its value, then its attributes with\n"
       "their types, children indented below. Report data files (found by their\n"
       "first record, <VELTO REPORTDATA>): the field definitions, the record tags\n"
       "and every record with its values.\n\n"
       "options:\n"
       "  --json                  the tree as JSON\n"
       "  --codepage=N            code page of XMDX names and texts\n",
       {{"json", false, false}, {"codepage", true, false}}, RunDump},
      {"calc", "evaluate a formula with variables",
       "tessel calc [--calculator=C] [--var=NAME=VALUE]... FORMULA [NAME=VALUE]...",
       "Analyses the formula, binds the variables and prints the result.\n\n"
       "options:\n"
       "  --calculator=C          poe (default: functions, comparisons, power),\n"
       "                          poe2, text, simple2 or flat (four operations)\n"
       "  --var=NAME=VALUE        a variable's value (repeatable; NAME=VALUE\n"
       "                          after the formula does the same)\n",
       {{"calculator", true, false}, {"var", true, true}}, RunCalc},
      {"money", "write an amount in Chinese capital numerals", "tessel money AMOUNT",
       "Prints the amount as on payment documents, e.g. 1234.5 gives\n"
       "壹仟贰佰叁拾肆元伍角整.\n",
       {}, RunMoney},
      {"demo", "the library's main road end to end on a generated project", "tessel demo [--dir=DIR]",
       "Generates a sample project in a temporary folder (or DIR) and walks the\n"
       "road of one typical request, printing each step, its time and where each\n"
       "file went.\n\n"
       "options:\n"
       "  --dir=DIR               work in DIR instead of a new temporary folder\n",
       {{"dir", true, false}, {"crash-child", true, false}}, RunDemo},
      {"version", "print the library version", "tessel version", "Prints the library's version.\n", {}, RunVersion},
  };
  // The reference stays valid for the program's lifetime, so ToolMain may keep a pointer to a row
  // after the lookup loop ends.
  return table;
}

namespace {

// Builds the whole text first and emits it in one call. It goes to stdout when help was asked for
// (exit 0) and to stderr when no command was given (exit 2).
void PrintUsage(FILE* to) {
  std::string s = "usage: tessel <command> [options] [arguments]\n\ncommands:\n";
  for (const Command& c : Commands()) {
    char line[160];
    // Left-justifies the name in nine columns, so "version" (7 characters) gets two padding spaces
    // plus the separating space. snprintf cuts a line at 159 characters plus the terminator.
    std::snprintf(line, sizeof line, "  %-9s %s\n", c.name, c.summary);
    s += line;
  }
  s += "\n'tessel <command> --help' describes a command. Exit codes: 0 success,\n"
       "1 failure, 2 wrong command line, 3 damaged package (check).\n";
  // Chooses by comparing the stream pointer itself, so any stream other than stdout is sent
  // through Err.
  if (to == stdout)
    Out(s);
  else
    Err(s);
}

// Always prints to stdout. The usage line comes first, then the summary as a sentence, then the
// command's help body, and the --help line is added here so that no table entry has to list it.
void PrintHelp(const Command& c) {
  Out(std::string("usage: ") + c.usage + "\n\n" + c.summary + ".\n\n" + c.help + "  --help                  this text\n");
}

// One line: a library message may span several.
std::string OneLine(std::string s) {
  // Flattens a message for the single-line error reports in ToolMain. Example: "Open
  // failed.\r\nFile locked\n" becomes "Open failed. File locked": the CR is dropped, each LF
  // becomes one space, and the trailing space is removed at the end.
  std::string out;
  for (char c : s) {
    if (c == '\r') continue;
    if (c == '\n') {
      // No space is added when the output is still empty, so a leading newline leaves no leading
      // blank. No space is added after an existing space either, so "a \nb" gives "a b" and not "a
      // b".
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace
}  // namespace tool

// The program's driver, outside namespace tool. It returns 0 on success, 1 on failure, 2 on a
// wrong command line and 3 on a damaged package, as PrintUsage tells the user.
int ToolMain(const std::vector<std::wstring>& argv) {
  using namespace tool;
  // Stored first, so SelfPath already answers while any command runs.
  g_self = argv.empty() ? std::wstring() : argv[0];
  // Without a command word there is nothing to run: usage goes to stderr and the exit code is 2.
  if (argv.size() < 2) {
    PrintUsage(stderr);
    return 2;
  }
  std::wstring first = argv[1];
  // Three spellings ask for help. Only the word "help" takes a command name after it, so "tessel
  // --help ls" prints the general usage while "tessel help ls" prints the help for ls.
  if (first == L"--help" || first == L"-h" || first == L"help") {
    if (first == L"help" && argv.size() > 2) {
      for (const Command& c : Commands())
        if (W(c.name) == argv[2]) {
          PrintHelp(c);
          return 0;
        }
      Err("tessel: no command '" + U8(argv[2]) + "'\n");
      return 2;
    }
    PrintUsage(stdout);
    return 0;
  }
  // Rewritten to the table's "version" entry so that the lookup below finds it.
  if (first == L"--version") first = L"version";
  const Command* cmd = nullptr;
  // The loop does not stop at a match, so with duplicate names the last row would win. The names
  // in the table are distinct, so at most one row matches.
  for (const Command& c : Commands())
    if (W(c.name) == first) cmd = &c;
  if (!cmd) {
    Err("tessel: no command '" + U8(first) + "' (see tessel --help)\n");
    return 2;
  }
  // Built before the try block, so that every handler can start its message with the command's
  // name.
  std::string prefix = std::string("tessel: ") + cmd->name + ": ";
  int code = 1;
  try {
    // Everything after the command word goes to ParseArgs with this command's option list. A
    // UsageError thrown there is reported below with the usage line and exit code 2.
    Args args = ParseArgs(*cmd, std::vector<std::wstring>(argv.begin() + 2, argv.end()));
    // --help is honoured only after parsing succeeds, so a malformed option reports the usage
    // error instead of the help.
    if (args.Has("help")) {
      PrintHelp(*cmd);
      return 0;
    }
    // The command's return value becomes the exit code. Failure paths instead throw and are turned
    // into messages below.
    code = cmd->run(args);
  } catch (UsageError& e) {
    Err(prefix + OneLine(e.message) + "\nusage: " + cmd->usage + "\n");
    code = 2;
  } catch (Failure& e) {
    Err(prefix + OneLine(e.message) + "\n");
    code = e.code;
  } catch (tessel::Exception& e) {
    // The library exception's what() is used to build a std::wstring here, and its detail() is
    // appended to it. The whole text is converted to UTF-8 before it is flattened to one line.
    Err(prefix + OneLine(U8(std::wstring(e.what()) + e.detail())) + "\n");
    code = 1;
  } catch (tessel::CAtlException& e) {
    char buf[32];
    // Formats the HRESULT as 0x followed by eight zero-padded upper-case hex digits; the value
    // itself is not interpreted.
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(e.m_hr));
    Err(prefix + "failed with HRESULT " + buf + "\n");
    code = 1;
  } catch (std::bad_alloc&) {
    Err(prefix + "out of memory\n");
    code = 1;
  } catch (std::exception& e) {
    Err(prefix + OneLine(e.what()) + "\n");
    code = 1;
  }
  // Writes out any buffered command output before shutdown, on every path that leaves the try
  // block normally or through a handler.
  std::fflush(stdout);
  // Exceptions write to the background log: let it finish its lines.
  tessel::access::CBLog::StopBkLog();
  return code;
}
