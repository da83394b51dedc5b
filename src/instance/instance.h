// One worker per user and sign-in. The entry point takes the lock before
// anything else; a second start finds it taken, wakes the first (whose tray
// menu opens) and exits.
//
// Windows: the named mutex "Local\ZENT-GPU-Worker-<user SID>" and the
// auto-reset event of the same name with "-show".
// A worker for one card of its own adds the card's folder name
// ("-gpu-<UUID>") to these names: one worker per card and user.
// A retry request (-retry) takes the same way, as the event "-retry".
// Linux: an flock'd file "ZENT-GPU-Worker-<uid>.lock" in the directory given
// to Acquire (the identity directory), which also carries a record lock of
// its open file (F_OFD_SETLK) for Held, and a FIFO "ZENT-GPU-Worker-<uid>-show"
// beside it whose bytes are requests (a show or a retry). Both are the user's own
// (0600, checked); the system frees the lock when the process ends in any way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zent::instance {

// "worker already running", recognised by identity.
extern const Error ErrAlreadyRunning;

// The single-instance lock. Held until Release, destruction, or the end of
// the process.
class Lock {
 public:
  Lock() = default;
  explicit Lock(std::function<void()> release) : release_(std::move(release)) {}
  Lock(Lock&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { Release(); }

  // Gives the lock back; safe more than once and on no lock.
  void Release();

 private:
  std::function<void()> release_;
};

// Takes the lock. ErrAlreadyRunning when another worker of this user holds
// it. Linux: `dir` holds the lock file and is created (0700) when missing;
// Windows: `dir` is not used. `card` is the card folder of a worker for one
// card, empty otherwise. SignalFirst and WatchActivate use the `dir` and
// `card` of the last call.
Result<Lock> Acquire(const std::string& dir, std::string_view card = {});

// Whether a worker of this user holds the lock now, found without taking
// the lock: a worker starting at that moment must not find it taken by the
// one who looks, and exit. Linux: `dir` is the lock's directory; a test of
// the lock file's record lock (F_OFD_GETLK) says whether it is held, seen
// from any PID namespace, and the kernel's table of file locks
// (/proc/locks) tells for a worker that took the flock alone. Windows:
// whether the named mutex exists (the look opens it for an instant).
Result<bool> Held(const std::string& dir, std::string_view card = {});

// What a later start asks of the worker that holds the lock: to show
// itself (any start does), or to retry its failed idle work (-retry).
enum class Request { Show, Retry };

// The lock of one card, shared by every user of the machine: while a worker
// (plain or of the card's own) serves the card, no other worker, of this
// user or another, may. `key` names the card (its UUID, else "index-<n>").
// Linux: the abstract socket "@zent-gpu-worker-card-<key>", which no file
// stands for (nothing another user could make first, link or leave behind)
// and which the kernel frees when its process ends in any way; a start
// that finds it taken asks the holder's credentials of the kernel.
// Windows: the mutex "Global\ZENT-GPU-Worker-Card-<key>".
// ErrCardHeld (as the detail of the error, whose text names the holder as
// far as the system tells: "process 4711 of user alice") when it is taken.
struct CardHeld {
  int64_t pid = 0;   // 0: not known (another PID namespace, Windows)
  std::string user;  // empty: not known
};
Result<Lock> AcquireCard(std::string_view key);
std::string CardLockName(std::string_view key);

// Wakes the worker that holds the lock. Nothing is reported; a request sent
// while no worker watches is lost.
void SignalFirst();

// Sends `r` to the worker that holds the lock of `dir` and `card` (as given
// to Acquire), without taking the lock. An error when no worker watches for
// requests there.
Error Send(Request r, const std::string& dir, std::string_view card = {});

// Starts the background watcher that runs the activation action for each
// request (requests that arrive together may make one activation). Without
// the event or FIFO nothing happens.
void WatchActivate();

// Sets the activation action, replacing any earlier one. It runs on the
// watcher's thread and should return at once.
void OnActivate(std::function<void()> fn);
// The same for any request; OnActivate is OnRequest(Request::Show, fn).
void OnRequest(Request r, std::function<void()> fn);

// Names of the lock and the activation event for the user `sid` (the SID on
// Windows, the uid on Linux) and the card folder `card` (empty: no card).
std::string MutexName(std::string_view sid, std::string_view card = {});
std::string EventName(std::string_view sid, std::string_view card = {});
// Windows: the auto-reset event a retry request sets ("-retry").
std::string RetryEventName(std::string_view sid, std::string_view card = {});

// Internal, exposed for tests.
std::string currentUserSID();
// "-" and the identifier trimmed, without slashes, colons and backslashes;
// empty when nothing is left.
std::string sidSuffix(std::string_view sid);
// How CreateMutex's outcome reads: `code` is its last error (0 for none) and
// `callError` that error as text. 183 (exists) and 5 (access denied, another
// user's object of the same name) mean already running.
Error classifyMutex(bool handle, uint32_t code, const Error& callError, uint32_t exists = 183,
                    uint32_t denied = 5);
// Runs the activation action, outside the lock that guards it.
void fireActivate();
// Runs the action of `r`, the same way.
void fire(Request r);
// Linux: the byte a request is on the FIFO (a start of any version writes
// 1, a show), and the request a byte is; none for a byte no request uses.
char requestByte(Request r);
std::optional<Request> byteRequest(char b);

}  // namespace zent::instance
