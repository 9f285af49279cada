/*
 * Checks that NewUID gives 2000 distinct UIDs of the form "2.25." plus decimal digits, each of
 * which converts back through OpenSSL big numbers into a UUID with version 4 and variant bits 10.
 */
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/dicomimg/dicomimg.h"

namespace vestrano::dicomimg {
namespace {

// The UUID behind a "2.25." UID as 32 lower-case hexadecimal digits.
std::string UUIDHex(const std::string& decimal) {
  BIGNUM* n = nullptr;
  EXPECT_GT(BN_dec2bn(&n, decimal.c_str()), 0);
  char* hex = BN_bn2hex(n);
  std::string h(hex);
  OPENSSL_free(hex);
  BN_free(n);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // BN_bn2hex drops leading zero bytes and writes upper case, so the digits are lowered and padded
  // on the left with '0' up to 32.
  return std::string(32 - std::min<size_t>(32, h.size()), '0') + h;
}

TEST(NewUID, RandomVersion4UUIDsInDecimal) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto uid = NewUID();
    ASSERT_TRUE(uid.has_value()) << uid.error().text();
    ASSERT_TRUE(uid->starts_with("2.25.")) << *uid;
    const std::string digits = uid->substr(5);
    ASSERT_GE(digits.size(), 24u) << *uid;
    ASSERT_LE(digits.size(), 39u) << *uid;
    ASSERT_NE(digits[0], '0') << *uid;
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << *uid;
    const std::string hex = UUIDHex(digits);
    ASSERT_EQ(hex.size(), 32u) << *uid;
    // hex[12] is the version nibble, and hex[16] must be 8, 9, a or b for the 10 variant.
    EXPECT_EQ(hex[12], '4') << hex;
    EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos) << hex;
    EXPECT_TRUE(seen.insert(*uid).second) << "repeated " << *uid;
  }
}

}  // namespace
}  // namespace vestrano::dicomimg
