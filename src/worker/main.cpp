#include <string>
#include <vector>

#include "worker/worker.h"

int main(int argc, char** argv) { return zent::worker::Main(zent::worker::programArgs(argc, argv)); }
