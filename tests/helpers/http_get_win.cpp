// One GET through the worker's HTTP client, for the tests that run it under
// Wine against a server on Linux loopback: http_get_win URL [CA_FILE].
// Prints the status and body and exits 0, or prints the error and exits 1.
#include <cstdio>
#include <string>

#include "http/http.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  zent::http::Request req{.url = argv[1]};
  if (argc > 2) req.ca_file = argv[2];
  auto got = zent::http::Do(zent::Background(), req);
  if (!got) {
    std::printf("error: %s\n", got.error().Message().c_str());
    return 1;
  }
  std::printf("status %d: %s\n", got->status, got->body.c_str());
  return 0;
}
