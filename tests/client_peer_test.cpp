// ethers, an implementation that shares nothing with ours, reads the requests
// the client really sends: it rebuilds each signed text from the request
// alone, recovers the signer and signs the same text with the same key.
#include <gtest/gtest.h>

#include "base/json.h"
#include "client/client.h"
#include "digest/digest.h"
#include "support/peers.h"
#include "support/rawserver.h"
#include "support/support.h"

namespace zent::client {
namespace {

using testing::HttpResponse;
using testing::RawConn;
using testing::RawServer;

struct Captured {
  std::string method, target, body;
};

// Runs tests/peers/recover-bodies.mjs over the requests.
Json AskEthers(const std::vector<Captured>& requests, const std::string& private_key) {
  Json input = Json::array();
  for (const auto& r : requests) {
    input.push_back({{"method", r.method}, {"target", r.target}, {"body", r.body}, {"private_key", private_key}});
  }
  return testing::AskPeer("recover-bodies.mjs", input);
}

TEST(ClientPeer, EthersRecoversTheWorkerFromEveryRequest) {
  std::mutex mu;
  std::vector<Captured> seen;
  RawServer server([&](RawConn& c) {
    std::string raw = c.ReadRequest();
    size_t head_end = raw.find("\r\n\r\n");
    Captured req;
    req.method = raw.substr(0, raw.find(' '));
    size_t t0 = req.method.size() + 1;
    req.target = raw.substr(t0, raw.find(' ', t0) - t0);
    req.body = raw.substr(head_end + 4);
    {
      std::lock_guard lock(mu);
      seen.push_back(req);
    }
    c.Write(req.method == "GET" ? HttpResponse(204, "") : HttpResponse(200, R"({"ok":true})"));
  });

  signer::PrivateKeyBytes key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  const auto sig = signer::FromPrivateKey(key).value();
  // A worker ID with characters the query must encode and the body escape.
  Client client(server.url(), sig, "rig <7> & café/+ 1");
  Status s;
  s.Capabilities = {"llama_cpp"};
  client.SetStatus(s);

  ASSERT_FALSE(client.Register(Background(), "RTX <4090>", 24564, "551.86"));
  ASSERT_FALSE(client.Heartbeat(Background()));
  ASSERT_TRUE(client.PollJob(Background()));
  ASSERT_FALSE(client.SubmitResult(Background(), 12, "<b>Bonjour</b> & 你好\n\"quoted\"\t\u2028"));
  ASSERT_FALSE(client.ReportBenchmark(Background(), {87.5, digest::Sha256Hex("bench")}));
  ASSERT_EQ(seen.size(), 5u);

  Json answers = AskEthers(seen, "0x" + digest::Hex(key));
  ASSERT_TRUE(answers.is_array()) << "node tests/peers/recover-bodies.mjs failed (is tests/peers installed?)";
  ASSERT_EQ(answers.size(), seen.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].target);
    const Json& a = answers[i];
    ASSERT_FALSE(a.contains("error")) << a["error"];
    EXPECT_EQ(a["address"], sig.AddressHex());
    // ethers writes v as 27 or 28, the worker as 0 or 1: otherwise the same
    // deterministic signature.
    std::string ours = sig.SignText(a["text"].get<std::string>()).value();
    std::string theirs = a["signature"];
    ASSERT_EQ(theirs.size(), ours.size());
    EXPECT_EQ(theirs.substr(0, 130), ours.substr(0, 130));
    EXPECT_EQ(std::stoi(theirs.substr(130), nullptr, 16) - 27, std::stoi(ours.substr(130), nullptr, 16));
  }
}

}  // namespace
}  // namespace zent::client
