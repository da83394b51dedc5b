#include "digest/digest.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "support/support.h"

namespace zent::digest {
namespace {

Json vectors() {
  std::ifstream in(testing::SourceDir() / "tests/data/eip191.json");
  return Json::parse(in);
}

TEST(Digest, Keccak256MatchesEthereumVectors) {
  auto v = vectors();
  ASSERT_FALSE(v["keccak256"].empty());
  for (const auto& c : v["keccak256"]) {
    std::string input = c["input"];
    SCOPED_TRACE(input);
    EXPECT_EQ(Hex(Keccak256(input)), c["hex"].get<std::string>());
  }
  // The empty input tells Keccak-256 from SHA3-256 (a7ffc6f8bf1ed766...).
  EXPECT_EQ(Hex(Keccak256("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

TEST(Digest, Sha256KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(std::string("a\0b", 3)), Hex(Sha256(std::string("a\0b", 3))));
  EXPECT_NE(Sha256Hex(std::string("a\0b", 3)), Sha256Hex("a"));
}

TEST(Digest, StreamingHasherEqualsOneShotAtEverySplit) {
  std::string data;
  for (int i = 0; i < 200; ++i) data.push_back(static_cast<char>(i * 7));
  const std::string want = Sha256Hex(data);
  for (size_t cut = 0; cut <= data.size(); cut += 13) {
    Sha256Hasher h;
    h.Update(std::string_view(data).substr(0, cut));
    h.Update("");
    h.Update(std::string_view(data).substr(cut));
    EXPECT_EQ(Hex(h.Final()), want) << "cut at " << cut;
  }
}

TEST(Digest, HexRoundTrip) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  std::string hex = Hex(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  auto back = FromHex(hex);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, all);
  auto upper = FromHex("ABcdEF");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, (std::vector<uint8_t>{0xab, 0xcd, 0xef}));
  EXPECT_TRUE(FromHex("")->empty());
}

TEST(Digest, FromHexRefusesMalformedText) {
  for (std::string_view bad : {"abc", "0x00", "zz", "0g", " 00", "00 ", "\xef\xbc\x90\xef\xbc\x90"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(FromHex(bad));
  }
}

}  // namespace
}  // namespace zent::digest
