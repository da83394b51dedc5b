// What one job poll costs the worker in CPU: registers with the coordinator
// at URL, then polls it N times one after another, as the job loop does,
// and prints the CPU time this process spent per poll (signing, the request,
// the reply) and the wall time of one. The coordinator runs elsewhere, so
// its own work is not counted.
//   zent-poll-bench URL [N] [CA_FILE]     (N: 2000 by default)
// CA_FILE is a PEM file trusted besides the system's store, for an HTTPS
// coordinator with a certificate of its own.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/client.h"
#include "signer/signer.h"

namespace {

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zent;
  if (argc < 2) {
    std::fprintf(stderr, "usage: zent-poll-bench URL [N] [CA_FILE]\n");
    return 2;
  }
  const std::string url = argv[1];
  const int n = argc > 2 ? std::atoi(argv[2]) : 2000;
  const std::string ca = argc > 3 ? argv[3] : "";
  if (n <= 0) {
    std::fprintf(stderr, "N must be positive\n");
    return 2;
  }
  signer::PrivateKeyBytes key{};
  key.fill(0x22);
  auto sig = signer::FromPrivateKey(key);
  if (!sig) {
    std::fprintf(stderr, "key: %s\n", sig.error().Message().c_str());
    return 1;
  }
  auto api = client::New(url, *sig, sig->AddressHex(), client::Options{.caFile = ca});
  if (Error err = api->Register(Background(), "poll-bench", 1024, "none")) {
    std::fprintf(stderr, "register: %s\n", err.Message().c_str());
    return 1;
  }
  auto poll = [&] {
    auto job = api->PollJob(Background());
    if (!job) {
      std::fprintf(stderr, "poll: %s\n", job.error().Message().c_str());
      std::exit(1);
    }
  };
  // The first polls pay for the connection (and the TLS handshake).
  for (int i = 0; i < 20; ++i) poll();
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) poll();
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%d polls: %.1f us of CPU a poll, %.1f us a poll end to end\n", n, cpu / n * 1e6, wall / n * 1e6);
  return 0;
}
