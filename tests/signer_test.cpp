#include "signer/signer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/json.h"
#include "digest/digest.h"
#include "support/support.h"

namespace zent::signer {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const std::string kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kAddress = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
// The secp256k1 group order n.
const std::string kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

PrivateKeyBytes keyOf(std::string_view hex) {
  auto b = digest::FromHex(hex);
  PrivateKeyBytes k{};
  EXPECT_TRUE(b && b->size() == k.size()) << hex;
  if (b && b->size() == k.size()) std::copy(b->begin(), b->end(), k.begin());
  return k;
}

Signer mustKey(std::string_view hex) {
  auto s = FromPrivateKey(keyOf(hex));
  EXPECT_TRUE(s) << s.error().Message();
  return *s;
}

Json vectors() {
  std::ifstream in(testing::SourceDir() / "tests/data/eip191.json");
  return Json::parse(in);
}

bool isLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// ethers writes v as 27/28, SignText as 0/1.
std::string withRecoveryId(std::string sig) {
  std::string v = sig.substr(130);
  if (v == "1b") sig.replace(130, 2, "00");
  if (v == "1c") sig.replace(130, 2, "01");
  return sig;
}

TEST(SignerVectors, SignaturesMatchEthersByteForByte) {
  auto v = vectors();
  ASSERT_EQ(v["cases"].size(), 30u);
  for (const auto& c : v["cases"]) {
    std::string msg = c["message"];
    SCOPED_TRACE(c["private_key"].get<std::string>() + " / " + msg.substr(0, 40));
    Signer s = mustKey(c["private_key"].get<std::string>());
    EXPECT_EQ(s.AddressHex(), c["address"].get<std::string>());
    EXPECT_EQ(digest::Hex(TextHash(msg)), c["digest"].get<std::string>());
    std::string want = withRecoveryId(c["signature"]);
    auto sig = s.SignText(msg);
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_EQ(*sig, want);
    auto back = RecoverText(msg, want);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, s.Address());
  }
}

TEST(SignerVectors, ChecksumHex) {
  auto v = vectors();
  for (const auto& c : v["eip55"]) {
    std::string lower = c["lower"];
    auto bytes = digest::FromHex(lower.substr(2));
    ASSERT_TRUE(bytes && bytes->size() == 20);
    AddressBytes a;
    std::copy(bytes->begin(), bytes->end(), a.begin());
    EXPECT_EQ(ChecksumHex(a), c["checksummed"].get<std::string>());
  }
}

TEST(SignerSignText, EmptyMessage) {
  Signer s = mustKey(kKey);
  EXPECT_EQ(TextHash(""), digest::Keccak256("\x19"
                                            "Ethereum Signed Message:\n0"));
  auto sig = s.SignText("");
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->size(), 132u);
  EXPECT_TRUE(sig->starts_with("0x"));
  EXPECT_TRUE(sig->ends_with("00") || sig->ends_with("01")) << *sig;
  EXPECT_TRUE(isLowerHex(sig->substr(2))) << *sig;
}

TEST(SignerSignText, LengthCountsBytesNotCharacters) {
  // "多" is three bytes: the prefix must say 3.
  EXPECT_EQ(TextHash("多"), digest::Keccak256("\x19"
                                              "Ethereum Signed Message:\n3多"));
  EXPECT_EQ(TextHash(std::string(1000, 'a')),
            digest::Keccak256("\x19"
                              "Ethereum Signed Message:\n1000" +
                              std::string(1000, 'a')));
}

TEST(SignerSignText, DeterministicWithLowS) {
  // S must not exceed n/2 (Ethereum refuses the high twin).
  const std::string half = "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0";
  Signer s = mustKey(kKey);
  for (int i = 0; i < 64; ++i) {
    std::string msg = "message " + std::to_string(i);
    auto a = s.SignText(msg), b = s.SignText(msg);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_LE(a->substr(66, 64), half) << msg;
  }
}

TEST(SignerSignText, ConcurrentUseOfOneSigner) {
  Signer s = mustKey(kKey);
  const std::string want = *s.SignText("shared");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Signer own = *FromPrivateKey(s.PrivateKey());
      for (int i = 0; i < 50; ++i) {
        if (s.SignText("shared") == want && own.Address() == s.Address()) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 200);
}

TEST(SignerLoad, ToleratesHowTheKeyWasWritten) {
  TempDir dir;
  const std::string upper = [] {
    std::string u = kKey;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"as written", kKey + "\n"},
      {"no line feed", kKey},
      {"CRLF, BOM, 0X, upper case", "\xEF\xBB\xBF" "0X" + upper + "\r\n"},
      {"split lines with blanks", "  0x" + kKey.substr(0, 32) + "\n  " + kKey.substr(32) + "  \n\n"},
      {"full-width digits", "\uff14\uff43\uff10\uff18\uff18\uff13" + kKey.substr(6) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "worker.key", c.content);
    auto s = Load(dir / "worker.key");
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->AddressHex(), kAddress);
    EXPECT_EQ(digest::Hex(s->PrivateKey()), kKey);
  }
}

