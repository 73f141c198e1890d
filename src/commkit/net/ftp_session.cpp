/*
 * Runs one FTP client session over a control socket and at most one passive data socket. Commands
 * go out through Send, and ReadReply parses answers from the m_in buffer, keeping the last one in
 * m_reply. Bytes the server sent past the end of a reply stay buffered for the next read. A
 * failure the connection cannot recover from calls Break, which closes both sockets; after that
 * Send reports kErrorDropped. A transfer must run OpenTransfer, then Read or Write, then
 * CloseTransfer, because Command refuses while m_data is set.
 */
#include "commkit/net/ftp_session.h"

#include <algorithm>

#include "tessel/foundation/text.h"

namespace tessel {
namespace commkit {
namespace ftp {

namespace {

// A listing larger than this is not one we want in memory.
const size_t kMaxListingBytes = 64u * 1024 * 1024;

// Compares the hundreds digit of the code with the digit character, so 227 is class '2'. A code of
// 0 (no reply yet) matches none of '1' to '5'.
bool IsClass(const Reply& r, char digit) { return r.code / 100 == digit - '0'; }

}  // namespace

// Codes this layer reports get fixed texts. Any other code is treated as a system error and its
// text comes from platform::ErrorText.
std::wstring ErrorMessage(uint32_t code) {
  switch (code) {
    case kErrorNoMoreFiles: return L"There are no more files.";
    case kErrorInvalidParameter: return L"The parameter is incorrect.";
    case kErrorTimeout: return L"The operation timed out";
    case kErrorServer: return L"An extended error was returned from the server.";
    case kErrorNameNotResolved: return L"The server name or address could not be resolved";
    case kErrorCannotConnect: return L"A connection with the server could not be established";
    case kErrorConnectionAborted: return L"The connection with the server was terminated abnormally";
    case kErrorTransferInProgress:
      return L"The requested operation cannot be made on the FTP session handle because an operation is already in "
             L"progress";
    case kErrorDropped: return L"The FTP operation was not completed because the session was aborted";
    case kErrorBadResponse: return L"The server response could not be parsed";
    default: return platform::ErrorText(code);
  }
}

// The explicit length 3 puts the NUL into the search set. Built from the literal alone, the set
// would stop at the NUL and miss it.
bool SafeArgument(const std::wstring& text) {
  return text.find_first_of(std::wstring(L"\r\n\0", 3)) == std::wstring::npos;
}

// Closes without sending QUIT; call Quit first for an orderly goodbye.
Session::~Session() {
  CloseData();
  if (m_control) platform::CloseSocket(m_control);
}

// An empty text picks the standard message for the code.
void Session::SetError(uint32_t code, const std::wstring& text) {
  m_errorCode = code;
  m_errorText = text.empty() ? ErrorMessage(code) : text;
}

// A platform timeout is reported as kErrorTimeout. When the platform reports no error (0), the
// given fallback code is used instead.
void Session::SystemError(uint32_t fallback) {
  uint32_t code = platform::LastError();
  if (code == platform::ErrorTimedOut()) code = kErrorTimeout;
  SetError(code ? code : fallback);
}

// The server's own reply, decoded from UTF-8, becomes the error text.
void Session::ServerError() { SetError(kErrorServer, FromUtf8(m_reply.text)); }

void Session::Break() {
  CloseData();
  if (m_control) platform::CloseSocket(m_control);
  m_control = nullptr;
}

// Clearing m_finalReplyRead makes the next transfer start as unanswered.
void Session::CloseData() {
  if (m_data) platform::CloseSocket(m_data);
  m_data = nullptr;
  m_finalReplyRead = false;
}

// A failed send breaks the connection, because a partly sent line would leave the control stream
// out of step with the server.
bool Session::Send(const std::string& line) {
  if (!m_control) {
    SetError(kErrorDropped);
    return false;
  }
  std::string wire = line + "\r\n";
  if (!platform::SocketSend(m_control, wire.data(), wire.size(), m_options.timeoutMs)) {
    SystemError(kErrorConnectionAborted);
    Break();
    return false;
  }
  return true;
}

// A fresh parser is used for each reply. The deadline covers the whole reply, not each receive:
// with timeoutMs 60000 and 59000 ms already spent, the next receive waits at most 1000 ms.
bool Session::ReadReply(uint32_t timeoutMs) {
  ReplyParser parser;
  uint64_t deadline = platform::TickCountMs() + timeoutMs;
  for (;;) {
    // Bytes left over from an earlier receive are parsed before the socket is read again.
    if (m_inPos < m_in.size()) {
      size_t used = 0;
      ReplyParser::State st = parser.Feed(m_in.data() + m_inPos, m_in.size() - m_inPos, &used);
      m_inPos += used;
      if (st == ReplyParser::kDone) {
        m_reply = parser.reply();
        // 421: the server is closing the connection.
        if (m_reply.code == 421) Break();
        return true;
      }
      if (st == ReplyParser::kBad) {
        SetError(kErrorBadResponse);
        Break();
        return false;
      }
    }
    // Once every buffered byte is consumed, the buffer is emptied so it does not grow across
    // replies.
    if (m_inPos == m_in.size()) {
      m_in.clear();
      m_inPos = 0;
    }
    uint64_t now = platform::TickCountMs();
    if (now >= deadline) {
      SetError(kErrorTimeout);
      Break();
      return false;
    }
    char buf[4096];
    int64_t n = platform::SocketReceive(m_control, buf, sizeof buf, static_cast<uint32_t>(deadline - now));
    // A result of 0 means the peer closed the connection; a negative result carries a system
    // error.
    if (n <= 0) {
      if (n == 0)
        SetError(kErrorConnectionAborted);
      else
        SystemError(kErrorConnectionAborted);
      Break();
      return false;
    }
    m_in.append(buf, static_cast<size_t>(n));
  }
}

// The host is resolved first only so that a bad name gets its own error; the connect itself uses
// the host name. The peer address is saved because every data connection goes to it.
bool Session::Login(const std::string& host, uint16_t port, const std::string& user, const std::string& password) {
  std::vector<std::string> addresses;
  if (!platform::ResolveHost(host, &addresses)) {
    SetError(kErrorNameNotResolved);
    return false;
  }
  m_control = platform::ConnectSocket(host, port, m_options.connectTimeoutMs);
  if (!m_control) {
    SetError(platform::LastError() == platform::ErrorTimedOut() ? kErrorTimeout : kErrorCannotConnect);
    return false;
  }
  if (!platform::SocketPeerAddress(m_control, &m_peer)) {
    SystemError(kErrorCannotConnect);
    Break();
    return false;
  }
  // 120 promises the real greeting later.
  do {
    if (!ReadReply(m_options.timeoutMs)) return false;
  } while (m_reply.code == 120);
  if (!IsClass(m_reply, '2')) {
    ServerError();
    Break();
    return false;
  }
  if (!Command("USER " + user)) return false;
  // PASS is sent only when USER is answered with 331. If USER is answered with 230, the class
  // check below applies to that reply.
  if (m_reply.code == 331 && !Command("PASS " + password)) return false;
  if (!IsClass(m_reply, '2')) {
    ServerError();
    Break();
    return false;
  }
  // Names travel as UTF-8; servers that do so anyway may refuse the option.
  return Command("OPTS UTF8 ON");
}

void Session::Quit() {
  CloseData();
  // Waits at most 3 s, or less when the timeout is shorter. The answer is ignored, and the
  // connection is broken either way.
  if (m_control && Send("QUIT")) ReadReply(std::min<uint32_t>(m_options.timeoutMs, 3000));
  Break();
}

// Refused during a transfer, since the transfer's final reply may still be due on the control
// connection and would be taken as this command's answer.
bool Session::Command(const std::string& line) {
  if (m_data) {
    SetError(kErrorTransferInProgress);
    return false;
  }
  return Send(line) && ReadReply(m_options.timeoutMs);
}

// Returns false on transport failure with that error set; otherwise it fails only on a wrong reply
// class.
bool Session::Expect(const std::string& line, char digit) {
  if (!Command(line)) return false;
  if (IsClass(m_reply, digit)) return true;
  ServerError();
  return false;
}

bool Session::SetType(char type) {
  // m_type starts as 0, so the first call always sends. A refused TYPE leaves the cached value
  // unchanged.
  if (m_type == type) return true;
  if (!Expect(std::string("TYPE ") + type, '2')) return false;
  m_type = type;
  return true;
}

bool Session::OpenData() {
  uint16_t port = 0;
  if (!Command("PASV")) return false;
  // A 227 reply whose port cannot be parsed is a bad response, with no fallback. Any other reply
  // code falls back to EPSV.
  if (!(m_reply.code == 227 && ParsePasvPort(m_reply.text, &port))) {
    if (m_reply.code == 227) {
      SetError(kErrorBadResponse);
      return false;
    }
    // Servers on IPv6, or without PASV, know the extended form.
    if (!Command("EPSV")) return false;
    if (m_reply.code != 229) {
      ServerError();
      return false;
    }
    if (!ParseEpsvPort(m_reply.text, &port)) {
      SetError(kErrorBadResponse);
      return false;
    }
  }
  // The address in the reply is not trusted: data goes to the same peer.
  m_data = platform::ConnectSocket(m_peer, port, m_options.connectTimeoutMs);
  if (!m_data) {
    SetError(platform::LastError() == platform::ErrorTimedOut() ? kErrorTimeout : kErrorCannotConnect);
    return false;
  }
  return true;
}

// m_data is moved to a local so that Command does not refuse the lines while the data socket is
// open. It is restored only on success. For example, "REST 100" answered with 350 passes as a line
// before the last. m_finalReplyRead records that the last line was answered at once with 2xx, so
// CloseTransfer does not wait for another reply.
bool Session::OpenTransfer(const std::vector<std::string>& lines) {
  if (m_data) {
    SetError(kErrorTransferInProgress);
    return false;
  }
  if (lines.empty() || !OpenData()) return false;
  // Commands go out while the data connection is open.
  platform::SocketHandle data = m_data;
  m_data = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    bool last = i + 1 == lines.size();
    if (!Command(lines[i])) {
      platform::CloseSocket(data);
      return false;
    }
    bool ok = last ? (IsClass(m_reply, '1') || IsClass(m_reply, '2'))
                   : (IsClass(m_reply, '2') || IsClass(m_reply, '3'));
    if (!ok) {
      ServerError();
      platform::CloseSocket(data);
      return false;
    }
  }
  m_data = data;
  m_finalReplyRead = IsClass(m_reply, '2');
  return true;
}

// Keeps receiving until the buffer is full or the peer closes, so a short count means the end of
// the data. A receive error leaves the data socket open; the caller still needs CloseTransfer.
int64_t Session::Read(void* buf, size_t size) {
  if (!m_data) {
    SetError(kErrorDropped);
    return -1;
  }
  size_t got = 0;
  char* p = static_cast<char*>(buf);
  while (got < size) {
    int64_t n = platform::SocketReceive(m_data, p + got, size - got, m_options.timeoutMs);
    if (n < 0) {
      SystemError(kErrorConnectionAborted);
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got);
}

bool Session::Write(const void* data, size_t size) {
  if (!m_data) {
    SetError(kErrorDropped);
    return false;
  }
  // On failure the data socket stays open for CloseTransfer to release.
  if (!platform::SocketSend(m_data, data, size, m_options.timeoutMs)) {
    SystemError(kErrorConnectionAborted);
    return false;
  }
  return true;
}

// The data socket is closed before the reply is read, because closing it marks the end of the
// data. When complete is false, any reply counts as success; when true, only 2xx does.
bool Session::CloseTransfer(bool complete) {
  if (!m_data) return false;
  bool answered = m_finalReplyRead;
  CloseData();
  if (answered) return true;
  if (!ReadReply(m_options.timeoutMs)) return false;
  if (!complete || IsClass(m_reply, '2')) return true;
  ServerError();
  return false;
}

bool Session::ReadListing(const std::string& line, std::string* data) {
  data->clear();
  if (!OpenTransfer(std::vector<std::string>(1, line))) return false;
  char buf[16384];
  for (;;) {
    int64_t n = Read(buf, sizeof buf);
    if (n < 0) {
      // The error is saved and restored because CloseTransfer may overwrite it.
      uint32_t code = m_errorCode;
      std::wstring text = m_errorText;
      CloseTransfer(false);
      SetError(code, text);
      return false;
    }
    // The size is checked before appending, so the held listing never exceeds 64 MiB.
    if (data->size() + static_cast<size_t>(n) > kMaxListingBytes) {
      CloseTransfer(false);
      SetError(kErrorBadResponse);
      return false;
    }
    data->append(buf, static_cast<size_t>(n));
    // Read returns a short count only at the end of the data. A 20000-byte listing reads 16384
    // bytes and then 3616, and stops. An exact multiple of the buffer size ends on a read of 0.
    if (static_cast<size_t>(n) < sizeof buf) break;
  }
  return CloseTransfer(true);
}

}  // namespace ftp
}  // namespace commkit
}  // namespace tessel
