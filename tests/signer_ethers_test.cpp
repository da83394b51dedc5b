// Our keys and signatures judged by ethers, an independent implementation:
// it must recover our address from our signatures, make the very same
// signatures (RFC 6979 is deterministic), and we must recover its.
#include <gtest/gtest.h>

#include <random>

#include "base/json.h"
#include "digest/digest.h"
#include "signer/signer.h"
#include "support/peers.h"
#include "support/support.h"

namespace zent::signer {
namespace {

namespace fs = std::filesystem;

Json askEthers(const Json& requests) { return testing::AskPeer("ethers-sign.mjs", requests); }

std::string hexOf(std::string_view s) { return digest::Hex(digest::Bytes(s)); }

struct Message {
  std::string text;
  bool raw;  // not UTF-8: sent to ethers as bytes
};

const Message kMessages[] = {
    {"", false},
    {"ZENT-GPU-HB:rig-7:1765843230", false},
    {"多語言工作站 / multilingual ✓", false},
    {"emoji 🚀 and combining e\u0301 and full-width \uff21", false},
    {std::string("line\nbreaks\r\nand a NUL \0 byte", 30), false},
    {std::string(1500, 'x') + "末", false},
    {"\xff\xfe not UTF-8 \xc3", true},
};

Json messageFields(const Message& m) {
  return m.raw ? Json{{"message_hex", hexOf(m.text)}} : Json{{"message", m.text}};
}

std::vector<Signer> freshSigners(const fs::path& dir) {
  std::vector<Signer> out;
  // Through the key file, as the worker gets them...
  for (int i = 0; i < 3; ++i) {
    auto path = dir / ("k" + std::to_string(i));
    EXPECT_FALSE(SaveNew(path));
    auto s = Load(path);
    EXPECT_TRUE(s) << s.error().Message();
    if (s) out.push_back(*s);
  }
  // ...and straight from random scalars.
  std::random_device rd;
  while (out.size() < 8) {
    PrivateKeyBytes k;
    for (auto& b : k) b = static_cast<uint8_t>(rd());
    if (auto s = FromPrivateKey(k)) out.push_back(*s);
  }
  // The largest key there is: n - 1.
  auto top = digest::FromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140");
  PrivateKeyBytes k;
  std::copy(top->begin(), top->end(), k.begin());
  out.push_back(*FromPrivateKey(k));
  return out;
}

TEST(SignerEthers, AgreesWithEthers) {
  testing::TempDir dir;
  std::vector<Signer> signers = freshSigners(dir.path());

  Json requests = Json::array();
  struct Expect {
    const Signer* signer;
    const Message* msg;
    std::string ours;  // empty for the "address" requests
  };
  std::vector<Expect> expects;
  for (const Signer& s : signers) {
    std::string key = digest::Hex(s.PrivateKey());
    requests.push_back({{"op", "address"}, {"private_key", key}});
    expects.push_back({&s, nullptr, ""});
    for (const Message& m : kMessages) {
      auto sig = s.SignText(m.text);
      ASSERT_TRUE(sig) << sig.error().Message();
      Json recover = messageFields(m);
      recover["op"] = "recover";
      recover["signature"] = *sig;
      requests.push_back(recover);
      expects.push_back({&s, &m, *sig});
      Json sign = messageFields(m);
      sign["op"] = "sign";
      sign["private_key"] = key;
      requests.push_back(sign);
      expects.push_back({&s, &m, *sig});
    }
  }
  Json answers = askEthers(requests);
  ASSERT_FALSE(answers.is_null());

  for (size_t i = 0; i < requests.size(); ++i) {
    const Expect& e = expects[i];
    const Json& a = answers[i];
    SCOPED_TRACE("key " + digest::Hex(e.signer->PrivateKey()) + ", request " + requests[i].dump());
    ASSERT_FALSE(a.contains("error")) << a["error"];
    const std::string op = requests[i]["op"];
    if (op == "address" || op == "recover") {
      EXPECT_EQ(a["address"].get<std::string>(), e.signer->AddressHex());
      continue;
    }
    // ethers' own signature: the same bytes but v 27/28, and ours recovers it.
    std::string theirs = a["signature"];
    ASSERT_EQ(theirs.size(), 132u);
    EXPECT_EQ(theirs.substr(0, 130), e.ours.substr(0, 130));
    EXPECT_EQ(theirs.substr(130), e.ours.ends_with("00") ? "1b" : "1c");
    auto back = RecoverText(e.msg->text, theirs);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, e.signer->Address());
  }
}

TEST(SignerEthers, ChecksumOfRandomAddresses) {
  std::random_device rd;
  std::vector<AddressBytes> addrs(40);
  for (auto& a : addrs) {
    for (auto& b : a) b = static_cast<uint8_t>(rd());
  }
  Json requests = Json::array();
  for (const auto& a : addrs) requests.push_back({{"op", "checksum"}, {"address", "0x" + digest::Hex(a)}});
  Json answers = askEthers(requests);
  ASSERT_FALSE(answers.is_null());
  for (size_t i = 0; i < addrs.size(); ++i) {
    EXPECT_EQ(ChecksumHex(addrs[i]), answers[i].value("address", answers[i].dump()));
  }
}

}  // namespace
}  // namespace zent::signer
