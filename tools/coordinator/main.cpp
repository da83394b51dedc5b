// zent-coordinator: the reference coordinator on loopback. Prints
// "listening on http://HOST:PORT" on standard output once it accepts
// connections, logs one line per request on standard error, and runs until
// it is stopped.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "tools/coordinator/coordinator.h"

namespace {

constexpr const char* kUsage = R"(usage: zent-coordinator [options]
  --listen HOST:PORT      address to serve (default 127.0.0.1:0, a free port)
  --job JSON              queue a job, e.g. '{"id":7,"task_type":"llama_cpp","payload":"{...}"}'
                          (repeatable; a payload given as an object is sent as its JSON text)
  --jobs FILE             queue the jobs of a JSON array in FILE, after those of --job
  --refuse-status CODE    answer registrations with this status...
  --refuse-body TEXT      ...and this body (default empty)
  --refuse-times N        ...only the first N times, then accept
  --max-skew SECONDS      largest accepted clock difference (default 300)
)";

[[noreturn]] void Usage(const std::string& why) {
  if (!why.empty()) std::cerr << "zent-coordinator: " << why << "\n";
  std::cerr << kUsage;
  std::exit(2);
}

int ToInt(const std::string& flag, const std::string& text) {
  try {
    size_t used = 0;
    long long v = std::stoll(text, &used);
    if (used == text.size()) return static_cast<int>(v);
  } catch (const std::exception&) {
  }
  Usage(flag + " needs a number, not \"" + text + "\"");
}

zent::Json ParseJSON(const std::string& what, const std::string& text) {
  zent::Json v = zent::Json::parse(text, nullptr, false);
  if (v.is_discarded()) Usage(what + " is not valid JSON");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  zent::coordinator::Config config;
  std::string listen = "127.0.0.1:0";
  std::vector<std::string> job_files;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "-h" || flag == "--help") Usage("");
    if (i + 1 >= argc) Usage(flag + " needs a value");
    std::string value = argv[++i];
    if (flag == "--listen") {
      listen = value;
    } else if (flag == "--job") {
      config.jobs.push_back(ParseJSON("--job", value));
    } else if (flag == "--jobs") {
      job_files.push_back(value);
    } else if (flag == "--refuse-status") {
      config.refuse_status = ToInt(flag, value);
    } else if (flag == "--refuse-body") {
      config.refuse_body = value;
    } else if (flag == "--refuse-times") {
      config.refuse_times = ToInt(flag, value);
    } else if (flag == "--max-skew") {
      config.max_skew_sec = ToInt(flag, value);
    } else {
      Usage("unknown option " + flag);
    }
  }
  for (const auto& file : job_files) {
    std::ifstream in(file);
    if (!in) Usage("cannot read " + file);
    std::stringstream text;
    text << in.rdbuf();
    zent::Json jobs = ParseJSON(file, text.str());
    if (!jobs.is_array()) Usage(file + " must hold a JSON array of jobs");
    for (auto& job : jobs) config.jobs.push_back(job);
  }
  for (const auto& job : config.jobs) {
    if (!job.is_object() || !job.contains("id") || !job["id"].is_number_integer()) {
      Usage("every job needs an integer \"id\"");
    }
  }

  auto colon = listen.rfind(':');
  if (colon == std::string::npos) Usage("--listen needs HOST:PORT");
  std::string host = listen.substr(0, colon);

  // Stop on INT or TERM by waiting for them here rather than dying in a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  zent::coordinator::Coordinator coordinator(std::move(config));
  zent::coordinator::Server server(coordinator);
  auto port = server.Start(host, ToInt("--listen", listen.substr(colon + 1)));
  if (!port) {
    std::cerr << "zent-coordinator: " << port.error().Message() << "\n";
    return 1;
  }
  std::printf("listening on http://%s:%d\n", host.c_str(), *port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  zent::log::Printf("stopping on signal {}", sig);
  server.Stop();
  return 0;
}
