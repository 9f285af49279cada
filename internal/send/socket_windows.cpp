/*
 * Windows side of the same helpers over Winsock. Winsock is started once, on the first Prepare,
 * Connect or ListenLoopback. Connect tries each resolved address with a non-blocking connect that
 * select waits on. The readiness waits use WSAPoll, and Send and Recv cap the length to what an
 * int can carry. Errors come from WSAGetLastError and become text through sys::SystemErrorText, so
 * LastErrorCode, LastErrorText and WouldBlock must be read right after the failed call.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "internal/send/socket.h"
#include "internal/sys/sys.h"

namespace vestrano::send::net {

namespace {

// Requests Winsock 2.2; the result of WSAStartup is ignored.
void Startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string ErrorText(int code) { return sys::SystemErrorText(static_cast<uint32_t>(code)); }

// Waits for a non-blocking connect to end. WSAPoll does not report a refused
// connection before Windows 10 version 2004 (it waits out the whole time), so
// this waits with select() on the write set (connected) and the except set
// (failed). Returns the connection's error, 0 when connected, or -1 when ms
// passed first.
int AwaitConnect(SOCKET sock, int ms) {
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(sock, &writable);
  FD_SET(sock, &failed);
  // Splits ms into seconds and microseconds: 2500 gives {2, 500000}. Winsock ignores select's
  // first argument, hence 0.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  int r = select(0, nullptr, &writable, &failed, &tv);
  // -1 is no Winsock error code, so Connect can tell a timeout from a real failure.
  if (r == 0) return -1;
  if (r == SOCKET_ERROR) return WSAGetLastError();
  int soerr = 0;
  int len = sizeof soerr;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0) return WSAGetLastError();
  // A socket in the except set is reported as refused even when SO_ERROR reads 0, so a failure is
  // never taken for a connection.
  if (soerr == 0 && FD_ISSET(sock, &failed)) return WSAECONNREFUSED;
  return soerr;
}

// Unlike the POSIX version there is no retry loop; any negative result is kError.
Wait PollFor(Socket s, short events, int ms) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(s);
  p.events = events;
  int r = WSAPoll(&p, 1, ms);
  if (r > 0) return Wait::kReady;
  if (r == 0) return Wait::kTimeout;
  return Wait::kError;
}

}  // namespace

int Remaining(Deadline d) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Calls Startup so the socket calls below work even when this runs before any Connect; errors from
// setsockopt and ioctlsocket are ignored.
void Prepare(Socket s) {
  Startup();
  SOCKET sock = static_cast<SOCKET>(s);
  BOOL one = TRUE;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  u_long nonblocking = 1;
  // FIONBIO with 1 makes the socket non-blocking.
  ioctlsocket(sock, FIONBIO, &nonblocking);
}

base::Expected<Socket> Connect(const Address& to, Deadline d) {
  Startup();
  const std::string where = to.Text();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(to.host.c_str(), to.port.c_str(), &hints, &list);
  // getaddrinfo's non-zero result is formatted through the system message table.
  if (rc != 0) return base::Fail(base::Errorf("connect %s: %s", where, ErrorText(rc)));
  int left = 0;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) ++left;
  std::string cause = "no address";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next, --left) {
    SOCKET sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (sock == INVALID_SOCKET) {
      cause = ErrorText(WSAGetLastError());
      continue;
    }
    Prepare(static_cast<Socket>(sock));
    int r = connect(sock, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    // The error code is read at once, before any other Winsock call can replace it.
    int err = r == 0 ? 0 : WSAGetLastError();
    // WSAEWOULDBLOCK is how Winsock reports a non-blocking connect still in progress.
    if (r != 0 && err == WSAEWOULDBLOCK) {
      // left includes this address, as in the POSIX version.
      err = AwaitConnect(sock, Share(Remaining(d), left));
      // Only -1 means the wait ran out; other non-zero codes become the cause below.
      if (err == -1) {
        closesocket(sock);
        cause = "tiempo de espera agotado";
        continue;
      }
    }
    if (err == 0) {
      freeaddrinfo(list);
      return static_cast<Socket>(sock);
    }
    cause = ErrorText(err);
    closesocket(sock);
  }
  freeaddrinfo(list);
  return base::Fail(base::Errorf("connect %s: %s", where, cause));
}

base::Expected<Socket> ListenLoopback(int* port) {
  Startup();
  SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock == INVALID_SOCKET) return base::Fail(base::Errorf("escucha local: %s", ErrorText(WSAGetLastError())));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(sock, 4) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The text is taken before closesocket can replace the last error.
    std::string cause = ErrorText(WSAGetLastError());
    closesocket(sock);
    return base::Fail(base::Errorf("escucha local: %s", cause));
  }
  *port = ntohs(a.sin_port);
  return static_cast<Socket>(sock);
}

// WSAPoll's normal-data read and write flags.
Wait WaitReadable(Socket s, int ms) { return PollFor(s, POLLRDNORM, ms); }
Wait WaitWritable(Socket s, int ms) { return PollFor(s, POLLWRNORM, ms); }

long Recv(Socket s, void* buf, std::size_t n) {
  // recv and send take an int length, so requests above 0x40000000 bytes are capped and the caller
  // gets a short count to continue from; there is no retry loop.
  int len = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
  return ::recv(static_cast<SOCKET>(s), static_cast<char*>(buf), len, 0);
}

long Send(Socket s, const void* buf, std::size_t n) {
  int len = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
  return ::send(static_cast<SOCKET>(s), static_cast<const char*>(buf), len, 0);
}

bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

int LastErrorCode() { return WSAGetLastError(); }

std::string LastErrorText() { return ErrorText(WSAGetLastError()); }

void Close(Socket s) {
  if (s != kInvalid) closesocket(static_cast<SOCKET>(s));
}

}  // namespace vestrano::send::net
