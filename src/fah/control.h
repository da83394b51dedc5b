// The process side of the Folding@home client: runtimeCtrl starts the
// installed client as a hidden child on a free loopback port, watches it,
// pauses it or lets it fold through the client's local WebSocket API, and
// kills it. WSClient is the small WebSocket client for that API.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "process/process.h"

namespace zent::fah {

// The settings the client control uses (a copy of the provider's options).
struct ControlOptions {
  std::string DataDir;  // the client's data and working directory
  std::string User;
  int64_t TeamID = 0;
  int HTTPPort = 0;  // preferred local API port; 7396 when 0 or less
};

// "fah client is not running".
extern const Error errNotReady;

inline constexpr int kDefaultAPIPort = 7396;

// The first port from `prefer` to `prefer`+15 on which 127.0.0.1 can listen.
Result<int> freePort(int prefer);

// Waits until 127.0.0.1:`port` accepts a TCP connection: a try every 50 ms
// (each with 100 ms to connect) until `limit` (20 s in the worker) passes,
// which gives "fah-client did not open its local api", or `ctx` ends, which
// gives its error.
Error waitPort(const Context& ctx, int port, Duration limit = std::chrono::seconds(20));

// One short WebSocket connection per command.
struct WSClient {
  std::string URL;

  // Connects (2 s for the connection and the opening handshake), reads and
  // ignores the client's first message (2 s), sends
  // {"cmd":"state","state":<state>} as one text message (2 s) and closes
  // the connection without awaiting a reply.
  Error command(const Context& ctx, std::string_view state) const;
  Error Pause(const Context& ctx) const { return command(ctx, "pause"); }
  Error Resume(const Context& ctx) const { return command(ctx, "fold"); }
};

// The client process of one provider start. Safe for concurrent use: the
// lock is held during a whole start (so two callers never start two
// clients) but never while waiting for the port or sending a command.
class runtimeCtrl {
 public:
  runtimeCtrl(ControlOptions opt, std::string bin);
  // Kills the client and waits for the exit waiters.
  ~runtimeCtrl();
  runtimeCtrl(const runtimeCtrl&) = delete;
  runtimeCtrl& operator=(const runtimeCtrl&) = delete;

  // The client must not fold; it is started (paused) when it is not running.
  // A client that cannot be paused is killed, and one that cannot be
  // started does not fold: both count as paused.
  Error Pause(const Context& ctx);
  // The client must fold; it is started when it is not running.
  Error Resume(const Context& ctx);
  // The client runs (started if needed) and config.xml says `paused`.
  Error ensure(const Context& ctx, bool paused);
  bool alive();
  // Ends the client forcefully without waiting for it.
  void kill();
  std::string wsURL();

 private:
  bool aliveLocked() const;
  int preferredPort() const;

  std::mutex mu_;
  ControlOptions opt_;
  std::string bin_;
  process::Child cmd_;
  int port_ = 0;
  bool exited_ = false;
  // The exit waiter of the latest start; a start joins the one before.
  std::thread waiter_;
};

}  // namespace zent::fah