TEST(SignerLoad, RefusesBadKeys) {
  TempDir dir;
  std::string order_minus_1 = kOrder;
  order_minus_1.back() = '0';
  const struct {
    const char* name;
    std::string content;
    std::string want;  // the whole message, or a prefix ending in ": "
  } cases[] = {
      {"63 digits", kKey.substr(1), "private key must be 32 bytes of hex"},
      {"65 digits", kKey + "1", "private key must be 32 bytes of hex"},
      {"letter g", "g" + kKey.substr(1), "private key must be 32 bytes of hex"},
      {"empty", "", "private key must be 32 bytes of hex"},
      {"zero", std::string(64, '0'), "parse ecdsa private key: "},
      {"n", kOrder, "parse ecdsa private key: "},
      {"all f", std::string(64, 'f'), "parse ecdsa private key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "worker.key", c.content);
    auto s = Load(dir / "worker.key");
    ASSERT_FALSE(s);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(s.error().Message().starts_with(c.want)) << s.error().Message();
      EXPECT_GT(s.error().Message().size(), c.want.size()) << "no reason given";
    } else {
      EXPECT_EQ(s.error().Message(), c.want);
    }
  }
  WriteFile(dir / "worker.key", order_minus_1);
  EXPECT_TRUE(Load(dir / "worker.key")) << "n-1 is the largest valid key";
  WriteFile(dir / "worker.key", std::string(63, '0') + "1");
  EXPECT_TRUE(Load(dir / "worker.key")) << "1 is the smallest valid key";
}

TEST(SignerLoad, UnreadableFile) {
  TempDir dir;
  auto missing = Load(dir / "missing.key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "read private key: open " + (dir / "missing.key").string() + ": No such file or directory");
  auto directory = Load(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "read private key: read " + dir.path().string() + ": is a directory");
  // A key is a few dozen bytes: a device or a FIFO is refused, a huge
  // file after 1 KiB rather than read until memory runs out.
  auto device = Load("/dev/zero");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().Message(), "read private key: read /dev/zero: not a regular file");
  ASSERT_EQ(::mkfifo((dir / "fifo.key").c_str(), 0600), 0);
  auto fifo = Load(dir / "fifo.key");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "read private key: read " + (dir / "fifo.key").string() + ": not a regular file");
  WriteFile(dir / "padded.key", std::string(64, '1') + std::string(2000, ' '));
  auto padded = Load(dir / "padded.key");
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().Message(),
            "read private key: read " + (dir / "padded.key").string() + ": larger than 1024 bytes");
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(SignerSaveNew, CreatesOwnerOnlyKeyAndItsDirectories) {
  TempDir dir;
  auto path = dir / "a" / "b" / "worker.key";
  ASSERT_FALSE(SaveNew(path));
  std::string text = ReadFile(path);
  ASSERT_EQ(text.size(), 65u);
  EXPECT_TRUE(isLowerHex(text.substr(0, 64)) && text.back() == '\n') << text;
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(dir / "a"), 0700);
  EXPECT_EQ(modeOf(dir / "a" / "b"), 0700);
  auto s = Load(path);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(digest::Hex(s->PrivateKey()) + "\n", text);

  ASSERT_FALSE(SaveNew(dir / "other.key"));
  EXPECT_NE(ReadFile(dir / "other.key"), text);
}

TEST(SignerSaveNew, NeverReplacesAnything) {
  TempDir dir;
  WriteFile(dir / "worker.key", "old contents");
  fs::create_directory(dir / "keydir");
  WriteFile(dir / "plain", "x");
  fs::create_symlink(dir / "elsewhere.key", dir / "link.key");
  const struct {
    fs::path path;
    std::string want;
  } cases[] = {
      {"", "private key path is empty"},
      {dir / "worker.key", "private key already exists"},
      {dir / "keydir", "private key path is a directory"},
      {dir / "plain" / "worker.key", "stat " + (dir / "plain" / "worker.key").string() + ": Not a directory"},
      // A link to nowhere does not exist for stat, but creating through it
      // must still fail rather than write where the link points.
      {dir / "link.key", "write private key: open " + (dir / "link.key").string() + ": File exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    Error err = SaveNew(c.path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
  EXPECT_EQ(ReadFile(dir / "worker.key"), "old contents");
  EXPECT_FALSE(fs::exists(dir / "elsewhere.key"));
  EXPECT_TRUE(fs::is_empty(dir / "keydir"));
}

TEST(SignerRecoverText, AcceptsBothRecoveryIdFormsAndRefusesMalformed) {
  Signer s = mustKey(kKey);
  std::string sig = *s.SignText("hello");
  std::string eth = sig;
  eth.replace(130, 2, sig.ends_with("00") ? "1b" : "1c");
  for (const std::string& form : {sig, eth}) {
    auto a = RecoverText("hello", form);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(*a, s.Address());
  }
  auto other = RecoverText("hellO", sig);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, s.Address()) << "a changed message must not recover the signer";

  std::string v2 = sig;
  v2.replace(130, 2, "02");
  std::string zero_r = sig;
  zero_r.replace(2, 64, std::string(64, '0'));
  std::string high_r = sig;
  high_r.replace(2, 64, kOrder);
  for (const std::string& bad : {sig.substr(2), sig.substr(0, 130), sig + "00", "0x" + std::string(130, 'g'), v2,
                                 zero_r, high_r}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(RecoverText("hello", bad));
  }
}

}  // namespace
}  // namespace zent::signer
