// Internal to send: the few socket operations the sender needs beyond what
// DCMTK does itself, behind one portable interface (socket_posix.cpp,
// socket_windows.cpp). All waits are bounded; nothing here blocks for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace vestrano::send::net {

// The native socket handle (int on POSIX, SOCKET on Windows), as DCMTK holds it.
using Socket = std::intptr_t;
inline constexpr Socket kInvalid = -1;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Milliseconds left until d, at least 0.
int Remaining(Deadline d);

// The receiver's address: host and port joined by a colon, an IPv6 host in
// square brackets ("[::1]:11112").
struct Address {
  std::string host;  // without brackets
  std::string port;  // decimal, 1 to 65535
  std::string Text() const;  // host and port joined again, brackets where needed
};

// Splits "host:port". Cause texts: "falta el puerto en la dirección", "falta
// ']' en la dirección", "demasiados ':' en la dirección", "dirección mal
// formada", "puerto inválido (de 1 a 65535)".
base::Expected<Address> ParseAddress(const std::string& server);

// The part of remaining_ms that one connection attempt may take when left
// addresses (this one included) are still to be tried: an equal share, all
// that remains for the last one.
int Share(int remaining_ms, int left);

// Opens a TCP connection to the address before the deadline, trying every
// address the name resolves to, each within its share of the time left; a
// refused or timed-out address moves on to the next at once. The socket is
// non-blocking, with Nagle's algorithm off. Errors: "connect HOST:PORT: cause"
// with the last address's cause.
base::Expected<Socket> Connect(const Address& to, Deadline d);

// Prepares a socket: non-blocking, TCP_NODELAY.
void Prepare(Socket s);

// A socket listening on 127.0.0.1, on a port the system picks (*port). DCMTK
// always opens a TCP connection of its own (IPv4 only); it is pointed here and
// then handed the connection we opened. Nothing is ever accepted from it.
base::Expected<Socket> ListenLoopback(int* port);

enum class Wait { kReady, kTimeout, kError };
Wait WaitReadable(Socket s, int ms);
Wait WaitWritable(Socket s, int ms);

// recv/send without blocking and without raising signals. Return the byte
// count, 0 for end of stream (Recv), or -1; WouldBlock() tells whether that -1
// only means "try again later".
long Recv(Socket s, void* buf, std::size_t n);
long Send(Socket s, const void* buf, std::size_t n);
bool WouldBlock();
int LastErrorCode();          // the last socket error (errno, WSAGetLastError)
std::string LastErrorText();  // the platform's text for it

void Close(Socket s);

}  // namespace vestrano::send::net
