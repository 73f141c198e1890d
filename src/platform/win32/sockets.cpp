// TCP sockets on Windows through Winsock 2: blocking sockets whose waits are
// bounded by SO_RCVTIMEO/SO_SNDTIMEO, set again only when a caller's time
// changes. Winsock is started once, on first use, and left to process end.
#include "platform/platform.h"
#include "platform/win32/win32_util.h"

// After <windows.h>, which win32_util.h includes without the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <new>

namespace tessel {
namespace platform {

namespace {

// Holds one connection, handed to callers as SocketHandle. The two timeouts cache the last value
// set on the socket. They start at 0, which SetTimeout never stores, so the first call in each
// direction always sets its option.
struct Socket {
  SOCKET s;
  uint32_t recvTimeout;
  uint32_t sendTimeout;
};

// WSAStartup runs once, through the thread-safe initialisation of a function-local static, and is
// never undone. If it failed, every later call fails as well and sets WSASYSNOTREADY.
bool Started() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) ::SetLastError(WSASYSNOTREADY);
  return started;
}

// Copies the Winsock error into the thread's last error, so callers read every failure through
// LastError.
bool Fail() {
  ::SetLastError(static_cast<DWORD>(::WSAGetLastError()));
  return false;
}

bool SetTimeout(SOCKET s, int option, uint32_t* current, uint32_t ms) {
  if (ms == 0) ms = 1;  // 0 would mean "wait for ever"
  // The option is changed only when the time differs from the cached one. Repeated sends or
  // receives with the same time make no extra call.
  if (*current == ms) return true;
  DWORD v = ms;
  if (::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&v), sizeof v) != 0) return Fail();
  *current = ms;
  return true;
}

bool Lookup(const std::string& host, uint16_t port, int flags, struct addrinfo** out) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  std::string service = std::to_string(port);
  // The port travels as a decimal service string. On failure, getaddrinfo's own code becomes the
  // last error.
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, out);
  if (rc != 0) {
    ::SetLastError(static_cast<DWORD>(rc));
    return false;
  }
  return true;
}

// Connects one address within the time; the socket is blocking again after.
SOCKET ConnectOne(const struct addrinfo* ai, uint32_t timeoutMs) {
  SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (s == INVALID_SOCKET) {
    Fail();
    return s;
  }
  // The socket is non-blocking only during the connect, so the wait can be bounded by select.
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  int rc = ::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
  int err = 0;
  if (rc != 0) {
    err = ::WSAGetLastError();
    // The connect is in progress. select watches the write set for success and the except set,
    // where Winsock reports a failed connect. For example, 2500 ms becomes tv_sec 2 and tv_usec
    // 500000.
    if (err == WSAEWOULDBLOCK) {
      fd_set w, e;
      FD_ZERO(&w);
      FD_ZERO(&e);
      FD_SET(s, &w);
      FD_SET(s, &e);
      struct timeval tv;
      tv.tv_sec = static_cast<long>(timeoutMs / 1000);
      tv.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
      int n = ::select(0, nullptr, &w, &e, &tv);
      if (n == 0) {
        err = WSAETIMEDOUT;
      } else if (n < 0) {
        err = ::WSAGetLastError();
      } else {
        int soErr = 0;
        int len = sizeof soErr;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0)
          soErr = ::WSAGetLastError();
        // SO_ERROR gives the reason. If the except set fired but it reads zero, the failure is
        // reported as refused.
        err = FD_ISSET(s, &e) && soErr == 0 ? WSAECONNREFUSED : soErr;
      }
    }
  }
  // A connect that finished at once skips the wait with err 0. On any error the socket is closed
  // and the code is left as the last error.
  if (err != 0) {
    ::closesocket(s);
    ::SetLastError(static_cast<DWORD>(err));
    return INVALID_SOCKET;
  }
  u_long off = 0;
  ::ioctlsocket(s, FIONBIO, &off);
  return s;
}

}  // namespace

// Callers compare LastError with this to tell a timeout apart from other failures.
uint32_t ErrorTimedOut() { return WSAETIMEDOUT; }

