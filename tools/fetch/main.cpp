// zent-fetch: one pinned download from the command line, with the worker's
// deployment settings and its logging, for owners checking a mirror and for
// the download benchmark.
//
//   zent-fetch [-config config.yaml] -name NAME -sha256 HEX -sums URL [-sums URL]
//              -url URL [-url URL ...] -dest PATH [-max-bytes N]
//
// Flags follow the worker's syntax (one or two dashes, "-x v" or "-x=v");
// -sums and -url may be repeated and keep their order. Exit code 0 when PATH
// holds the verified file, 1 after printing the error.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "configstore/store.h"
#include "deploy/deploy.h"
#include "mirror/mirror.h"
#include "shutdown/shutdown.h"

namespace {

using namespace zent;

const Error errHelp = Error::New("flag: help requested");

constexpr const char* kUsage =
    "usage: zent-fetch [-config config.yaml] -name NAME -sha256 HEX -sums URL [-sums URL]\n"
    "                  -url URL [-url URL ...] -dest PATH [-max-bytes N]\n";

struct Args {
  std::string config;
  mirror::Spec spec;
};

Result<Args> parse(const std::vector<std::string>& argv) {
  std::map<std::string, std::vector<std::string>> given;
  const std::vector<std::string> known = {"config", "name", "sha256", "sums", "url", "dest", "max-bytes"};
  for (size_t i = 0; i < argv.size();) {
    std::string s = argv[i++];
    if (s == "--") break;
    if (s.size() < 2 || s[0] != '-') return Fail(Errorf("unexpected argument {}", s));
    std::string name = s.substr(s[1] == '-' ? 2 : 1), value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (std::find(known.begin(), known.end(), name) != known.end()) {
      if (i >= argv.size()) return Fail(Errorf("flag needs an argument: -{}", name));
      value = argv[i++];
    }
    if (name == "h" || name == "help") return Fail(errHelp);
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return Fail(Errorf("flag provided but not defined: -{}", name));
    }
    given[name].push_back(value);
  }
  auto last = [&](const char* name) { return given.count(name) ? given[name].back() : std::string(); };
  Args a;
  a.config = last("config");
  a.spec.Name = last("name");
  a.spec.SHA256 = last("sha256");
  a.spec.SumsURLs = given["sums"];
  a.spec.FileURLs = given["url"];
  a.spec.Dest = last("dest");
  if (std::string max = last("max-bytes"); !max.empty()) {
    auto n = config::ParseInt64(max);
    if (!n) return Fail(Errorf("invalid value {} for -max-bytes: {}", max, n.error()));
    a.spec.MaxBytes = *n;
  }
  return a;
}

// The deployment: built in, with the network: section of the given file.
Result<deploy::Network> network(const std::string& path) {
  if (path.empty()) return deploy::Builtin();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("load config: open {}: cannot read it", path));
  std::stringstream text;
  text << in.rdbuf();
  auto store = config::Store::Parse(text.str());
  if (!store) return Fail(Wrapf(store.error(), "load config: {}", store.error()));
  return deploy::Load(*store);
}

// Returns once `a` or `b` has ended.
void waitEither(const Context& a, const Context& b) {
  auto [either, end] = WithCancel(a);
  auto onB = b.OnDone(end);
  either.Wait();
}

int run(const std::vector<std::string>& argv) {
  auto args = parse(argv);
  if (!args) {
    if (!Is(args.error(), errHelp)) std::fprintf(stderr, "%s\n", args.error().Message().c_str());
    std::fputs(kUsage, stderr);
    return Is(args.error(), errHelp) ? 0 : 1;
  }
  auto net = network(args->config);
  if (!net) {
    log::Printf("{}", net.error());
    return 1;
  }
  // An interrupt cancels the download, which then removes its temporary file
  // and fails. On Linux a signal calls `cancel`; on Windows a console event
  // runs the exit sequence instead, so that cancels the download through the
  // binding, waits for it to have returned, and ends the process with 1: 0
  // means the verified file is in place, nothing else.
  auto [ctx, cancel] = WithCancel(Background());
  auto [returned, markReturned] = WithCancel(Background());
  shutdown::InstallHandlers(cancel);
  shutdown::Bind(cancel, {.StopMiner = nullptr,
                          .KillJobs = nullptr,
                          .Drain = [returned](const Context& limit) { waitEither(returned, limit); },
                          .FlushLog = nullptr});
  shutdown::Default().SetExitCode(1);
  Error err = mirror::Download(ctx, mirror::NewClient(*net), args->spec);
  markReturned();
  if (err) {
    log::Printf("{}", err);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
