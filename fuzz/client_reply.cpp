// The coordinator's replies: a job and an acknowledgement decoded from any
// body, whole, cut short by a failed transfer, or past the size limit.
// The first byte says how the body arrived; the rest is the body.
#include <string>

#include "client/decode.h"
#include "fuzz/fuzz.h"

using namespace zent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  http::Response res;
  res.status = 200;
  res.truncated = (data[0] & 1) != 0;
  if (data[0] & 2) res.body_error = Error::New("read: connection reset by peer");
  res.body = std::string(fuzz::Text(data + 1, size - 1));

  int64_t id = 0;
  std::string taskType, payload;
  Error jobErr = client::DecodeReply(res, "Job", {{"id", &id}, {"task_type", &taskType}, {"payload", &payload}});
  ZENT_FUZZ_CHECK(!res.truncated || jobErr);

  bool ok = false;
  std::string message;
  (void)client::DecodeReply(res, "ack", {{"ok", &ok}, {"error", &message}});
  return 0;
}
