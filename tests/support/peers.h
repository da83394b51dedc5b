// The npm test peers of tests/peers (ethers and friends) run as scripts:
// a JSON array of requests on standard input, a JSON array of answers, one
// per request, on standard output.
#pragma once

#include <string>

#include "base/json.h"

namespace zent::testing {

// Runs tests/peers/<script> with node on `requests`. Fails the running test
// (and returns null) when node or the peers are missing, the script fails,
// or the answer is not an array of the same length.
Json AskPeer(const std::string& script, const Json& requests);

}  // namespace zent::testing
