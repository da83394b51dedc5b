#include "textnorm/textnorm.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace zent::textnorm {
namespace {

const std::string kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kBOM = "\xEF\xBB\xBF";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The same text with every ASCII letter and digit replaced by its
// full-width form (U+FF10.., U+FF21.., U+FF41..), as Chinese input methods
// type them.
std::string fullWidth(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      AppendRune(out, 0xFF00 + (c - 0x20));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

TEST(TextnormKeyHex, AcceptsTheSameKeyHoweverItWasPasted) {
  const struct {
    const char* name;
    std::string in;
  } cases[] = {
      {"plain", kKey},
      {"line feed", kKey + "\n"},
      {"CRLF, BOM, 0X and upper case", kBOM + "0X" + upper(kKey) + "\r\n"},
      {"0x prefix", "0x" + kKey},
      {"blanks around", " \t 0x" + kKey + " \n\n"},
      {"split over lines", kKey.substr(0, 20) + "\r\n" + kKey.substr(20, 30) + "\n" + kKey.substr(50)},
      {"full-width digits and letters", fullWidth(kKey)},
      {"full-width prefix", fullWidth("0x" + kKey)},
      {"ideographic and no-break spaces inside", kKey.substr(0, 32) + "\u3000\u00a0" + kKey.substr(32)},
      {"zero-width no-break space inside", kKey.substr(0, 10) + "\uFEFF" + kKey.substr(10)},
      {"all white-space kinds inside",
       kKey.substr(0, 8) + "\v\f\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f" + kKey.substr(8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = KeyHex(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, kKey);
  }
}

TEST(TextnormKeyHex, RefusesAnythingButSixtyFourHexDigits) {
  const struct {
    const char* name;
    std::string in;
  } cases[] = {
      {"empty", ""},
      {"prefix only", "0x"},
      {"63 digits", kKey.substr(1)},
      {"65 digits", kKey + "0"},
      {"letter g", "g" + kKey.substr(1)},
      {"two 0x prefixes", "0x0x" + kKey},
      {"zero-width space (not white space)", kKey.substr(0, 32) + "\u200b" + kKey.substr(32)},
      {"other script's digit", "\u0663" + kKey.substr(1)},
      {"invalid UTF-8 byte", "\xff" + kKey.substr(1)},
      {"NUL byte", std::string(1, '\0') + kKey.substr(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = KeyHex(c.in);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().Message(), "private key must be 32 bytes of hex");
  }
}

TEST(TextnormAddress, ChecksumsTolerantInput) {
  const std::string want = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  const std::string lower = "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
  for (const std::string& in : {"0x" + lower, lower, "0X" + upper(lower), want,
                                std::string("0x5aae b605 3f3e 94c9\tb9a0 9f33 6694 35e7 ef1b eaed"),
                                " " + kBOM + fullWidth("0x" + lower) + "\r\n"}) {
    SCOPED_TRACE(in);
    auto got = Address(in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
}

TEST(TextnormAddress, RefusesBadAddresses) {
  const std::string zeros(40, '0');
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {zeros, "address is zero"},
      {"0x" + zeros, "address is zero"},
      {"0X" + zeros, "address is zero"},
      {std::string(39, 'a'), "address is not hex"},
      {std::string(41, 'a'), "address is not hex"},
      {"0x" + std::string(39, '1') + "g", "address is not hex"},
      {"0x0x" + std::string(38, '1'), "address is not hex"},
      {"", "address is not hex"},
      {"0x", "address is not hex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Address(c.in);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(TextnormNFKC, NormalisesDropsOneBOMAndTrims) {
  const struct {
    std::string in, want;
  } cases[] = {
      {kBOM + "  abc \r\n", "abc"},
      {kBOM + kBOM + "abc", kBOM + "abc"},  // only one mark is dropped
      {"\u3000\uff21\uff22\uff23\uff11\u3000", "ABC1"},
      {"\ufb01le", "file"},
      {"e\u0301", "\u00e9"},                  // composed
      {"a\xff\xef\xbc\xa2", "a\xff" "B"},    // stray bytes kept, the rest normalised
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(NFKC(c.in), c.want);
  }
}

TEST(TextnormDetail, StripSpaceAndIsHex) {
  EXPECT_EQ(detail::stripSpace(" a\tb\u00a0c\u3000d\uFEFFe\u200bf\n"), "abcde\u200bf");
  EXPECT_EQ(detail::stripSpace("\xff x"), "\xffx");
  EXPECT_TRUE(detail::isHex("0123456789abcdefABCDEF"));
  EXPECT_FALSE(detail::isHex("0x12"));
  EXPECT_FALSE(detail::isHex("12 "));
}

}  // namespace
}  // namespace zent::textnorm
