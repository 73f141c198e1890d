// Shared pieces of the tessel tool: the command table, options, output,
// the JSON writer and the progress bar.
#ifndef TESSEL_TOOL_TOOL_H
#define TESSEL_TOOL_TOOL_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tool {

// A wrong command line: the message goes to standard error, exit code 2.
struct UsageError {
  std::string message;
};
// Any other failure: the message goes to standard error, exit code `code`.
struct Failure {
  std::string message;
  int code;
};
[[noreturn]] void Fail(const std::string& message, int code = 1);

// One option a sub-command accepts ("--name" or "--name=value").
struct OptionSpec {
  const char* name;
  bool takesValue;
  bool repeatable;
};

// A sub-command's arguments once the options are parsed.
class Args {
 public:
  std::vector<std::wstring> positional;
  bool Has(const char* name) const;
  // The value of an option given with a value; fallback when absent.
  std::wstring Value(const char* name, const std::wstring& fallback = std::wstring()) const;
  // Every value of a repeatable option, in command-line order.
  std::vector<std::wstring> Values(const char* name) const;

  std::map<std::string, std::vector<std::wstring> > values;
};

struct Command {
  const char* name;
  const char* summary;  // one line
  const char* usage;    // "tessel <name> ..."
  const char* help;     // the options and what the command does
  std::vector<OptionSpec> options;
  int (*run)(Args& args);
};

// The table of sub-commands (main.cpp).
const std::vector<Command>& Commands();

// Parses the options of args (the words after the sub-command) through the
// library's command-line parser; throws UsageError.
Args ParseArgs(const Command& cmd, const std::vector<std::wstring>& words);

// The path of the running program, as it was started.
const std::wstring& SelfPath();

// ------------------------------------------------------------------ text and paths

std::string U8(const std::wstring& s);
std::wstring W(const std::string& utf8);
std::filesystem::path ToPath(const std::wstring& s);
std::wstring FromPath(const std::filesystem::path& p);

// UTF-8 bytes to standard output / standard error.
void Out(const std::string& s);
void OutBytes(const void* data, size_t size);
void Err(const std::string& s);

// Shortest decimal text that reads back as the same double.
std::string NumberText(double v);

// ------------------------------------------------------------------ terminal (term.cpp)

bool StderrIsTerminal();
// Standard output without newline translation (entry bytes to stdout).
void SetStdoutBinary();

// ------------------------------------------------------------------ JSON

// A small streaming JSON writer, pretty-printed with two-space indentation.
class Json {
 public:
  Json& BeginObject();
  Json& EndObject();
  Json& BeginArray();
  Json& EndArray();
  Json& Key(const std::string& key);
  Json& String(const std::string& utf8);
  Json& String(const std::wstring& text) { return String(U8(text)); }
  Json& Number(double v);
  Json& Int(long long v);
  Json& Bool(bool v);
  Json& Null();
  const std::string& str() const { return m_out; }
  static std::string Quote(const std::string& utf8);

 private:
  void BeforeValue();
  void Newline();
  std::string m_out;
  std::vector<int> m_counts;  // items written per open container
  bool m_afterKey = false;
};

// ------------------------------------------------------------------ progress

// A progress bar on standard error, drawn only when standard error is a
// terminal and the work has taken more than half a second; removed when done.
// total 0: unknown amount, elapsed time only.
class Progress {
 public:
  Progress(const std::string& label, uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Add(uint64_t n);
  // A new phase of the work; total 0 when its amount is unknown.
  void Phase(const std::string& label, uint64_t total);
  void Done();
  // Runs one long library call on a worker thread while the bar shows the
  // elapsed time; what it throws is thrown here.
  void During(const std::function<void()>& work);

 private:
  void Draw(bool force);
  std::string m_label;
  uint64_t m_total;
  uint64_t m_done = 0;
  bool m_enabled;
  bool m_drawn = false;
  std::chrono::steady_clock::time_point m_start;
  std::chrono::steady_clock::time_point m_last;
};

}  // namespace tool

#endif
