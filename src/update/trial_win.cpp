// On Windows the release's setup program replaces the worker and starts it
// again itself (as an install over an older version does); no watcher is
// started there, so no start of the worker is ever one.
#include "update/update.h"

namespace zent::update {

std::optional<int> WatchTrialIfAsked(const std::vector<std::string>&, Duration,
                                     const std::function<void(const std::string&)>&) {
  return std::nullopt;
}

}  // namespace zent::update
