#include "base/log.h"

int main() {
  zent::log::Print("worker 1.2.5");
  return 0;
}
