// Every running worker of this user, found by what each one publishes about
// itself: the setup and an update's watcher stop them all (the plain worker
// and each card's), and start each one again with its own arguments.
//
// Windows: each worker, once it holds its lock, writes one small file into
// %LOCALAPPDATA%\ZENT\gpu-share\workers (its process id as the name, "<pid>.json",
// only the user's own to open) with its process id, its creation time, its
// executable and its arguments, and removes it as it lets the lock go. A
// worker that crashed leaves its file behind; Windows hands process ids out
// again, so a file counts for a process only while that process started at
// the recorded time from the recorded executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace zent::instance {

// What one worker publishes about itself.
struct Published {
  int64_t pid = 0;
  // The process's creation time as the system keeps it (Windows: 100 ns
  // steps since 1601); never 0 in a record that can be trusted.
  uint64_t created = 0;
  std::string exe;                // its executable, as the system names it
  std::vector<std::string> args;  // its arguments after the program's name
  std::string card;               // the card folder of a card's worker; empty for the plain one
};

// The record's bytes, and back. ParseRecord refuses a record without a
// process id, creation time or executable.
std::string FormatRecord(const Published& p);
Result<Published> ParseRecord(std::string_view bytes);

// What the system says now of the process under a record's id: when it was
// created and its executable; nullopt when no such process runs (or it has
// ended and only a handle keeps it).
struct Seen {
  uint64_t created = 0;
  std::string exe;
};

enum class Still {
  Same,    // the worker that published the record, still running
  Gone,    // no process under that id any more
  Reused,  // the id now names another process
};

// Whether `p` still stands for a live worker: the process under its id was
// created at the recorded time from the recorded executable (its path
// compared without regard to ASCII case, as Windows names files). An
// unknown (0) creation time on either side is never a match.
Still Judge(const Published& p, const std::optional<Seen>& seen);

// Windows (the setup and the update's watcher; nothing uses them elsewhere):

// The folder of the records: %LOCALAPPDATA%\ZENT\gpu-share\workers.
Result<std::filesystem::path> WorkersDir();

// This process's record, written when it takes its lock; the returned path
// is the file to remove when it lets the lock go.
Result<std::filesystem::path> PublishSelf(std::string_view card);

// Every live worker of this user found in the records, this process left
// out; records of processes that have gone (or whose id another process
// took) are removed on the way.
std::vector<Published> LiveWorkers();

struct StopOptions {
  // Only the workers of this program (the same file); empty: every worker.
  std::filesystem::path exe;
  // The class of the worker's tray window, whose WM_CLOSE runs its ordered
  // shutdown; what another start and the tray's Quit do.
  std::string windowClass;
  // How long the ordered shutdown may take before the process is ended.
  Duration grace = std::chrono::seconds(30);
};

// Stops every live worker `opt` selects: asks each one to stop (its tray
// window), ends those still running after `opt.grace`, and waits for each
// process's end (its program file is free then). Only processes of this
// user are touched: each is checked against its record (creation time and
// executable) and its owner through one handle, which also ends it.
struct Stopping {
  std::vector<Published> stopped;  // to start again
  std::vector<Published> running;  // could not be stopped
};
Stopping StopWorkers(const StopOptions& opt);

// Starts the worker of `p` again: its executable with its own arguments,
// from the executable's folder.
Error StartAgain(const Published& p);

}  // namespace zent::instance
