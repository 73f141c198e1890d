// Options, output, the JSON writer and the progress bar of the tool.
#include <atomic>
#include <cmath>
#include <exception>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tessel/tessel.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace tool {

// Failure carries the message and the exit code up to whoever catches it; Fail never returns.
void Fail(const std::string& message, int code) { throw Failure{message, code}; }

// ------------------------------------------------------------------ options

bool Args::Has(const char* name) const { return values.count(name) != 0; }

std::wstring Args::Value(const char* name, const std::wstring& fallback) const {
  auto it = values.find(name);
  // An option that is present but has no stored values also yields the fallback; otherwise the
  // first value given wins.
  return it == values.end() || it->second.empty() ? fallback : it->second.front();
}

std::vector<std::wstring> Args::Values(const char* name) const {
  auto it = values.find(name);
  // Returns a copy, empty when the option is absent.
  return it == values.end() ? std::vector<std::wstring>() : it->second;
}

Args ParseArgs(const Command& cmd, const std::vector<std::wstring>& words) {
  // The options go through CCmdLineParser as "-name" and -name:"value"; the
  // positional words (paths, formulas) never do, since the parser would take
  // any '-' or '/' in them for a switch. A repeated option gets its number
  // appended to the key, because the parser keeps the first value of a key.
  Args args;
  std::wstring line;
  std::vector<std::pair<const OptionSpec*, std::wstring> > keys;
  std::map<std::string, int> seen;
  bool optionsDone = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::wstring& w = words[i];
    // A word is positional after "--", when shorter than two characters, when it does not start
    // with '-', or when it starts with a single '-' and is not "-h". So "-5" stays positional,
    // which lets negative numbers through.
    if (optionsDone || w.size() < 2 || w[0] != L'-' || (w[1] != L'-' && w != L"-h")) {
      args.positional.push_back(w);
      continue;
    }
    if (w == L"--") {
      optionsDone = true;
      continue;
    }
    // -h is an alias of --help, and "--name=value" splits at the first '='.
    std::wstring body = w == L"-h" ? L"help" : w.substr(2);
    size_t eq = body.find(L'=');
    std::string name = U8(body.substr(0, eq));
    const OptionSpec* spec = nullptr;
    static const OptionSpec kHelp = {"help", false, false};
    // help is accepted for every command; an option of the command also named help would replace
    // it, since the later match in the loop wins.
    if (name == "help") spec = &kHelp;
    for (const OptionSpec& o : cmd.options)
      if (name == o.name) spec = &o;
    if (!spec) throw UsageError{"unknown option --" + name + " (see tessel " + cmd.name + " --help)"};
    bool hasValue = eq != std::wstring::npos;
    std::wstring value = hasValue ? body.substr(eq + 1) : std::wstring();
    // A value-taking option without '=' consumes the next word, even one that starts with "--".
    if (spec->takesValue && !hasValue) {
      if (i + 1 >= words.size()) throw UsageError{"option --" + name + " needs a value"};
      value = words[++i];
      hasValue = true;
    }
    if (!spec->takesValue && hasValue) throw UsageError{"option --" + name + " takes no value"};
    // The value is wrapped in double quotes on the parser's line, so a quote inside it could not
    // be delimited.
    if (value.find(L'"') != std::wstring::npos)
      throw UsageError{"the value of --" + name + " cannot contain a double quote"};
    int n = ++seen[name];
    if (n > 1 && !spec->repeatable) throw UsageError{"option --" + name + " given twice"};
    // Example: "--var a=1 --var b=2" gives the keys "var" and "var.2" and the line  -var:"a=1"
    // -var.2:"b=2"; both values are then stored under "var" in that order.
    std::wstring key = W(name) + (n > 1 ? L"." + std::to_wstring(n) : std::wstring());
    line += L" -" + key;
    if (spec->takesValue) line += L":\"" + value + L"\"";
    keys.emplace_back(spec, key);
  }
  // With no options at all the parser is never built.
  if (line.empty()) return args;
  tessel::commkit::CCmdLineParser parser(line.c_str(), true);
  for (const auto& k : keys) {
    tessel::CString value;
    if (!parser.GetVal(k.second.c_str(), value))
      throw UsageError{"option --" + std::string(k.first->name) + " could not be read"};
    // Flags are read back too and store whatever the parser returns for them, so Has sees them.
    args.values[k.first->name].push_back(value);
  }
  return args;
}

