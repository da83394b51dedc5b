// The Windows worker, build-windows/zent-gpu-worker.exe, through its whole
// life under Wine against the reference coordinator on Linux loopback: the
// first start in %APPDATA%, registration, heartbeats that ethers recovers,
// the log file, a second start, a paid job through a llama-cli.exe stand-in,
// the stops through the tray window and the end of the session, and the
// update through a release's silent setup, with its rollback.
//
// scripts/test-windows.sh runs it after the Windows build and its tests,
// with ZENT_WINDOWS_BUILD_DIR, WINEPREFIX and DISPLAY set; it is skipped
// elsewhere.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "base/json.h"
#include "base/text.h"
#include "support/eventually.h"
#include "support/httpsmirror.h"
#include "support/release.h"
#include "support/support.h"
#include "support/tlsserver.h"
#include "support/worker_process.h"
#include "tools/coordinator/coordinator.h"

namespace zent::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WriteFile;

constexpr char kWine[] = "/usr/lib/wine/wine64";

// The path a Windows program sees for a Linux path (Wine's drive Z:).
std::string winPath(const fs::path& p) {
  std::string s = "Z:" + p.string();
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

// The Linux path of a Windows path on the prefix's drive C: or Z:.
fs::path unixPath(const std::string& prefix, std::string win) {
  for (char& c : win) {
    if (c == '\\') c = '/';
  }
  if (win.size() > 2 && (win[0] == 'C' || win[0] == 'c') && win[1] == ':') return fs::path(prefix) / "drive_c" / win.substr(3);
  if (win.size() > 2 && (win[0] == 'Z' || win[0] == 'z') && win[1] == ':') return win.substr(2);
  return win;
}

// The rest of the line after `marker` in `out`.
std::string lineAfter(const std::string& out, const std::string& marker) {
  auto at = out.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  auto end = out.find_first_of("\r\n", at);
  return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// How many processes of this prefix's Wine run `exe` (Wine names each
// process after its Windows program).
int stillRunning(const std::string& exe) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string cmd = ReadFile(entry.path() / "cmdline");
    if (cmd.find(exe) != std::string::npos && cmd.find("worker_wine_test") == std::string::npos) ++n;
  }
  return n;
}

// Runs tests/peers/recover-bodies.mjs over one heartbeat body: the address
// ethers recovers from its signature.
std::string ethersSigner(const Json& heartbeat) {
  testing::TempDir dir;
  Json input = Json::array({{{"method", "POST"}, {"target", "/api/gpu/heartbeat"}, {"body", MarshalJSON(heartbeat)}}});
  WriteFile(dir / "in.json", MarshalJSON(input));
  std::string cmd = "node '" + (testing::SourceDir() / "tests" / "peers" / "recover-bodies.mjs").string() + "' < '" +
                    (dir / "in.json").string() + "' > '" + (dir / "out.json").string() + "'";
  if (std::system(cmd.c_str()) != 0) return "ethers failed";
  Json out = Json::parse(ReadFile(dir / "out.json"), nullptr, false);
  if (!out.is_array() || out.empty()) return "no answer";
  return out[0].value("address", out[0].dump());
}

class WineWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("ZENT_WINDOWS_BUILD_DIR");
    const char* prefix = std::getenv("WINEPREFIX");
    if (build == nullptr || prefix == nullptr) GTEST_SKIP() << "run by scripts/test-windows.sh";
    build_ = build;
    prefix_ = prefix;
    fs::create_directories(llama_);
    fs::copy_file(build_ / "tests" / "worker_llamacli_win.exe", llama_ / "llama-cli.exe");
    WriteFile(llama_ / "model.gguf", "GGUF stand-in model\n");
  }
  void TearDown() override {
    for (auto& s : servers_) s->Stop();
  }

  // A coordinator on loopback with these jobs; its URL.
  std::string Serve(coordinator::Coordinator& coord) {
    servers_.push_back(std::make_unique<coordinator::Server>(coord));
    auto port = servers_.back()->Start("127.0.0.1", 0);
    EXPECT_TRUE(port.has_value()) << port.error().Message();
    return fmt::format("http://127.0.0.1:{}", port.value_or(0));
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + box_.root().string(),
                                    "WINEPREFIX=" + prefix_, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="};
    env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
    for (const char* name : {"DISPLAY", "USER"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
  }

  // Runs a Windows program of the build under Wine.
  std::unique_ptr<testing::WorkerProcess> Wine(const fs::path& exe, std::vector<std::string> args) const {
    args.insert(args.begin(), exe.string());
    return std::make_unique<testing::WorkerProcess>(kWine, args, Env(), box_.cwd());
  }
  // The worker runs from a folder of this test's own: its first start puts
  // config.yaml beside a program in a folder it may write, as an install
  // into the user's own folder does.
  std::unique_ptr<testing::WorkerProcess> Worker(std::vector<std::string> args) const {
    if (!fs::exists(app_ / "zent-gpu-worker.exe")) {
      fs::create_directories(app_);
      fs::copy_file(build_ / "zent-gpu-worker.exe", app_ / "zent-gpu-worker.exe");
    }
    return Wine(app_ / "zent-gpu-worker.exe", std::move(args));
  }
  // Posts a message to the running worker's tray window once it is there:
  // the first window of a new Wine prefix can take a while (Wine reads the
  // system's fonts first).
  int PostToTray(unsigned msg, unsigned wparam = 0) const {
    int rc = -1;
    testing::Eventually(
        [&] {
          auto post = Wine(build_ / "tests" / "tray_post_win.exe", {std::to_string(msg), std::to_string(wparam)});
          rc = post->Wait(60s);
          return rc == 0;
        },
        90s);
    return rc;
  }

  testing::WorkerSandbox box_;
  fs::path build_;
  std::string prefix_;
  fs::path llama_ = box_.root() / "llama";
  fs::path app_ = box_.root() / "app";
  std::vector<std::unique_ptr<coordinator::Server>> servers_;
  std::vector<std::string> extraEnv_;
};

TEST_F(WineWorkerTest, WholeLife) {
  coordinator::Coordinator first{coordinator::Config{}};
  std::string firstURL = Serve(first);

  // First start: config.yaml and worker.key in %APPDATA%.
  auto worker = Worker({"-server", firstURL});
  ASSERT_TRUE(worker->WaitFor(" address 0x", 120s)) << worker->Output();
  auto startUp = std::chrono::duration<double>(std::chrono::steady_clock::now() - worker->Started()).count();
  std::cout << "start-up under Wine to the address line: " << fmt::format("{:.1f}", startUp) << " s\n";
  RecordProperty("startup_seconds", fmt::format("{:.1f}", startUp));
  const std::string out0 = worker->Output();
  std::string address = lineAfter(out0, " address ").substr(0, 42);
  fs::path config = unixPath(prefix_, lineAfter(out0, "saved config to "));
  // A new key, or the one an earlier test of this prefix left there.
  std::string keyLine = lineAfter(out0, "saved a new private key to ");
  if (keyLine.empty()) keyLine = lineAfter(out0, "using private key ");
  fs::path key = unixPath(prefix_, keyLine);
  EXPECT_EQ(config, app_ / "config.yaml") << out0;
  EXPECT_NE(key.string().find("/AppData/Roaming/ZENT/gpu-share/worker.key"), std::string::npos) << out0;
  EXPECT_TRUE(fs::exists(config));
  EXPECT_TRUE(fs::exists(key));

  ASSERT_TRUE(worker->WaitFor("worker registered with coordinator", 60s)) << worker->Output();
  EXPECT_EQ(first.State()["workers"][address], address);
  ASSERT_TRUE(testing::Eventually([&] { return first.State()["heartbeats"].contains(address); }, 60s));
  Json beat = first.State()["heartbeats"][address];
  EXPECT_EQ(beat["launchMode"], "manual");
  EXPECT_EQ(beat["background"], true);
  EXPECT_EQ(ethersSigner(beat), address);

  // The log file beside the configuration, with its byte order mark.
  std::string logText = ReadFile(config.parent_path() / "logs" / "worker.log");
  EXPECT_EQ(logText.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(logText.find("worker registered with coordinator"), std::string::npos);

  // A second start wakes the first and leaves.
  auto second = Worker({"-server", firstURL});
  EXPECT_EQ(second->Wait(60s), 0) << second->Output();
  EXPECT_TRUE(worker->WaitFor("another start asked for this worker", 30s)) << worker->Output();

  // The tray window's WM_CLOSE runs the shutdown sequence.
  EXPECT_EQ(PostToTray(16), 0);
  EXPECT_EQ(worker->Wait(60s), 0) << worker->Output();
  EXPECT_NE(worker->Output().find("shutdown (WM_CLOSE)"), std::string::npos) << worker->Output();

  // Second life: a paid llama job through llama-cli.exe.
  coordinator::Config withJob;
  withJob.jobs = {{{"id", 7},
                   {"task_type", "llama_cpp"},
                   {"payload", MarshalJSON({{"prompt", "capital of France"}, {"n_predict", 8}, {"seed", 1}})}},
                  {{"id", 8},
                   {"task_type", "llama_cpp"},
                   {"payload", MarshalJSON({{"prompt", "hang"}, {"n_predict", 8}, {"seed", 1}})}}};
  coordinator::Coordinator paid{withJob};
  std::string url2 = Serve(paid);
  WriteFile(config, fmt::format("gpu_model: Test GPU\nvram_mb: 8192\ndriver: 555.1\nautostart: false\n"
                                "heartbeat_interval_sec: 1\npoll_interval_sec: 1\n"
                                "llama_cli_path: '{}'\nmodel_path: '{}'\nwork_dir: '{}'\n",
                                winPath(llama_ / "llama-cli.exe"), winPath(llama_ / "model.gguf"),
                                winPath(box_.root() / "work")));
  worker = Worker({"-server", url2});
  ASSERT_TRUE(worker->WaitFor("worker registered with coordinator", 120s)) << worker->Output();
  ASSERT_TRUE(testing::Eventually([&] { return paid.State()["results"].contains("7"); }, 120s))
      << paid.State().dump() << worker->Output();
  // The child's output as it wrote it: a Windows program's text-mode line
  // ends in CR LF.
  EXPECT_EQ(paid.State()["results"]["7"], "Paris is the capital of France.\r\n");

  // Job 8 hangs in llama-cli.exe and a grandchild it started.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        std::string calls = ReadFile(llama_ / "calls");
        size_t first = calls.find("hanging");
        return first != std::string::npos && calls.find("hanging", first + 1) != std::string::npos;
      },
      120s))
      << ReadFile(llama_ / "calls") << worker->Output();
  EXPECT_GE(stillRunning("llama-cli.exe"), 2);

  // The end of the Windows session: agreed at once and nothing stopped (a
  // sign-out another program refuses goes on with the worker), then the
  // final notice (WM_ENDSESSION, wparam 1), after which Windows may end the
  // process at any moment. The stop is hurried: the kill-on-close job takes
  // the job's whole process tree along and the log is closed whole.
  EXPECT_EQ(PostToTray(17), 0);
  ASSERT_TRUE(worker->WaitFor("Windows asks whether the session may end", 60s)) << worker->Output();
  EXPECT_EQ(worker->Output().find("shutdown ("), std::string::npos) << worker->Output();
  EXPECT_EQ(PostToTray(22, 1), 0);
  auto ending = std::chrono::steady_clock::now();
  EXPECT_EQ(worker->Wait(60s), 0) << worker->Output();
  auto ended = std::chrono::duration<double>(std::chrono::steady_clock::now() - ending).count();
  std::cout << "WM_ENDSESSION to the worker's exit under Wine: " << fmt::format("{:.1f}", ended) << " s\n";
  RecordProperty("session_end_seconds", fmt::format("{:.1f}", ended));
  EXPECT_NE(worker->Output().find("shutdown (WM_ENDSESSION)"), std::string::npos) << worker->Output();
  std::string lastLog = ReadFile(config.parent_path() / "logs" / "worker.log");
  EXPECT_NE(lastLog.find("worker shutdown complete", lastLog.rfind("shutdown (WM_ENDSESSION)")), std::string::npos)
      << lastLog;
  EXPECT_TRUE(testing::Eventually([&] { return stillRunning("llama-cli.exe") == 0; }, 30s))
      << stillRunning("llama-cli.exe") << " llama-cli.exe left running";
}

