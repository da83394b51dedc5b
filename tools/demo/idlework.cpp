// zent-demo-idlework: the idle work `make demo` shows, served the way the
// real downloads are: the tests' miner package (its start script runs the
// tests' Rigel) and Folding@home substitute behind an HTTPS mirror on
// loopback with a throwaway CA. Writes the `network:` section that pins
// them to the file named by its argument, prints "ready", and serves until
// its standard input closes.
//   ZENT_BUILD_DIR=build zent-demo-idlework NETWORK_YAML
#include <cstdio>
#include <iostream>
#include <string>

#include "support/idlework.h"
#include "support/support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zent-demo-idlework NETWORK_YAML\n";
    return 2;
  }
  zent::testing::IdleWorkMirror mirror;
  if (!mirror.Started()) {
    std::cerr << "the mirror did not start: " << mirror.Error() << "\n";
    return 1;
  }
  zent::testing::WriteFile(argv[1], mirror.NetworkSection());
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
