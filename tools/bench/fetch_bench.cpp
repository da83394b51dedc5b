// The download path against the plainest alternative, side by side on one
// file served by nginx over HTTPS on loopback: zent-fetch (SHA256SUMS read,
// pin compared, file streamed to disk and verified) versus `curl -o`
// followed by `sha256sum`. Prints the median wall time of each, their ratio
// (goal: at or below 1.0) and zent-fetch's peak resident memory (goal: flat,
// well under 32 MiB, whatever the file size).
//
//   zent-fetch-bench [MiB=64] [rounds=5]
#include <spawn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "support/httpsmirror.h"
#include "support/support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zent::testing::HttpsMirror;

struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
  bool ok = false;
};

// Runs a program to its end with its output discarded.
Run run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Run r;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.maxRssKiB = ru.ru_maxrss;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// `size` pseudo-random bytes into `path`; their SHA-256 in hexadecimal.
std::string writeNoise(const fs::path& path, size_t size) {
  fs::create_directories(path.parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (size_t done = 0; done < size; done += block.size() * 8) {
    for (auto& v : block) v = rng();
    size_t n = std::min(size - done, block.size() * 8);
    std::fwrite(block.data(), 1, n, f);
    EVP_DigestUpdate(md, block.data(), n);
  }
  std::fclose(f);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path fetch = fs::canonical("/proc/self/exe").parent_path() / "zent-fetch";

  HttpsMirror mirror;
  if (!mirror.Started()) {
    std::fprintf(stderr, "nginx: %s\n", mirror.Error().c_str());
    return 1;
  }
  // Written in pieces and hashed on the way, so this process stays small: a
  // spawned child's peak resident size starts from its parent's.
  const std::string digest = writeNoise(mirror.Root() / "shard0" / "bench.bin", mib << 20);
  mirror.Put("shard0/SHA256SUMS", digest + "  bench.bin\n");

  zent::testing::TempDir dir;
  zent::testing::WriteFile(dir / "config.yaml", "network:\n  ca_file: " + mirror.CAFile() + "\n");
  const std::string url = mirror.Base() + "/shard0/bench.bin";
  const std::string dest = (dir / "zent" / "bench.bin").string();
  const std::string plain = (dir / "curl.bin").string();

  std::vector<double> zentTimes, curlTimes;
  long peakKiB = 0;
  for (int i = 0; i < rounds; ++i) {
    fs::remove(dest);
    fs::remove(plain);
    Run z = run({fetch.string(), "-config", (dir / "config.yaml").string(), "-name", "bench.bin", "-sha256", digest,
                 "-sums", mirror.Base() + "/shard0/SHA256SUMS", "-url", url, "-dest", dest, "-max-bytes",
                 std::to_string((mib << 20) + 1)});
    Run c = run({"curl", "-s", "--cacert", mirror.CAFile(), "-o", plain, url});
    Run s = run({"sha256sum", plain});
    if (!z.ok || !c.ok || !s.ok) {
      std::fprintf(stderr, "a run failed: zent-fetch %d, curl %d, sha256sum %d\n", z.ok, c.ok, s.ok);
      return 1;
    }
    zentTimes.push_back(z.seconds);
    curlTimes.push_back(c.seconds + s.seconds);
    peakKiB = std::max(peakKiB, z.maxRssKiB);
  }
  double zt = median(zentTimes), ct = median(curlTimes);
  std::printf("file                      %zu MiB over HTTPS (nginx, loopback), %d rounds, medians\n", mib, rounds);
  std::printf("zent-fetch                %.3f s  (%.0f MiB/s)\n", zt, mib / zt);
  std::printf("curl -o + sha256sum       %.3f s  (%.0f MiB/s)\n", ct, mib / ct);
  std::printf("ratio zent-fetch / curl   %.2f  (goal <= 1.0)\n", zt / ct);
  std::printf("zent-fetch peak RSS       %.1f MiB  (goal < 32 MiB)\n", peakKiB / 1024.0);
  return 0;
}
