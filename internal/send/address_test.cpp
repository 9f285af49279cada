/*
 * Table tests for ParseAddress, Address::Text and Share. Each case compares either the parsed host
 * and port or the exact error text.
 */
#include <gtest/gtest.h>

#include "internal/send/socket.h"

namespace vestrano::send::net {
namespace {

TEST(ParseAddress, Table) {
  // A case either parses, with host and port to compare, or fails with exactly the text in err.
  struct Case {
    std::string server;
    std::string host, port;  // when parsed
    std::string err;         // else the cause
  } cases[] = {
      {"127.0.0.1:11112", "127.0.0.1", "11112", ""},
      {"receptor.example:1", "receptor.example", "1", ""},
      {"[::1]:65535", "::1", "65535", ""},
      {"h:0104", "h", "104", ""},
      {"127.0.0.1:103171", "", "", "puerto inválido (de 1 a 65535)"},
      {"h:65536", "", "", "puerto inválido (de 1 a 65535)"},
      {"h:99999999999999999999", "", "", "puerto inválido (de 1 a 65535)"},
      {"h:0", "", "", "puerto inválido (de 1 a 65535)"},
      {"h:dicom", "", "", "puerto inválido (de 1 a 65535)"},
      {"h:+104", "", "", "puerto inválido (de 1 a 65535)"},
      {"h: 104", "", "", "puerto inválido (de 1 a 65535)"},
      {"[::1]:1e3", "", "", "puerto inválido (de 1 a 65535)"},
      {"h", "", "", "falta el puerto en la dirección"},
      {"h:", "", "", "falta el puerto en la dirección"},
      {"[::1]", "", "", "falta el puerto en la dirección"},
      {"[::1:104", "", "", "falta ']' en la dirección"},
      {"::1:104", "", "", "demasiados ':' en la dirección"},
      {"h]:104", "", "", "dirección mal formada"},
  };
  // Ports come back rebuilt from their number, so "0104" yields "104". An overlong digit string
  // fails before it can overflow, because parsing stops as soon as the value passes 65535.
  for (const auto& c : cases) {
    auto a = ParseAddress(c.server);
    if (c.err.empty()) {
      ASSERT_TRUE(a.has_value()) << c.server << ": " << a.error().text();
      EXPECT_EQ(a->host, c.host) << c.server;
      EXPECT_EQ(a->port, c.port) << c.server;
    } else {
      ASSERT_FALSE(a.has_value()) << c.server;
      EXPECT_EQ(a.error().text(), c.err) << c.server;
    }
  }
  // Text brackets the host only when it contains ':', which undoes the split for IPv6 literals.
  EXPECT_EQ((Address{"::1", "104"}).Text(), "[::1]:104");
  EXPECT_EQ((Address{"h", "104"}).Text(), "h:104");
}

// Every address a host resolves to gets its share of what is left, so that
// one silent address cannot use up the whole connection time.
TEST(ConnectShare, Table) {
  // Share divides with integer truncation, so 1 ms over 2 gives 0. A left of 0 or 1 gets the whole
  // remainder, and a remainder at or below zero always gives 0.
  struct Case {
    int remaining_ms, left, want;
  } cases[] = {
      {30000, 1, 30000}, {30000, 2, 15000}, {30000, 3, 10000}, {29990, 1, 29990},
      {0, 2, 0},         {-5, 1, 0},        {1, 2, 0},         {30000, 0, 30000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Share(c.remaining_ms, c.left), c.want) << c.remaining_ms << " / " << c.left;
  }
}

}  // namespace
}  // namespace vestrano::send::net