bool ResolveHost(const std::string& host, std::vector<std::string>* addresses) {
  addresses->clear();
  if (!Started()) return false;
  struct addrinfo* list = nullptr;
  // An empty name is refused before any lookup.
  if (host.empty()) {
    ::SetLastError(WSAHOST_NOT_FOUND);
    return false;
  }
  // Port 0 and no flags, so real names are resolved, not only numeric text.
  if (!Lookup(host, 0, 0, &list)) return false;
  for (struct addrinfo* ai = list; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) == 0) {
      std::string a(text);
      bool seen = false;
      // Keeps the first of any duplicate texts, in resolver order.
      for (const std::string& b : *addresses) seen = seen || b == a;
      if (!seen) addresses->push_back(a);
    }
  }
  ::freeaddrinfo(list);
  // When nothing could be printed, the result counts as host not found.
  if (addresses->empty()) ::SetLastError(WSAHOST_NOT_FOUND);
  return !addresses->empty();
}

SocketHandle ConnectSocket(const std::string& host, uint16_t port, uint32_t timeoutMs) {
  std::vector<std::string> addresses;
  if (!ResolveHost(host, &addresses)) return nullptr;
  // One deadline covers every address. With 3000 ms, if the first attempt fails after 2000 ms, the
  // next gets the remaining 1000. A timeout of 0 ends the loop before any attempt.
  uint64_t deadline = TickCountMs() + timeoutMs;
  // Reported when no attempt runs. Otherwise the error of the last attempt made is left.
  DWORD err = WSAETIMEDOUT;
  for (const std::string& a : addresses) {
    uint64_t now = TickCountMs();
    if (now >= deadline) break;
    struct addrinfo* ai = nullptr;
    // Each address text is looked up again as a numeric host, to pair it with the port.
    if (!Lookup(a, port, AI_NUMERICHOST, &ai)) continue;
    SOCKET s = ConnectOne(ai, static_cast<uint32_t>(deadline - now));
    err = ::GetLastError();
    ::freeaddrinfo(ai);
    if (s == INVALID_SOCKET) continue;
    // Nagle's delay is turned off; a failure to do so is ignored.
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    // The caller owns the handle and releases it with CloseSocket.
    Socket* h = new (std::nothrow) Socket{s, 0, 0};
    if (!h) {
      ::closesocket(s);
      ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    return h;
  }
  ::SetLastError(err);
  return nullptr;
}

bool SocketPeerAddress(SocketHandle h, std::string* address) {
  if (!h) {
    ::SetLastError(WSAENOTSOCK);
    return false;
  }
  struct sockaddr_storage ss;
  int len = sizeof ss;
  if (::getpeername(static_cast<Socket*>(h)->s, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return Fail();
  char text[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<struct sockaddr*>(&ss), len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
    return Fail();
  *address = text;
  return true;
}

bool SocketSend(SocketHandle h, const void* data, size_t size, uint32_t timeoutMs) {
  Socket* s = static_cast<Socket*>(h);
  if (!s) {
    ::SetLastError(WSAENOTSOCK);
    return false;
  }
  // The time bounds each send call, not the whole transfer.
  if (!SetTimeout(s->s, SO_SNDTIMEO, &s->sendTimeout, timeoutMs)) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // send takes an int length, so data goes out in chunks of at most 0x40000000 bytes. Partial
    // sends advance p, and the loop runs until size reaches zero.
    int chunk = size > 0x40000000u ? 0x40000000 : static_cast<int>(size);
    int n = ::send(s->s, p, chunk, 0);
    if (n == SOCKET_ERROR) return Fail();
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int64_t SocketReceive(SocketHandle h, void* buf, size_t size, uint32_t timeoutMs) {
  Socket* s = static_cast<Socket*>(h);
  if (!s) {
    ::SetLastError(WSAENOTSOCK);
    return -1;
  }
  if (!SetTimeout(s->s, SO_RCVTIMEO, &s->recvTimeout, timeoutMs)) return -1;
  int want = size > 0x40000000u ? 0x40000000 : static_cast<int>(size);
  // A single recv may return fewer bytes than asked for. It returns 0 when the peer has closed its
  // side.
  int n = ::recv(s->s, static_cast<char*>(buf), want, 0);
  if (n == SOCKET_ERROR) {
    Fail();
    return -1;
  }
  return n;
}

void CloseSocket(SocketHandle h) {
  Socket* s = static_cast<Socket*>(h);
  if (!s) return;
  ::closesocket(s->s);
  delete s;
}

}  // namespace platform
}  // namespace tessel
