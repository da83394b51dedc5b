#include <string>
#include <vector>

#include "worker/worker.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return zent::worker::Main(args);
}
