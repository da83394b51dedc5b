// config.yaml as a stranger might have written it: the store must parse or
// refuse it, and the loader must decode or refuse what the store holds.
#include "config/config.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto store = zent::config::Store::Parse(zent::fuzz::Text(data, size));
  if (!store) return 0;
  for (const char* key : {"server_endpoint", "fah", "fah.team_id", "public_good.providers", "timeshare",
                          "mining.enabled", "heartbeat_interval_sec"}) {
    (void)store->Get(key);
    (void)store->Section(key);
    (void)store->Strings(key);
  }
  (void)zent::config::Load(*store);
  return 0;
}
