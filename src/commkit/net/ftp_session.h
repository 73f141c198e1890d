// One FTP control connection with at most one passive data connection: raw
// commands with and without a data connection, the last reply kept, every
// wait bounded. Text on the wire is UTF-8; no argument may carry CR, LF or
// NUL, so one call can never become two commands.
#ifndef TESSEL_COMMKIT_NET_FTP_SESSION_H
#define TESSEL_COMMKIT_NET_FTP_SESSION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "commkit/net/ftp_reply.h"
#include "platform/platform.h"

namespace tessel {
namespace commkit {
namespace ftp {

// What the layer reports itself carries WinINet's numbers and texts (a host
// used to them sees the same); other codes are the system's.
enum : uint32_t {
  kErrorNoMoreFiles = 18,
  kErrorInvalidParameter = 87,
  kErrorTimeout = 12002,
  kErrorServer = 12003,  // the server refused: the text is its reply
  kErrorNameNotResolved = 12007,
  kErrorCannotConnect = 12029,
  kErrorConnectionAborted = 12030,
  kErrorTransferInProgress = 12110,
  kErrorDropped = 12111,
  kErrorBadResponse = 12152,
};
std::wstring ErrorMessage(uint32_t code);

// True when the text can go on a command line.
bool SafeArgument(const std::wstring& text);

struct Options {
  uint32_t connectTimeoutMs = 30000;
  uint32_t timeoutMs = 60000;  // each wait for a reply or for data
};

class Session {
 public:
  explicit Session(const Options& options) : m_options(options) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Login(const std::string& host, uint16_t port, const std::string& user, const std::string& password);
  // Says goodbye when the connection is still good, and closes.
  void Quit();
  bool alive() const { return m_control != nullptr; }
  bool transferring() const { return m_data != nullptr; }

  // A command answered on the control connection. True when an answer came,
  // whatever its code (see reply()).
  bool Command(const std::string& line);
  // A command whose answer must start with the digit; otherwise false with
  // the answer as the error.
  bool Expect(const std::string& line, char digit);
  // "TYPE I" or "TYPE A" when the current type differs.
  bool SetType(char type);

  // Opens a passive data connection and sends the lines in turn: each but the
  // last must be answered with 2xx or 3xx, the last with 1xx (or at once 2xx).
  bool OpenTransfer(const std::vector<std::string>& lines);
  // Up to size bytes, fewer only at the end of the data; -1 on failure.
  int64_t Read(void* buf, size_t size);
  bool Write(const void* data, size_t size);
  // Closes the data connection and takes the server's final answer. After an
  // incomplete transfer (ours to abandon) only a missing answer is a failure.
  bool CloseTransfer(bool complete);
  // A whole listing through the command, bounded in size.
  bool ReadListing(const std::string& line, std::string* data);

  const Reply& reply() const { return m_reply; }
  uint32_t errorCode() const { return m_errorCode; }
  const std::wstring& errorText() const { return m_errorText; }
  void SetError(uint32_t code, const std::wstring& text = std::wstring());

 private:
  bool Send(const std::string& line);
  bool ReadReply(uint32_t timeoutMs);
  bool OpenData();
  void CloseData();
  // After a failure the connection cannot recover from.
  void Break();
  void SystemError(uint32_t fallback);
  void ServerError();

  Options m_options;
  platform::SocketHandle m_control = nullptr;
  platform::SocketHandle m_data = nullptr;
  bool m_finalReplyRead = false;  // the transfer was answered at once with 2xx
  std::string m_peer;
  std::string m_in;  // received, not yet parsed
  size_t m_inPos = 0;
  char m_type = 0;  // unknown until we set it
  Reply m_reply;
  uint32_t m_errorCode = 0;
  std::wstring m_errorText;
};

}  // namespace ftp
}  // namespace commkit
}  // namespace tessel

#endif
