// Our chain encodings judged by ethers, an implementation that shares
// nothing with ours: contract calls and RLP must match it byte for byte,
// and it must read our signed transactions field by field, recover their
// sender, and sign the very same bytes itself (RFC 6979 is deterministic).
#include <gtest/gtest.h>

#include "chain/abi.h"
#include "chain/chain.h"
#include "chain/rlp.h"
#include "chain/tx.h"
#include "digest/digest.h"
#include "support/peers.h"

namespace zent::chain {
namespace {

Json askEthers(const Json& requests) { return testing::AskPeer("ethers-chain.mjs", requests); }

signer::AddressBytes address(std::string_view hex) { return ParseAddress(hex).value(); }

TEST(ChainEthers, LedgerCallsEncodeAsEthersEncodesThem) {
  auto abi = abi::ABI::Parse(kLedgerABI).value();
  struct Call {
    std::string method;
    std::vector<abi::Value> args;
  };
  const std::string utf8 = "多語言工作站 🚀 e\u0301";
  std::vector<Call> calls = {
      {"isRegistered", {address("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed")}},
      {"isRegistered", {address("0xffffffffffffffffffffffffffffffffffffffff")}},
      {"registerAgent", {std::string("ZENT GPU Worker"), std::string("https://zent.network/gpu/worker.json")}},
      {"registerAgent", {std::string(""), std::string("")}},
      {"registerAgent", {std::string("x"), std::string(31, 'a')}},
      {"registerAgent", {std::string(32, 'b'), std::string(33, 'c')}},
      {"registerAgent", {utf8, std::string(64, 'd')}},
      {"registerAgent", {std::string("nul \0 inside", 12), std::string(1000, 'e') + utf8}},
  };
  Json requests = Json::array();
  for (const auto& c : calls) {
    Json args = Json::array();
    for (const auto& v : c.args) {
      if (const auto* a = std::get_if<signer::AddressBytes>(&v)) {
        args.push_back(FormatAddress(*a));
      } else {
        args.push_back(std::get<std::string>(v));
      }
    }
    requests.push_back({{"op", "abi"}, {"abi", kLedgerABI}, {"method", c.method}, {"args", args}});
  }
  Json answers = askEthers(requests);
  ASSERT_TRUE(answers.is_array());
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(requests[i]["args"].dump());
    ASSERT_FALSE(answers[i].contains("error")) << answers[i]["error"];
    auto ours = abi.Pack(calls[i].method, calls[i].args);
    ASSERT_TRUE(ours.has_value()) << ours.error().Message();
    EXPECT_EQ(FormatData(*ours), answers[i]["data"]);
  }
}

// An RLP item: bytes, or a list of items. Encoded by us and by ethers.
struct Item {
  bool list = false;
  std::string bytes{};
  std::vector<Item> items{};