// libcurl over Schannel: the deployment's CA file is trusted on top of the
// system's roots; with another CA the mirror is refused. (Without a CA file
// the check is Schannel's own, which Wine does not make: it is not tested
// here.)
TEST_F(WineWorkerTest, TheDeploymentsCAIsTrustedBesidesTheSystemsRoots) {
  testing::HttpsMirror m;
  ASSERT_TRUE(m.Started()) << m.Error();
  m.Put("hello", "hi");
  testing::TestCA other(box_.root() / "other");
  ASSERT_TRUE(other.Ok());
  auto get = [&](const std::vector<std::string>& args) {
    auto p = Wine(build_ / "tests" / "http_get_win.exe", args);
    int rc = p->Wait(120s);
    return std::make_pair(rc, p->Output());
  };

  auto [rc, out] = get({m.Base() + "/hello", winPath(m.CAFile())});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("status 200: hi"), std::string::npos) << out;

  auto [otherRC, refused] = get({m.Base() + "/hello", winPath(other.CertFile())});
  EXPECT_EQ(otherRC, 1) << refused;
  EXPECT_NE(refused.find("error: Get \"" + m.Base() + "/hello\""), std::string::npos) << refused;

  auto [missingRC, missing] = get({m.Base() + "/hello", winPath(box_.root() / "none.pem")});
  EXPECT_EQ(missingRC, 1);
  EXPECT_NE(missing.find("ca_file "), std::string::npos) << missing;
}

