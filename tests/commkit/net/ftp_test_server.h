// Starts tests/data/commkit/net/ftp_server.py on loopback for one test (or one suite)
// and stops it at the end. The Windows build, run under wine, starts the same
// Linux python: wine runs a Unix program it is asked to, and its drive Z: is
// the Unix root, so both sides name the server's folder under /tmp.
#ifndef TESSEL_TESTS_FTP_TEST_SERVER_H
#define TESSEL_TESTS_FTP_TEST_SERVER_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"
#include "tessel/config.h"
#include "tessel/foundation/text.h"

namespace tessel_test {

class FtpTestServer {
 public:
  explicit FtpTestServer(const char* mode) {
    std::wstring python = Native("/usr/bin/python3");
    if (!tessel::platform::PathExists(python)) {
      m_skip = "python3 is not installed";
      return;
    }
    std::wstring guid = tessel::platform::NewGuid();
    std::string id = tessel::ToUtf8(guid.substr(1, 8));
    m_dir = "/tmp/tessel_ftp_" + id;
    if (!tessel::platform::CreateDirectories(Native(m_dir))) {
      m_skip = "cannot make " + m_dir;
      return;
    }
    std::string script = tessel::ToUtf8(DataDir()) + "commkit/net/ftp_server.py";
    for (char& c : script)
      if (c == '\\') c = '/';
    std::vector<std::wstring> args = {tessel::FromUtf8(script), tessel::FromUtf8(m_dir), tessel::FromUtf8(mode)};
    // Returns when the server ends on POSIX, at once under wine.
    m_thread = std::thread([python, args] {
      int code = 0;
      tessel::platform::RunProcess(python, args, &code);
    });
    for (int i = 0; i < 400; ++i) {
      std::string text = ReadFileBytes(Native(m_dir + "/port"));
      if (!text.empty() && text.back() == '\n') {
        if (text.compare(0, 5, "error") == 0) {
          m_skip = "the FTP server cannot start (python3-pyftpdlib missing?): " + text;
        } else {
          m_port = static_cast<uint16_t>(std::atoi(text.c_str()));
        }
        return;
      }
      tessel::platform::SleepMs(50);
    }
    m_skip = "the FTP server did not start";
  }

  ~FtpTestServer() {
    if (!m_dir.empty()) {
      WriteFileBytes(Native(m_dir + "/stop"), "stop");
      if (m_thread.joinable()) m_thread.join();
      // Under wine nothing waited for the server: let it see the stop file.
      for (int i = 0; i < 40 && m_port && !Exists(Native(m_dir + "/done")); ++i) tessel::platform::SleepMs(50);
      RemoveTree(Native(m_dir));
    } else if (m_thread.joinable()) {
      m_thread.join();
    }
  }
  FtpTestServer(const FtpTestServer&) = delete;
  FtpTestServer& operator=(const FtpTestServer&) = delete;

  // Empty when the server runs.
  const std::string& skipReason() const { return m_skip; }
  uint16_t port() const { return m_port; }
  // A path under the served folder, as this process names it.
  std::wstring Local(const std::string& relative) const { return Native(m_dir + "/root/" + relative); }
  // The command lines the server received so far.
  std::vector<std::string> Commands() const {
    std::vector<std::string> lines;
    std::string text = ReadFileBytes(Native(m_dir + "/commands.log"));
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  static std::wstring Native(const std::string& unixPath) {
#if TESSEL_OS_WINDOWS
    std::wstring p = L"Z:" + tessel::FromUtf8(unixPath);
    for (wchar_t& c : p)
      if (c == L'/') c = L'\\';
    return p;
#else
    return tessel::FromUtf8(unixPath);
#endif
  }

 private:
  std::string m_dir;
  std::string m_skip;
  uint16_t m_port = 0;
  std::thread m_thread;
};

}  // namespace tessel_test

#endif
