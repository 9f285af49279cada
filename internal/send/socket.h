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

// Opens a TCP connection to host:port before the deadline, trying every
// address the name resolves to. The socket is non-blocking, with Nagle's
// algorithm off. Errors: "connect HOST:PORT: cause".
base::Expected<Socket> Connect(const std::string& host, const std::string& port, Deadline d);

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
std::string LastErrorText();  // the platform's text for the last socket error

void Close(Socket s);

}  // namespace vestrano::send::net