TEST_F(WineWorkerTest, AnInterruptedFetchLeavesNothingBehindAndFails) {
  const std::string name = "rigel-1.23.2-windows.zip";
  testing::StalledDownload download(name);
  ASSERT_TRUE(download.Ok()) << download.Error();
  WriteFile(box_.root() / "fetch.yaml",
            fmt::format("network:\n  download_hosts: [localhost]\n  ca_file: '{}'\n", winPath(download.CAFile())));
  const fs::path cache = box_.root() / "cache";
  fs::create_directories(cache);
  auto fetch = Wine(build_ / "tools" / "zent-fetch.exe",
                    download.FetchArgs(winPath(box_.root() / "fetch.yaml"), winPath(cache / name)));
  // The transfer has begun once its temporary file is there. Wine turns
  // SIGINT into the console's Ctrl+C event.
  ASSERT_TRUE(testing::Eventually([&] { return !fs::is_empty(cache); }, 120s)) << fetch->Output();
  fetch->Signal(SIGINT);
  EXPECT_EQ(fetch->Wait(60s), 1) << fetch->Output();
  EXPECT_TRUE(fs::is_empty(cache));
}

// The worker updating itself on Windows from a folder of its own: a signed
// manifest on the loopback HTTPS mirror names a setup program (the real
// NSIS setup, made here around a build of another version); the worker
// downloads it and ends, the previous version's copy runs it silently over
// the worker's folder and watches the new version's start.
class WineUpdateTest : public WineWorkerTest {
 protected:
  void SetUp() override {
    WineWorkerTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(mirror_.Started()) << mirror_.Error();
    url_ = Serve(coord_);
    extraEnv_ = {"ZENT_UPDATE_OFFSET_SECONDS=1"};
    fs::create_directories(app_);
    fs::copy_file(build_ / "zent-gpu-worker.exe", app_ / "zent-gpu-worker.exe");
    WriteFile(app_ / "config.yaml",
              fmt::format("gpu_model: Test GPU\nvram_mb: 8192\ndriver: 555.1\nautostart: false\n"
                          "heartbeat_interval_sec: 1\nfah:\n  enabled: false\nmining:\n  enabled: false\n"
                          "update: auto\nnetwork:\n  mirrors: [\"{}/downloads\", \"{}/downloads\"]\n  ca_file: '{}'\n"
                          "  release_key: \"{}\"\n  release_manifest: \"{}\"\n",
                          mirror_.Base(), mirror_.BaseFor("mirror2.localhost"), winPath(mirror_.CAFile()),
                          key_.AddressHex(), testing::kManifestPath));
  }

  // Publishes `version` as a release does: the signed manifest naming an
  // NSIS setup around `worker` (a build of version `built`), and SHA256SUMS.
  // False when makensis failed; makensisOutput() says why.
  bool publish(const std::string& version, const std::string& published, const fs::path& worker,
               const std::string& built) {
    const std::string setup = setupOf(worker, built);
    if (setup.empty()) return false;
    const std::string name = fmt::format("zent-gpu-worker-setup-{}.exe", version);
    testing::PublishRelease(mirror_, testing::ManifestText(version, published, {{"windows", {name, setup}}}), key_,
                            {{name, setup}});
    return true;
  }
  static std::string makensisOutput() { return ReadFile(setups() / "makensis.out"); }

