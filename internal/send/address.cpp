// The receiver's address, split once for every use, and the sharing of the
// connection time among the addresses a host resolves to.
#include <algorithm>

#include "internal/send/socket.h"

namespace vestrano::send::net {

std::string Address::Text() const {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

base::Expected<Address> ParseAddress(const std::string& server) {
  std::string h, p;
  if (!server.empty() && server[0] == '[') {
    size_t end = server.find(']');
    if (end == std::string::npos) return base::Fail(base::Error("falta ']' en la dirección"));
    h = server.substr(1, end - 1);
    if (end + 1 >= server.size() || server[end + 1] != ':') {
      return base::Fail(base::Error("falta el puerto en la dirección"));
    }
    p = server.substr(end + 2);
  } else {
    size_t colon = server.rfind(':');
    if (colon == std::string::npos) return base::Fail(base::Error("falta el puerto en la dirección"));
    h = server.substr(0, colon);
    if (h.find(':') != std::string::npos) return base::Fail(base::Error("demasiados ':' en la dirección"));
    p = server.substr(colon + 1);
  }
  if (p.empty()) return base::Fail(base::Error("falta el puerto en la dirección"));
  if (p.find_first_of("[]:") != std::string::npos || h.find_first_of("[]") != std::string::npos) {
    return base::Fail(base::Error("dirección mal formada"));
  }
  // A decimal number and nothing else: the resolver would take a service name
  // or wrap a large number around the 16 bits of a port.
  long number = 0;
  for (char c : p) {
    if (c < '0' || c > '9' || number > 65535) return base::Fail(base::Error("puerto inválido (de 1 a 65535)"));
    number = number * 10 + (c - '0');
  }
  if (number < 1 || number > 65535) return base::Fail(base::Error("puerto inválido (de 1 a 65535)"));
  return Address{h, std::to_string(number)};
}

int Share(int remaining_ms, int left) {
  if (remaining_ms <= 0) return 0;
  return left > 1 ? remaining_ms / left : remaining_ms;
}

}  // namespace vestrano::send::net
