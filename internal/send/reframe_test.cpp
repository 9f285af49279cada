/*
 * Tests Reframer, which takes bytes through Put and gives them back through Ready and Get. A
 * type-4 PDU whose body is longer than the limit has its PDVs cut into several PDUs. Any other
 * PDU, or one whose lengths are inconsistent or exceed the announced size, passes byte for byte.
 * Every case runs with input pieces of 1 byte, 7 bytes and the whole, so results must not depend
 * on where Put's boundaries fall.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "internal/send/link.h"

namespace vestrano::send {
namespace {

// Most significant byte first; 300 becomes 00 00 01 2C.
std::string BE32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A 6-byte PDU header: type, a zero byte, then the body length.
std::string PDU(int type, const std::string& body) { return std::string{static_cast<char>(type), '\0'} + BE32(body.size()) + body; }

// The PDV length counts the context and control bytes too, so "abc" gives 5.
std::string PDV(int context, int control, const std::string& data) {
  return BE32(data.size() + 2) + static_cast<char>(context) + static_cast<char>(control) + data;
}

// Feeds in pieces of chunk bytes and takes the output in pieces of 5 bytes.
std::string Through(Reframer& r, const std::string& in, size_t chunk) {
  std::string out;
  // A buffer smaller than any PDU makes Get run several times per PDU, testing partial drains.
  char buf[5];
  for (size_t at = 0; at < in.size(); at += chunk) {
    r.Put(in.data() + at, std::min(chunk, in.size() - at));
    while (r.Ready()) out.append(buf, r.Get(buf, sizeof buf));
  }
  return out;
}

// The limit is on the PDU body. With limit 16, each piece's 6-byte PDV header leaves 10 data
// bytes, so 25 digits go out as 10, 10 and 5. Control 3 becomes 1 on every piece but the last, and
// a control without bit 2 stays as it is.
TEST(Reframer, CutsOnlyOversizedDataPDUs) {
  const std::string digits = "0123456789abcdefghijklmno";  // 25 bytes
  struct Case {
    const char* name;
    uint32_t limit, announced;
    std::string in, want;
  } cases[] = {
      {"fits", 64, 1024, PDU(4, PDV(1, 3, "abc")), PDU(4, PDV(1, 3, "abc"))},
      {"exactly the limit", 16, 1024, PDU(4, PDV(1, 3, "0123456789")), PDU(4, PDV(1, 3, "0123456789"))},
      {"one PDV into three", 16, 1024, PDU(4, PDV(1, 3, digits)),
       PDU(4, PDV(1, 1, digits.substr(0, 10))) + PDU(4, PDV(1, 1, digits.substr(10, 10))) +
           PDU(4, PDV(1, 3, digits.substr(20)))},
      {"a PDV without its last bit keeps none", 16, 1024, PDU(4, PDV(5, 0, digits.substr(0, 15))),
       PDU(4, PDV(5, 0, digits.substr(0, 10))) + PDU(4, PDV(5, 0, digits.substr(10, 5)))},
      {"PDVs packed, the second split", 20, 1024, PDU(4, PDV(3, 1, "abcd") + PDV(3, 0, digits.substr(0, 18))),
       PDU(4, PDV(3, 1, "abcd") + PDV(3, 0, "0123")) + PDU(4, PDV(3, 0, digits.substr(4, 14)))},
      {"empty PDV", 16, 1024, PDU(4, PDV(1, 2, "") + PDV(1, 3, "0123456789")),
       PDU(4, PDV(1, 2, "") + PDV(1, 1, "0123")) + PDU(4, PDV(1, 3, "456789"))},
      {"smallest limit", 7, 1024, PDU(4, PDV(1, 3, "abc")),
       PDU(4, PDV(1, 1, "a")) + PDU(4, PDV(1, 1, "b")) + PDU(4, PDV(1, 3, "c"))},
      {"other PDU types pass", 16, 1024, PDU(2, std::string(100, 'x')) + PDU(7, std::string(4, '\0')),
       PDU(2, std::string(100, 'x')) + PDU(7, std::string(4, '\0'))},
      {"longer than announced passes", 16, 30, PDU(4, PDV(1, 3, std::string(40, 'x'))),
       PDU(4, PDV(1, 3, std::string(40, 'x')))},
      {"PDV longer than its PDU passes", 16, 1024, PDU(4, BE32(100) + "\x01\x03" + digits),
       PDU(4, BE32(100) + "\x01\x03" + digits)},
      {"PDV shorter than its header passes", 16, 1024, PDU(4, BE32(1) + "\x01" + digits),
       PDU(4, BE32(1) + "\x01" + digits)},
      {"a stream of several", 16, 1024,
       PDU(4, PDV(1, 3, "ab")) + PDU(4, PDV(1, 3, digits.substr(0, 15))) + PDU(6, std::string(4, '\0')),
       PDU(4, PDV(1, 3, "ab")) + PDU(4, PDV(1, 1, digits.substr(0, 10))) + PDU(4, PDV(1, 3, digits.substr(10, 5))) +
           PDU(6, std::string(4, '\0'))},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{7}, c.in.size()}) {
      Reframer r(c.limit, c.announced);
      EXPECT_EQ(Through(r, c.in, chunk), c.want) << c.name << ", pieces of " << chunk;
    }
  }
}

TEST(Reframer, FlushGivesHeldBytesUnchanged) {
  const std::string cases[] = {
      std::string("\x04\0\0", 3),                             // part of a header
      PDU(4, PDV(1, 3, std::string(40, 'x'))).substr(0, 30),  // part of an oversized P-DATA-TF
  };
  for (const auto& in : cases) {
    Reframer r(16, 1024);
    // Nothing comes out yet: an incomplete header, or an oversized PDU not yet whole, is held.
    EXPECT_EQ(Through(r, in, 1), "");
    r.Flush();
    // Room for 8 bytes more than were held shows that Get gives no more than it held.
    std::string out(in.size() + 8, '?');
    out.resize(r.Get(out.data(), out.size()));
    EXPECT_EQ(out, in);
    EXPECT_FALSE(r.Ready());
  }
}

}  // namespace
}  // namespace vestrano::send
