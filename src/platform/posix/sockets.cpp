// TCP sockets on POSIX: blocking sockets whose waits are bounded by
// SO_RCVTIMEO/SO_SNDTIMEO, set again only when a caller's time changes.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "platform/platform.h"

namespace tessel {
namespace platform {

namespace {

// recvTimeout and sendTimeout cache the millisecond values last applied with setsockopt. 0 means
// nothing is applied yet, a value SetTimeout never stores, so the first send or receive always
// sets the option.
struct Socket {
  int fd;
  uint32_t recvTimeout;
  uint32_t sendTimeout;
};

bool SetTimeout(int fd, int option, uint32_t* current, uint32_t ms) {
  // Both options treat a zero timeval as no limit, so a request for 0 ms becomes the smallest
  // bound, 1 ms.
  if (ms == 0) ms = 1;  // 0 would mean "wait for ever"
  if (*current == ms) return true;
  struct timeval tv;
  // Example: 1500 ms becomes 1 s plus 500000 microseconds.
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  // The cache is updated only once setsockopt succeeds, so a failed setting is tried again on the
  // next call.
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return false;
  *current = ms;
  return true;
}

// The port is passed as a decimal string with AI_NUMERICSERV, so no service lookup happens.
// getaddrinfo error codes are not errno values, so everything but EAI_SYSTEM is reported as
// EHOSTUNREACH.
bool Lookup(const std::string& host, uint16_t port, int flags, struct addrinfo** out) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, out);
  if (rc != 0) {
    errno = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
    return false;
  }
  return true;
}

// Connects one address within the time; the socket is blocking again after.
int ConnectOne(const struct addrinfo* ai, uint32_t timeoutMs) {
  // The socket is non-blocking only while connecting, so the wait can be bounded by poll instead
  // of the system connect timeout.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return -1;
  int fl = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno == EINPROGRESS) {
    // The deadline is fixed once on the monotonic clock and the time left is recomputed on each
    // pass, so an EINTR retry does not lengthen the total wait.
    uint64_t deadline = TickCountMs() + timeoutMs;
    struct pollfd p;
    p.fd = fd;
    p.events = POLLOUT;
    for (;;) {
      uint64_t now = TickCountMs();
      int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
      p.revents = 0;
      // POLLOUT reports that connect has finished, whether or not it worked. SO_ERROR below tells
      // which.
      int n = ::poll(&p, 1, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        errno = n == 0 ? ETIMEDOUT : errno;
        return -1;
      }
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the outcome of the pending connect. A nonzero value becomes errno for the
    // caller.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    rc = err == 0 ? 0 : -1;
    if (err) errno = err;
  }
  if (rc != 0) {
    // close may change errno, so the cause of failure is saved around it.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  // The original flags are restored so later send and recv block, bounded only by SO_SNDTIMEO and
  // SO_RCVTIMEO.
  fcntl(fd, F_SETFL, fl);
  return fd;
}

}  // namespace

uint32_t ErrorTimedOut() { return ETIMEDOUT; }

// Every address is turned into numeric text. Repeats are dropped, keeping the first-seen order.
// Port 0 is used since only addresses are wanted.
bool ResolveHost(const std::string& host, std::vector<std::string>* addresses) {
  addresses->clear();
  struct addrinfo* list = nullptr;
  // An empty host is rejected before getaddrinfo is asked.
  if (host.empty() || !Lookup(host, 0, 0, &list)) return false;
  for (struct addrinfo* ai = list; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      std::string a(text);
      bool seen = false;
      for (const std::string& b : *addresses) seen = seen || b == a;
      if (!seen) addresses->push_back(a);
    }
  }
  freeaddrinfo(list);
  // Entries that could not be printed leave the list empty, and that is reported as EHOSTUNREACH.
  if (addresses->empty()) errno = EHOSTUNREACH;
  return !addresses->empty();
}

SocketHandle ConnectSocket(const std::string& host, uint16_t port, uint32_t timeoutMs) {
  std::vector<std::string> addresses;
  if (!ResolveHost(host, &addresses)) return nullptr;
  // One deadline covers every address, and each attempt gets only what remains. With 3000 ms, a
  // first address failing after 2000 ms leaves the second about 1000 ms.
  uint64_t deadline = TickCountMs() + timeoutMs;
  int err = ETIMEDOUT;
  for (const std::string& a : addresses) {
    uint64_t now = TickCountMs();
    if (now >= deadline) break;
    struct addrinfo* ai = nullptr;
    // This numeric lookup turns the text back into a socket address carrying the port, without
    // asking DNS again.
    if (!Lookup(a, port, AI_NUMERICHOST, &ai)) continue;
    int fd = ConnectOne(ai, static_cast<uint32_t>(deadline - now));
    // The errno of the latest attempt is the one reported if none connects. ETIMEDOUT stays if the
    // deadline passes before any attempt.
    err = errno;
    freeaddrinfo(ai);
    if (fd < 0) continue;
    int one = 1;
    // TCP_NODELAY sends small writes at once instead of holding them back to merge them. A failure
    // to set it is ignored.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Both cached timeouts start at 0, so the first send and the first receive each set their
    // option.
    Socket* s = new (std::nothrow) Socket{fd, 0, 0};
    if (!s) {
      ::close(fd);
      errno = ENOMEM;
      return nullptr;
    }
    return s;
  }
  errno = err;
  return nullptr;
}

bool SocketPeerAddress(SocketHandle h, std::string* address) {
  if (!h) {
    errno = EBADF;
    return false;
  }
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getpeername(static_cast<Socket*>(h)->fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return false;
  char text[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<struct sockaddr*>(&ss), len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
    return false;
  *address = text;
  return true;
}

bool SocketSend(SocketHandle h, const void* data, size_t size, uint32_t timeoutMs) {
  Socket* s = static_cast<Socket*>(h);
  if (!s) {
    errno = EBADF;
    return false;
  }
  if (!SetTimeout(s->fd, SO_SNDTIMEO, &s->sendTimeout, timeoutMs)) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE rather than SIGPIPE. The timeout bounds each
    // send call, not the whole buffer, and partial sends are looped over.
    ssize_t n = ::send(s->fd, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A blocking socket hitting SO_SNDTIMEO fails with EAGAIN or EWOULDBLOCK. That is reported
      // as ETIMEDOUT, the value of ErrorTimedOut.
      if (errno == EAGAIN || errno == EWOULDBLOCK) errno = ETIMEDOUT;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int64_t SocketReceive(SocketHandle h, void* buf, size_t size, uint32_t timeoutMs) {
  Socket* s = static_cast<Socket*>(h);
  if (!s) {
    errno = EBADF;
    return -1;
  }
  if (!SetTimeout(s->fd, SO_RCVTIMEO, &s->recvTimeout, timeoutMs)) return -1;
  for (;;) {
    ssize_t n = ::recv(s->fd, buf, size, 0);
    // 0 means the peer closed the connection in order. A positive n may be less than size.
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) errno = ETIMEDOUT;
    return -1;
  }
}

void CloseSocket(SocketHandle h) {
  Socket* s = static_cast<Socket*>(h);
  if (!s) return;
  ::close(s->fd);
  delete s;
}

}  // namespace platform
}  // namespace tessel
