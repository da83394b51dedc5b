// A program that only runs until it is killed: a child of the test whose
// process ID the owner-use watch must count as the worker's own.
#include <chrono>
#include <thread>

int main() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