  // Each setup is made once for the whole test program: makensis over a
  // build of the worker takes a while.
  static fs::path setups() {
    static testing::TempDir dir;
    return dir.path();
  }
  static std::string setupOf(const fs::path& worker, const std::string& version) {
    const fs::path out = setups() / (worker.stem().string() + "-" + version);
    const fs::path setup = out / fmt::format("zent-gpu-worker-setup-{}.exe", version);
    if (!fs::exists(setup)) {
      const std::string cmd = fmt::format("SETUP_VERSION={} bash '{}' '{}' '{}' > '{}' 2>&1", version,
                                          (testing::SourceDir() / "scripts" / "build-installer.sh").string(),
                                          worker.string(), out.string(), (setups() / "makensis.out").string());
      if (std::system(cmd.c_str()) != 0) return "";
    }
    return ReadFile(setup);
  }

  // The version the coordinator last heard in this worker's heartbeats.
  bool beatsAs(const std::string& version, std::chrono::milliseconds limit = 180s) {
    return testing::Eventually(
        [&] {
          const Json state = coord_.State();
          for (const auto& [addr, beat] : state["heartbeats"].items()) {
            if (beat["version"] == version) return true;
          }
          return false;
        },
        limit);
  }

  std::string log() const { return ReadFile(app_ / "logs" / "worker.log"); }
  // Prints a time measured since `from` and records it with the result.
  static void measured(const std::string& what, const std::string& property, std::chrono::steady_clock::time_point from) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    std::cout << fmt::format("under Wine, {}: {:.1f} s\n", what, seconds);
    RecordProperty(property, fmt::format("{:.1f}", seconds));
  }
  bool logSays(const std::string& line, std::chrono::milliseconds limit = 180s) const {
    return testing::Eventually([&] { return log().find(line) != std::string::npos; }, limit);
  }

  // The worker of this folder that runs now, whichever version, ends; the
  // next test's worker would only wake it otherwise.
  void TearDown() override {
    // Skipped outside the Windows run: a process that only names the
    // program (the cross-build linking it beside the Linux suite) is no
    // worker of this test's.
    if (!IsSkipped() && stillRunning("zent-gpu-worker.exe") > 0) {
      EXPECT_EQ(PostToTray(16), 0);
      EXPECT_TRUE(testing::Eventually([] { return stillRunning("zent-gpu-worker.exe") == 0; }, 60s));
    }
    WineWorkerTest::TearDown();
  }

  testing::HttpsMirror mirror_;
  const signer::Signer key_ = testing::ReleaseKey(9);
  coordinator::Coordinator coord_{coordinator::Config{}};
  std::string url_;
};

TEST_F(WineUpdateTest, TakesTheNextReleaseThroughItsSilentSetup) {
  ASSERT_TRUE(publish("9.0.0", "2026-01-05T00:00:00Z", build_ / "tests" / "zent-gpu-worker-next.exe", "9.0.0"))
      << makensisOutput();
  const std::string current = ReadFile(app_ / "zent-gpu-worker.exe");

  auto worker = Worker({"-server", url_});
  ASSERT_TRUE(worker->WaitFor("release manifest seen: version 9.0.0", 180s)) << worker->Output();
  const auto seen = std::chrono::steady_clock::now();
  ASSERT_TRUE(worker->WaitFor("version 9.0.0 downloaded; its setup program replaces this worker", 120s))
      << worker->Output();
  EXPECT_EQ(worker->Wait(60s), 0) << worker->Output();
  ASSERT_TRUE(beatsAs("9.0.0")) << log();
  measured("manifest seen to version 9.0.0 heartbeating", "update_heartbeat_seconds", seen);
  ASSERT_TRUE(logSays("version 9.0.0 registered with the coordinator")) << log();
  measured("manifest seen to version 9.0.0 registered (the watcher's line)", "update_seconds", seen);

  // The setup ran silently over this folder and left the starting to the
  // watcher; the previous version stays beside the new one.
  EXPECT_NE(log().find("running the setup program of version 9.0.0"), std::string::npos) << log();
  EXPECT_EQ(ReadFile(app_ / "zent-gpu-worker.previous.exe"), current);
  EXPECT_NE(ReadFile(app_ / "zent-gpu-worker.exe"), current);
  EXPECT_EQ(stillRunning("zent-gpu-worker.exe"), 1);
  EXPECT_TRUE(testing::Eventually([] { return stillRunning("zent-gpu-worker.previous.exe") == 0; }, 30s));
}

