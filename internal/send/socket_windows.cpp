#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>
#include <string>

#include "internal/send/socket.h"

namespace vestrano::send::net {

namespace {

void Startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string ErrorText(int code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf != nullptr) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
      out.pop_back();
    }
  }
  if (buf != nullptr) LocalFree(buf);
  if (out.empty()) out = "error de red " + std::to_string(code);
  return out;
}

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

void Prepare(Socket s) {
  Startup();
  SOCKET sock = static_cast<SOCKET>(s);
  BOOL one = TRUE;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  u_long nonblocking = 1;
  ioctlsocket(sock, FIONBIO, &nonblocking);
}

base::Expected<Socket> Connect(const std::string& host, const std::string& port, Deadline d) {
  Startup();
  std::string where = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return base::Fail(base::Errorf("connect %s: %s", where, ErrorText(rc)));
  std::string cause = "no address";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    SOCKET sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (sock == INVALID_SOCKET) {
      cause = ErrorText(WSAGetLastError());
      continue;
    }
    Prepare(static_cast<Socket>(sock));
    int r = connect(sock, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    int err = r == 0 ? 0 : WSAGetLastError();
    if (r != 0 && err == WSAEWOULDBLOCK) {
      Wait w = PollFor(static_cast<Socket>(sock), POLLOUT, Remaining(d));
      if (w == Wait::kTimeout) {
        closesocket(sock);
        cause = "tiempo de espera agotado";
        break;
      }
      int soerr = 0;
      int len = sizeof soerr;
      getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
      err = soerr;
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
    std::string cause = ErrorText(WSAGetLastError());
    closesocket(sock);
    return base::Fail(base::Errorf("escucha local: %s", cause));
  }
  *port = ntohs(a.sin_port);
  return static_cast<Socket>(sock);
}

Wait WaitReadable(Socket s, int ms) { return PollFor(s, POLLRDNORM, ms); }
Wait WaitWritable(Socket s, int ms) { return PollFor(s, POLLWRNORM, ms); }

long Recv(Socket s, void* buf, std::size_t n) {
  int len = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
  return ::recv(static_cast<SOCKET>(s), static_cast<char*>(buf), len, 0);
}

long Send(Socket s, const void* buf, std::size_t n) {
  int len = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
  return ::send(static_cast<SOCKET>(s), static_cast<const char*>(buf), len, 0);
}

bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

std::string LastErrorText() { return ErrorText(WSAGetLastError()); }

void Close(Socket s) {
  if (s != kInvalid) closesocket(static_cast<SOCKET>(s));
}

}  // namespace vestrano::send::net
