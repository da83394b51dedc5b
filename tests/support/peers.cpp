#include "support/peers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/support.h"

namespace zent::testing {

namespace fs = std::filesystem;

namespace {

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

Json AskPeer(const std::string& script, const Json& requests) {
  const fs::path node = "/usr/bin/node";
  const fs::path peers = SourceDir() / "tests/peers";
  if (!fs::exists(node)) {
    ADD_FAILURE() << node << " is missing: install nodejs (scripts/install-deps.sh does)";
    return Json();
  }
  if (!fs::exists(peers / "node_modules/ethers/package.json")) {
    ADD_FAILURE() << "the test peers are not installed in " << peers << ": run scripts/install-deps.sh";
    return Json();
  }
  TempDir dir;
  WriteFile(dir / "requests.json", requests.dump());
  std::string cmd = shellQuote(node.string()) + " " + shellQuote((peers / script).string()) + " < " +
                    shellQuote((dir / "requests.json").string());
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot start " << cmd;
    return Json();
  }
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) {
    ADD_FAILURE() << cmd << " exited with status " << status << ": " << out;
    return Json();
  }
  Json answers = Json::parse(out, nullptr, false);
  if (!answers.is_array() || answers.size() != requests.size()) {
    ADD_FAILURE() << "unexpected answer from " << script << ": " << out;
    return Json();
  }
  return answers;
}

}  // namespace zent::testing
