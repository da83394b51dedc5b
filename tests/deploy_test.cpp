#include "deploy/deploy.h"

#include <gtest/gtest.h>

#include <string>

namespace zent::deploy {
namespace {

Result<Network> loadYAML(const std::string& yaml) {
  auto store = config::Store::Parse(yaml);
  if (!store) return Fail(store.error());
  return Load(*store);
}

TEST(DeployBuiltin, NeverCarriesAnInventedDigest) {
  Network n = Builtin();
  ASSERT_EQ(n.Mirrors.size(), 2u);
  for (const auto& m : n.Mirrors) EXPECT_TRUE(m.starts_with("https://") && m.ends_with("/downloads")) << m;
  EXPECT_EQ(n.DownloadHosts.size(), 7u);
  for (const PinPair* pair : {&n.Pins.MinerPackage, &n.Pins.Rigel, &n.Pins.FAHClient}) {
    EXPECT_EQ(pair->Windows.SHA256, "");
    EXPECT_EQ(pair->Linux.SHA256, "");
  }
  EXPECT_EQ(n.LedgerContract, "");
  EXPECT_EQ(n.ChainID, 0);
  // No release key has been published: the worker never updates itself.
  EXPECT_EQ(n.ReleaseKey, "");
  EXPECT_EQ(n.MirrorHost(0), "zent.network");
  EXPECT_EQ(n.MirrorHost(2), "");
}

TEST(DeployBuiltin, PinsChosenByOperatingSystemName) {
  Network n = Builtin();
  EXPECT_EQ(HostOS(), "linux");
  EXPECT_EQ(n.Pins.Rigel.For(""), &n.Pins.Rigel.Windows);
  EXPECT_EQ(n.Pins.Rigel.For("windows"), &n.Pins.Rigel.Windows);
  EXPECT_EQ(n.Pins.Rigel.For("linux"), &n.Pins.Rigel.Linux);
  EXPECT_EQ(n.Pins.Rigel.For("darwin"), nullptr);
}

TEST(DeployLoad, WithoutSectionIsBuiltin) {
  for (const char* yaml : {"", "worker_id: w\n", "network:\n", "network: {}\n"}) {
    SCOPED_TRACE(yaml);
    auto n = loadYAML(yaml);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(n->Mirrors, Builtin().Mirrors);
    EXPECT_EQ(n->Pins.FAHClient.Linux.URL, Builtin().Pins.FAHClient.Linux.URL);
  }
}

TEST(DeployLoad, EachKeyReplacesOnlyItsOwnValue) {
  auto n = loadYAML(R"(
Network:
  Mirrors: [https://dl1.example.org/downloads, "https://dl2.example.org:8443/downloads"]
  download_hosts: [DL1.example.org, dl2.example.org]
  ca_file: /etc/zent/private-ca.pem
  earnings_url: https://example.org/pool/
  fah_team_page: https://example.org/team
  ledger_contract: "0x00000000000000000000000000000000000000aB"
  chain_id: "1066"
  release_key: "0x00000000000000000000000000000000000000Cd"
  release_manifest: worker/stable/manifest.json
  artifacts:
    rigel:
      linux: {sha256: 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef}
    miner_package:
      windows: {url: https://example.org/miner.zip}
)");
  ASSERT_TRUE(n) << n.error().Message();
  Network b = Builtin();
  EXPECT_EQ(n->Mirrors[1], "https://dl2.example.org:8443/downloads");
  EXPECT_EQ(n->MirrorHost(1), "dl2.example.org:8443");
  EXPECT_EQ(n->DownloadHosts, (std::vector<std::string>{"dl1.example.org", "dl2.example.org"}));
  EXPECT_EQ(n->CAFile, "/etc/zent/private-ca.pem");
  EXPECT_EQ(n->EarningsURL, "https://example.org/pool/");
  EXPECT_EQ(n->FAHTeamPage, "https://example.org/team");
  EXPECT_EQ(n->LedgerContract, "0x00000000000000000000000000000000000000aB");
  EXPECT_EQ(n->ChainID, 1066);
  EXPECT_EQ(n->ReleaseKey, "0x00000000000000000000000000000000000000Cd");
  EXPECT_EQ(n->ReleaseManifest, "worker/stable/manifest.json");
  // Only the two pin fields named changed; their neighbours kept the
  // built-in values, empty ones included.
  EXPECT_EQ(n->Pins.Rigel.Linux.SHA256, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ(n->Pins.Rigel.Linux.URL, b.Pins.Rigel.Linux.URL);
  EXPECT_EQ(n->Pins.Rigel.Windows.SHA256, "");
  EXPECT_EQ(n->Pins.MinerPackage.Windows.URL, "https://example.org/miner.zip");
  EXPECT_EQ(n->Pins.MinerPackage.Windows.SHA256, "");
  EXPECT_EQ(n->Pins.MinerPackage.Linux.URL, "");
  EXPECT_EQ(n->Pins.FAHClient.Windows.URL, b.Pins.FAHClient.Windows.URL);
}

TEST(DeployLoad, RefusesWhatItCannotUse) {
  struct Case {
    const char* yaml;
    const char* err;
  } cases[] = {
      {"network: {mirror: [https://a/downloads, https://b/downloads]}\n", R"(network: unknown key "network.mirror")"},
      {"network: {artifacts: {rigle: {}}}\n", R"(network: unknown key "network.artifacts.rigle")"},
      {"network: {artifacts: {rigel: {linux: {sha: abc}}}}\n",
       R"(network: unknown key "network.artifacts.rigel.linux.sha")"},
      {"network: {artifacts: {fah_client: {macos: {url: x}}}}\n",
       R"(network: unknown key "network.artifacts.fah_client.macos")"},
      {"network: {mirrors: [https://a/downloads]}\n", "network.mirrors: want exactly two mirror bases, got 1"},
      {"network: {mirrors: [https://a/d, https://b/d, https://c/d]}\n",
       "network.mirrors: want exactly two mirror bases, got 3"},
      {"network: {mirrors: [https://a/d, http://b/d]}\n", R"(network.mirrors: "http://b/d" is not an https URL)"},
      {"network: {download_hosts: [a.org, \"b.org:443\"]}\n",
       R"(network.download_hosts: "b.org:443" is not a host name (no scheme, port or path))"},
      {"network: {ledger_contract: \"0x1234\"}\n",
       R"(network.ledger_contract: "0x1234" is not 0x and 40 hexadecimal digits)"},
      {"network: {chain_id: 0}\n", "network.chain_id: 0 is not above 0"},
      {"network: {release_key: \"0xabc\"}\n", R"(network.release_key: "0xabc" is not 0x and 40 hexadecimal digits)"},
      {"network: {release_manifest: ../manifest.json}\n",
       R"(network.release_manifest: "../manifest.json" is not a file path below the mirrors)"},
      {"network: {release_manifest: /worker/manifest.json}\n",
       R"(network.release_manifest: "/worker/manifest.json" is not a file path below the mirrors)"},
      {"network: {release_manifest: \"https://evil.example/m.json\"}\n",
       R"(network.release_manifest: "https://evil.example/m.json" is not a file path below the mirrors)"},
      {"network: {release_manifest: a//m.json}\n", R"(network.release_manifest: "a//m.json" is not a file path below the mirrors)"},
      {"network: {chain_id: ten}\n", R"(cannot parse 'network.chain_id' as int: strconv.ParseInt: parsing "ten": invalid syntax)"},
      {"network: [a, b]\n", "'network' expected a mapping, got a list"},
      {"network: {artifacts: {rigel: {linux: [x]}}}\n", "'network.artifacts.rigel.linux' expected a mapping, got a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto n = loadYAML(c.yaml);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace zent::deploy
