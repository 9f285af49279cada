/*
 * POSIX side of the socket helpers. It resolves a host and tries each address in turn against one
 * deadline, opens a loopback listener on a port the kernel picks, waits for readiness with poll,
 * and wraps send and recv so that EINTR is retried. Prepare makes a socket non-blocking and
 * no-delay, so callers pair Send and Recv with WaitReadable or WaitWritable and check WouldBlock
 * after a negative result. Error details are read from errno, so LastErrorCode, LastErrorText and
 * WouldBlock must come right after the failed call. SIGPIPE is ignored process-wide once, on the
 * first Prepare or Connect.
 */
#include <fcntl.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/send/socket.h"

namespace vestrano::send::net {

namespace {

// A peer that closes while we write must give an error, not end the process.
void IgnoreSigpipe() {
  // The once_flag makes the signal change happen a single time, even with concurrent first
  // callers.
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// ms is poll's timeout: a negative value waits without limit and 0 returns at once.
Wait PollFor(Socket s, short events, int ms) {
  pollfd p{static_cast<int>(s), events, 0};
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r > 0) return Wait::kReady;  // POLLERR/POLLHUP count as ready: the next call reports them
    if (r == 0) return Wait::kTimeout;
    if (errno != EINTR) return Wait::kError;
  }
}

}  // namespace

// Clamps to 0 once the deadline has passed, so the result is always a valid poll timeout: 1.4 s
// left gives 1400, a deadline 5 ms ago gives 0.
int Remaining(Deadline d) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Errors from setsockopt and fcntl are ignored; if F_GETFL fails the socket stays blocking.
void Prepare(Socket s) {
  IgnoreSigpipe();
  int fd = static_cast<int>(s);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Returns the first address that connects; otherwise the error names the address text and the
// cause from the last attempt.
base::Expected<Socket> Connect(const Address& to, Deadline d) {
  IgnoreSigpipe();
  const std::string where = to.Text();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(to.host.c_str(), to.port.c_str(), &hints, &list);
  if (rc != 0) {
    // With EAI_SYSTEM the resolver's cause is in errno rather than in its own code.
    return base::Fail(base::Errorf("connect %s: %s", where, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  // Counts the addresses so each wait knows how many are still to be tried.
  int left = 0;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) ++left;
  std::string cause = "no address";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next, --left) {
    // SOCK_CLOEXEC keeps the descriptor out of child processes started with exec.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      cause = std::strerror(errno);
      continue;
    }
    Prepare(fd);
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect normally reports EINPROGRESS; an immediate success leaves r at 0 and
    // any other failure falls through to the close below.
    if (r != 0 && errno == EINPROGRESS) {
      // left includes this address: with 3 addresses the first wait passes 3 and the last passes
      // 1.
      Wait w = PollFor(fd, POLLOUT, Share(Remaining(d), left));
      if (w == Wait::kTimeout) {
        ::close(fd);
        cause = "tiempo de espera agotado";
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // SO_ERROR holds the outcome of the pending connect; copying it into errno lets the failure
      // be reported like a synchronous one.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      r = err == 0 ? 0 : -1;
      errno = err;
    }
    if (r == 0) {
      freeaddrinfo(list);
      return static_cast<Socket>(fd);
    }
    cause = std::strerror(errno);
    ::close(fd);
  }
  freeaddrinfo(list);
  return base::Fail(base::Errorf("connect %s: %s", where, cause));
}

base::Expected<Socket> ListenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("escucha local: %s", std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The text is taken before close can change errno.
    std::string cause = std::strerror(errno);
    ::close(fd);
    return base::Fail(base::Errorf("escucha local: %s", cause));
  }
  *port = ntohs(a.sin_port);
  return static_cast<Socket>(fd);
}

Wait WaitReadable(Socket s, int ms) { return PollFor(s, POLLIN, ms); }
Wait WaitWritable(Socket s, int ms) { return PollFor(s, POLLOUT, ms); }

long Recv(Socket s, void* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::recv(static_cast<int>(s), buf, n, 0);
    // Returns the byte count (0 from recv means the peer closed) or -1 with errno left for
    // WouldBlock and LastErrorText.
    if (r >= 0 || errno != EINTR) return static_cast<long>(r);
  }
}

long Send(Socket s, const void* buf, std::size_t n) {
  for (;;) {
    // MSG_NOSIGNAL also keeps this call from raising SIGPIPE.
    ssize_t r = ::send(static_cast<int>(s), buf, n, MSG_NOSIGNAL);
    if (r >= 0 || errno != EINTR) return static_cast<long>(r);
  }
}

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

int LastErrorCode() { return errno; }

std::string LastErrorText() { return std::strerror(errno); }

void Close(Socket s) {
  // kInvalid is skipped, so closing an unset socket does nothing.
  if (s != kInvalid) ::close(static_cast<int>(s));
}

}  // namespace vestrano::send::net
