#include <unistd.h>

#include "minerproc/minerproc.h"

namespace zent::minerproc {

std::string_view StopScriptName() { return "stop-mining.sh"; }

process::Options StartScriptCmd(const std::filesystem::path& script, const std::filesystem::path& dir) {
  process::Options o;
  o.program = "/bin/sh";
  o.args = {script.string()};
  o.dir = dir.string();
  o.window = process::Window::Hidden;
  o.group = process::Group::New;
  return o;
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace zent::minerproc