  Bytes Encode() const {
    if (!list) return rlp::String(bytes);
    std::vector<Bytes> encoded;
    for (const auto& i : items) encoded.push_back(i.Encode());
    return rlp::List(encoded);
  }
  Json ForEthers() const {
    if (!list) return FormatData(bytes);
    Json out = Json::array();
    for (const auto& i : items) out.push_back(i.ForEthers());
    return out;
  }
};

Item bytes(std::string b) { return Item{.bytes = std::move(b)}; }
Item list(std::vector<Item> items) { return Item{.list = true, .items = std::move(items)}; }

TEST(ChainEthers, RLPMatchesEthersAtEveryLengthBoundary) {
  // Integers go in as their minimal big-endian bytes.
  auto uint = [](const char* hex) { return bytes(MinimalBytes(ParseQuantity(hex).value())); };
  const std::vector<Item> items = {
      bytes(""),
      bytes(std::string(1, '\0')),
      bytes("\x7f"),
      bytes("\x80"),
      bytes(std::string(55, 'a')),
      bytes(std::string(56, 'b')),
      bytes(std::string(255, 'c')),
      bytes(std::string(256, 'd')),
      bytes(std::string(70000, 'e')),
      uint("0x0"),
      uint("0x7f"),
      uint("0x80"),
      uint("0x100"),
      uint("0x10000000000000000"),
      uint(("0x" + std::string(64, 'f')).c_str()),
      list({}),
      list({bytes("cat"), bytes("dog")}),
      list({list({}), list({list({})}), list({list({}), list({list({})})})}),
      list({bytes(std::string(53, 'x'))}),  // a payload of 55 bytes
      list({bytes(std::string(54, 'x'))}),  // and of 56
      list({bytes(std::string(1024, 'y')), list({bytes("\x01"), uint("0x400")})}),
  };
  Json requests = Json::array();
  for (const auto& i : items) requests.push_back({{"op", "rlp"}, {"item", i.ForEthers()}});
  Json answers = askEthers(requests);
  ASSERT_TRUE(answers.is_array());
  for (size_t i = 0; i < items.size(); ++i) {
    std::string shown = requests[i]["item"].dump();
    SCOPED_TRACE(shown.substr(0, 120));
    ASSERT_FALSE(answers[i].contains("error")) << answers[i]["error"];
    EXPECT_EQ(FormatData(items[i].Encode()), answers[i]["encoded"]);
  }
}

TEST(ChainEthers, SignedTransactionsReadBackAndMatchEthersOwn) {
  signer::PrivateKeyBytes raw{};
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(0x31 + 7 * i);
  const auto key = signer::FromPrivateKey(raw).value();
  const auto ledger = address("0x5FbDB2315678afecb367f032d93F642f64180aa3");
  auto abi = abi::ABI::Parse(kLedgerABI).value();
  const abi::Value args[] = {std::string("ZENT GPU Worker"), std::string("https://zent.network/gpu/worker.json")};
  const Bytes call = abi.Pack("registerAgent", args).value();

  struct Case {
    LegacyTx tx;
    uint64_t chainID;
  };
  auto q = [](const char* hex) { return ParseQuantity(hex).value(); };
  const Case cases[] = {
      {{.nonce = 0, .gasPrice = q("0x3b9aca00"), .gas = 120000, .to = ledger, .value = 0, .data = call}, 1066},
      {{.nonce = 1, .gasPrice = 0, .gas = 21000, .to = ledger, .value = 0, .data = ""}, 1},
      {{.nonce = 127, .gasPrice = 1, .gas = 133333, .to = ledger, .value = 0, .data = call}, 31337},
      // Gas price and value above 64 bits; a chain ID whose v needs 9 bytes.
      {{.nonce = 1099511627776, .gasPrice = q("0x400000000000000000"), .gas = q("0xffffffffffffffff"), .to = ledger,
        .value = q("0x10000000000000001"), .data = std::string(600, '\xab')},
       0xffffffffffffffffULL},
      {{.nonce = 128, .gasPrice = q("0x1"), .gas = 30000, .to = ledger, .value = 0, .data = call}, 4294967295ULL},
  };
  Json requests = Json::array();
  std::vector<SignedTx> ours;
  for (const auto& c : cases) {
    auto s = SignLegacy(c.tx, c.chainID, key);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    ours.push_back(*s);
    requests.push_back({{"op", "parse_tx"}, {"raw", FormatData(s->raw)}});
    requests.push_back({{"op", "sign_tx"},
                        {"private_key", "0x" + digest::Hex(raw)},
                        {"tx",
                         {{"nonce", c.tx.nonce.str()},
                          {"gasPrice", c.tx.gasPrice.str()},
                          {"gasLimit", c.tx.gas.str()},
                          {"to", FormatAddress(c.tx.to)},
                          {"value", c.tx.value.str()},
                          {"data", FormatData(c.tx.data)},
                          {"chainId", std::to_string(c.chainID)}}}});
  }
  Json answers = askEthers(requests);
  ASSERT_TRUE(answers.is_array());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("chain " + std::to_string(c.chainID) + " nonce " + c.tx.nonce.str());
    const Json& parsed = answers[2 * i];
    ASSERT_FALSE(parsed.contains("error")) << parsed["error"];
    EXPECT_EQ(parsed["type"], 0);
    EXPECT_EQ(parsed["from"], key.AddressHex());
    EXPECT_EQ(parsed["to"], signer::ChecksumHex(c.tx.to));
    EXPECT_EQ(parsed["nonce"], c.tx.nonce.str());
    EXPECT_EQ(parsed["gasPrice"], c.tx.gasPrice.str());
    EXPECT_EQ(parsed["gasLimit"], c.tx.gas.str());
    EXPECT_EQ(parsed["value"], c.tx.value.str());
    EXPECT_EQ(parsed["data"], FormatData(c.tx.data));
    EXPECT_EQ(parsed["chainId"], std::to_string(c.chainID));
    EXPECT_EQ(parsed["hash"], ours[i].hash);
    const Json& theirs = answers[2 * i + 1];
    ASSERT_FALSE(theirs.contains("error")) << theirs["error"];
    EXPECT_EQ(theirs["raw"], FormatData(ours[i].raw));
  }
}

}  // namespace
}  // namespace zent::chain
