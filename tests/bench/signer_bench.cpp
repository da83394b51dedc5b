// What signing costs: every coordinator request carries one SignText.
#include <gbench/benchmark.h>

#include <string>

#include "digest/digest.h"
#include "signer/signer.h"

namespace zent::signer {
namespace {

const Signer& testSigner() {
  static const Signer s = [] {
    PrivateKeyBytes k{};
    auto b = digest::FromHex("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318");
    std::copy(b->begin(), b->end(), k.begin());
    return *FromPrivateKey(k);
  }();
  return s;
}

const std::string kRegister =
    "ZENT-GPU-REG:0x2c7536E3605D9C16a7a3D7b1898e529396a65c23:0x2c7536E3605D9C16a7a3D7b1898e529396a65c23:1765843200";

void BM_SignText(benchmark::State& state) {
  const Signer& s = testSigner();
  std::string msg(static_cast<size_t>(state.range(0)), 'm');
  for (auto _ : state) benchmark::DoNotOptimize(s.SignText(msg));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SignText)->Arg(0)->Arg(static_cast<int64_t>(kRegister.size()))->Arg(64 << 10);

void BM_RecoverText(benchmark::State& state) {
  std::string sig = *testSigner().SignText(kRegister);
  for (auto _ : state) benchmark::DoNotOptimize(RecoverText(kRegister, sig));
}
BENCHMARK(BM_RecoverText);

void BM_FromPrivateKey(benchmark::State& state) {
  PrivateKeyBytes k = testSigner().PrivateKey();
  for (auto _ : state) benchmark::DoNotOptimize(FromPrivateKey(k));
}
BENCHMARK(BM_FromPrivateKey);

}  // namespace
}  // namespace zent::signer