TEST_F(WineUpdateTest, AReleaseThatCannotStartIsRolledBack) {
  // Its "worker" is a program that ends at once with exit code 2.
  ASSERT_TRUE(publish("9.1.0", "2026-02-01T00:00:00Z", build_ / "tests" / "process_child_win.exe", "9.1.0"))
      << makensisOutput();
  const std::string current = ReadFile(app_ / "zent-gpu-worker.exe");

  auto worker = Worker({"-server", url_});
  ASSERT_TRUE(worker->WaitFor("version 9.1.0 downloaded; its setup program replaces this worker", 180s))
      << worker->Output();
  const auto downloaded = std::chrono::steady_clock::now();
  EXPECT_EQ(worker->Wait(60s), 0) << worker->Output();
  ASSERT_TRUE(logSays("version 9.1.0 exited 3 times before registering; rolled back to version 1.2.5, and "
                      "version 9.1.0 is never tried again / 版本 9.1.0 未能正常運作，已回復到版本 1.2.5，之後不再嘗試版本 9.1.0"))
      << log();
  measured("setup downloaded to rolled back", "rollback_seconds", downloaded);
  ASSERT_TRUE(logSays("no update: version 9.1.0 was rolled back before and is never tried again")) << log();
  measured("setup downloaded to version 1.2.5 running and checking again", "rollback_running_seconds", downloaded);
  EXPECT_EQ(ReadFile(app_ / "zent-gpu-worker.exe"), current);
  EXPECT_EQ(stillRunning("zent-gpu-worker.exe"), 1);
}

// The 9.0.0 build offered as 9.2.0: it runs and registers, but never as the
// version on trial. When its time is up the watcher asks it to stop through
// its tray window and rolls back; nothing showed the release itself at
// fault, so it is tried again later rather than marked bad.
TEST_F(WineUpdateTest, AReleaseThatNeverRegistersIsStoppedAndRolledBack) {
  ASSERT_TRUE(publish("9.2.0", "2026-03-01T00:00:00Z", build_ / "tests" / "zent-gpu-worker-next.exe", "9.0.0"))
      << makensisOutput();
  const std::string current = ReadFile(app_ / "zent-gpu-worker.exe");
  extraEnv_.push_back("ZENT_UPDATE_TRIAL_SECONDS=15");

  auto worker = Worker({"-server", url_});
  ASSERT_TRUE(worker->WaitFor("version 9.2.0 downloaded; its setup program replaces this worker", 180s))
      << worker->Output();
  const auto downloaded = std::chrono::steady_clock::now();
  // The build on trial would take 9.2.0 itself otherwise: it only says so.
  std::string config = ReadFile(app_ / "config.yaml");
  config.replace(config.find("update: auto"), 12, "update: notify");
  WriteFile(app_ / "config.yaml", config);
  EXPECT_EQ(worker->Wait(60s), 0) << worker->Output();
  ASSERT_TRUE(logSays("version 9.2.0 did not register within 15s of its start; rolled back to version 1.2.5")) << log();
  measured("setup downloaded to rolled back (15 s window)", "rollback_window_seconds", downloaded);
  const std::string text = log();
  const size_t started = text.find("started version 9.2.0 on trial");
  ASSERT_NE(started, std::string::npos) << text;
  EXPECT_NE(text.find("shutdown (WM_CLOSE)", started), std::string::npos) << text;
  ASSERT_TRUE(logSays("no update: version 9.2.0 was rolled back 1 time(s) for a reason that may lie with this "
                      "computer; it is tried again after"))
      << log();
  EXPECT_EQ(ReadFile(app_ / "zent-gpu-worker.exe"), current);
  EXPECT_EQ(stillRunning("zent-gpu-worker.exe"), 1);
}

}  // namespace
}  // namespace zent::worker
