#include "process/process.h"

#include <unordered_map>
#include <unordered_set>

#include "process/internal.h"

namespace zent::process {

const Error ErrExit = Error::New("process exited unsuccessfully");
const Error ErrNotFound = Error::New("executable file not found");
const Error ErrNoSnapshot = Error::New("no process snapshot");

Error checkOptions(const Options& opts, bool forRun) {
  if (opts.program.empty()) return Error::New("exec: no command");
  if (opts.stdout_to == Stream::Stdout) return Error::New("exec: standard output cannot go to itself");
  if (!forRun && (opts.stdout_to == Stream::Capture || opts.stderr_to == Stream::Capture)) {
    return Error::New("exec: capture needs Run; send a long-running child's output to a file");
  }
  if (opts.stdout_to == Stream::File && opts.stdout_file.empty()) {
    return Error::New("exec: standard output file not named");
  }
  if (opts.stderr_to == Stream::File && opts.stderr_file.empty()) {
    return Error::New("exec: standard error file not named");
  }
  return {};
}

Error completionError(const ExitStatus& status, const Error& cancelled) {
  if (cancelled) return cancelled;
  if (status.Success()) return {};
  return Error::Wrap(ErrExit, status.String());
}

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  // Backslashes are literal unless they precede a quote; then each one must
  // be doubled, and a quote of the argument itself takes one more.
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote follows: double the trailing backslashes.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string WindowsCommandLine(std::string_view program, std::span<const std::string> args) {
  std::string line = QuoteWindowsArg(program);
  for (const auto& a : args) {
    line += ' ';
    line += QuoteWindowsArg(a);
  }
  return line;
}

std::vector<uint32_t> Descendants(std::span<const ProcEntry> entries, uint32_t root,
                                  const std::function<bool(const ProcEntry&)>& linkValid) {
  std::unordered_set<uint32_t> set{root};
  std::vector<uint32_t> found;
  for (bool added = true; added;) {
    added = false;
    for (const auto& e : entries) {
      if (set.contains(e.ppid) && !set.contains(e.pid) && (!linkValid || linkValid(e))) {
        set.insert(e.pid);
        found.push_back(e.pid);
        added = true;
      }
    }
  }
  return found;
}

std::vector<uint32_t> DescendantsOf(std::span<const ProcEntry> entries, const ProcEntry& root) {
  std::unordered_map<uint32_t, uint64_t> created;
  for (const auto& e : entries) created.emplace(e.pid, e.created);
  auto rootNow = created.find(root.pid);
  if (root.created == 0 || rootNow == created.end() || rootNow->second != root.created) return {};
  return Descendants(entries, root.pid, [&](const ProcEntry& e) {
    auto parent = created.find(e.ppid);  // in the set, so in the snapshot
    return e.created != 0 && parent != created.end() && parent->second != 0 && e.created >= parent->second;
  });
}

Completion Run(const Context& ctx, const Options& opts) {
  Completion c;
  if (Error e = checkOptions(opts, true)) {
    c.error = e;
    return c;
  }
  if (ctx.Done()) {
    c.error = ctx.Err();
    return c;
  }
  captureBuffer out(opts.capture_limit), err(opts.capture_limit);
  runOutcome r = runCaptured(ctx, opts, out, err);
  c.started = r.started;
  c.out = std::move(out.data);
  c.err_out = std::move(err.data);
  c.out_truncated = out.truncated;
  c.err_truncated = err.truncated;
  if (!r.status) {
    c.error = r.status.error();
    return c;
  }
  c.status = *r.status;
  c.error = completionError(c.status, r.cancelled ? ctx.Err() : Error());
  return c;
}

}  // namespace zent::process
