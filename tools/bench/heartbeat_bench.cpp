// Measures what one signed heartbeat costs the worker: the signature alone,
// the coordinator's recovery of it, and a whole heartbeat (sign, snapshot,
// JSON body, HTTP exchange on loopback, reply decoded) against the reference
// coordinator in this process. Also how long a cancelled request takes to
// return. Prints one line per figure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "client/client.h"
#include "signer/signer.h"
#include "tools/coordinator/coordinator.h"

namespace {

using namespace std::chrono;
using namespace zent;

struct Stats {
  double mean_us, p50_us, p99_us;
};

Stats Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  return {sum / us.size(), us[us.size() / 2], us[us.size() * 99 / 100]};
}

template <typename F>
Stats Time(int n, F&& f) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = steady_clock::now();
    f(i);
    us.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  return Summarise(std::move(us));
}

void Report(const char* what, const Stats& s) {
  std::printf("%-44s mean %8.1f us   p50 %8.1f us   p99 %8.1f us\n", what, s.mean_us, s.p50_us, s.p99_us);
}

// A port that accepts connections in the kernel and never answers.
int SilentListener(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 128);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  signer::PrivateKeyBytes key{};
  key.fill(0x11);
  auto sig = signer::FromPrivateKey(key);
  if (!sig) {
    std::fprintf(stderr, "key: %s\n", sig.error().Message().c_str());
    return 1;
  }

  coordinator::Coordinator coord({});
  coordinator::Server server(coord);
  auto port = server.Start("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().Message().c_str());
    return 1;
  }
  auto api = client::New("http://127.0.0.1:" + std::to_string(*port), *sig, sig->AddressHex());
  api->SetStatus({.GPUModel = "NVIDIA GeForce RTX 4090", .VRAMMB = 24564, .Capabilities = {"llama_cpp"}});
  if (Error err = api->Register(Background(), "NVIDIA GeForce RTX 4090", 24564, "551.86")) {
    std::fprintf(stderr, "register: %s\n", err.Message().c_str());
    return 1;
  }

  std::printf("%d iterations each\n", n);
  Report("SignText (worker)", Time(n, [&](int i) { (void)sig->SignText("ZENT-GPU-HB:0xabc:" + std::to_string(i)); }));
  auto signature = sig->SignText("ZENT-GPU-HB:bench:1").value();
  Report("RecoverText (coordinator)", Time(n, [&](int) { (void)signer::RecoverText("ZENT-GPU-HB:bench:1", signature); }));
  int failures = 0;
  Report("Heartbeat, signed, loopback round trip", Time(n, [&](int) {
           if (api->Heartbeat(Background())) ++failures;
         }));
  if (failures) std::printf("  %d heartbeats failed\n", failures);

  int silent_port = 0;
  int silent = SilentListener(silent_port);
  auto slow = client::New("http://127.0.0.1:" + std::to_string(silent_port), *sig, "bench");
  std::vector<double> latencies;
  for (int i = 0; i < 20; ++i) {
    auto [ctx, cancel] = WithCancel(Background());
    steady_clock::time_point cancelled;
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(20ms);
      cancelled = steady_clock::now();
      cancel();
    });
    (void)slow->Heartbeat(ctx);
    auto returned = steady_clock::now();
    canceller.join();
    latencies.push_back(duration<double, std::micro>(returned - cancelled).count());
  }
  Report("Cancel to return, request in flight", Summarise(std::move(latencies)));
  ::close(silent);
  server.Stop();
  return 0;
}