// ------------------------------------------------------------------ text and paths

std::string U8(const std::wstring& s) { return tessel::ToUtf8(s); }
std::wstring W(const std::string& utf8) { return tessel::FromUtf8(utf8); }

fs::path ToPath(const std::wstring& s) {
#if TESSEL_OS_WINDOWS
  return fs::path(s);
#else
  return fs::path(tessel::ToUtf8(s));  // the library names files in UTF-8
#endif
}

std::wstring FromPath(const fs::path& p) {
#if TESSEL_OS_WINDOWS
  return p.wstring();
#else
  return tessel::FromUtf8(p.native());
#endif
}

// Short writes are ignored here, unlike in OutBytes, which fails on them.
void Out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void OutBytes(const void* data, size_t size) {
  if (size && std::fwrite(data, 1, size, stdout) != size) Fail("cannot write to standard output");
}
void Err(const std::string& s) {
  // stdout is flushed first so a message follows any output already written when both streams
  // share one terminal.
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

std::string NumberText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Tries 15, 16, then 17 significant digits and keeps the first text that reads back to the same
  // double; 17 always suffices. Example: 0.1 stops at 15 as "0.1", while 0.1+0.2 prints "0.3" at
  // 15 and 16 digits, which reads back differently, and becomes "0.30000000000000004" at 17.
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

// ------------------------------------------------------------------ JSON

std::string Json::Quote(const std::string& s) {
  std::string out = "\"";
  // Bytes are taken unsigned so those of 0x80 and above, the pieces of UTF-8 sequences, pass
  // through unchanged instead of comparing below 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void Json::Newline() {
  // Indents two spaces per open container, so a member two levels deep starts after four spaces.
  m_out += '\n';
  m_out.append(m_counts.size() * 2, ' ');
}

// m_counts holds, for each open container, how many members it has had so far. A value right after
// a key stays on the key's line; any other value in a container gets a comma unless it is first,
// then a fresh indented line. A value with no open container gets neither.
void Json::BeforeValue() {
  if (m_afterKey) {
    m_afterKey = false;
    return;
  }
  if (!m_counts.empty()) {
    if (m_counts.back()++) m_out += ',';
    Newline();
  }
}

Json& Json::BeginObject() {
  BeforeValue();
  m_out += '{';
  m_counts.push_back(0);
  return *this;
}

Json& Json::EndObject() {
  // Must pair with BeginObject. An empty object closes right after its brace as "{}"; a non-empty
  // one closes on its own line at the parent's indent, and closing the outermost container ends
  // the text with a newline. BeginObject, Key("a"), Int(1), EndObject yields {, a newline, two
  // spaces, "a": 1, a newline, } and a final newline.
  int n = m_counts.back();
  m_counts.pop_back();
  if (n) Newline();
  m_out += '}';
  if (m_counts.empty()) m_out += '\n';
  return *this;
}

Json& Json::BeginArray() {
  BeforeValue();
  m_out += '[';
  m_counts.push_back(0);
  return *this;
}

Json& Json::EndArray() {
  // Same layout rules as EndObject; must pair with BeginArray.
  int n = m_counts.back();
  m_counts.pop_back();
  if (n) Newline();
  m_out += ']';
  if (m_counts.empty()) m_out += '\n';
  return *this;
}

Json& Json::Key(const std::string& key) {
  // The key counts as the member for the comma, and m_afterKey makes the following value skip its
  // own comma and new line.
  BeforeValue();
  m_out += Quote(key) + ": ";
  m_afterKey = true;
  return *this;
}

Json& Json::String(const std::string& utf8) {
  BeforeValue();
  m_out += Quote(utf8);
  return *this;
}

Json& Json::Number(double v) {
  BeforeValue();
  // JSON has no NaN or infinity.
  m_out += std::isfinite(v) ? NumberText(v) : "null";
  return *this;
}

Json& Json::Int(long long v) {
  BeforeValue();
  m_out += std::to_string(v);
  return *this;
}

Json& Json::Bool(bool v) {
  BeforeValue();
  m_out += v ? "true" : "false";
  return *this;
}

Json& Json::Null() {
  BeforeValue();
  m_out += "null";
  return *this;
}

// ------------------------------------------------------------------ progress

Progress::Progress(const std::string& label, uint64_t total)
    : m_label(label), m_total(total), m_enabled(StderrIsTerminal()) {
  // Phase does not reset m_start, so the half-second delay in Draw always runs from construction.
  m_start = m_last = std::chrono::steady_clock::now();
}

Progress::~Progress() { Done(); }

void Progress::Phase(const std::string& label, uint64_t total) {
  m_label = label;
  m_total = total;
  // Restarts the count for the new label and forces a draw, still subject to the start delay.
  m_done = 0;
  Draw(true);
}

void Progress::Add(uint64_t n) {
  m_done += n;
  Draw(false);
}

void Progress::Draw(bool force) {
  if (!m_enabled) return;
  auto now = std::chrono::steady_clock::now();
  // Nothing is drawn in the first 500 ms, so short jobs leave no trace. After that, redraws come
  // at most every 100 ms unless forced or nothing has been drawn yet.
  if (now - m_start < std::chrono::milliseconds(500)) return;
  if (!force && m_drawn && now - m_last < std::chrono::milliseconds(100)) return;
  m_last = now;
  double seconds = std::chrono::duration<double>(now - m_start).count();
  char line[160];
  if (m_total) {
    // The fraction is capped at 1, so an overrun shows a full bar. Example: 50 of 200 gives f
    // 0.25, 7 '#' and 23 '-', and 25%. The MB figure treats m_done as bytes.
    double f = m_done >= m_total ? 1.0 : static_cast<double>(m_done) / static_cast<double>(m_total);
    int filled = static_cast<int>(f * 30);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(30 - filled), '-');
    std::snprintf(line, sizeof line, "\r%-24.24s [%s] %3d%% %8.1f MB %6.1f s ", m_label.c_str(), bar.c_str(),
                  static_cast<int>(f * 100), static_cast<double>(m_done) / 1048576.0, seconds);
  } else {
    // A total of zero means the size is unknown, so only the label and the elapsed seconds are
    // shown.
    std::snprintf(line, sizeof line, "\r%-24.24s %6.1f s ", m_label.c_str(), seconds);
  }
  std::fputs(line, stderr);
  std::fflush(stderr);
  m_drawn = true;
}

void Progress::During(const std::function<void()>& work) {
  // Without a terminal the work simply runs on the calling thread.
  if (!m_enabled) {
    work();
    return;
  }
  std::atomic<bool> done(false);
  std::exception_ptr failure;
  // The work runs on a worker while this thread redraws every 50 ms. An exception is caught on the
  // worker and rethrown here after join, so the caller sees it as if the work had run directly.
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
  });
  while (!done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Draw(false);
  }
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

void Progress::Done() {
  if (!m_drawn) return;
  // Blanks 100 columns and returns to the line start, so the next output begins on a clear line;
  // the destructor calls this too, and it does nothing if no line was drawn.
  std::fprintf(stderr, "\r%100s\r", "");
  std::fflush(stderr);
  m_drawn = false;
}

}  // namespace tool
