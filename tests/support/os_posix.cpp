#include <stdlib.h>
#include <unistd.h>

#include "support/os.h"

namespace zent::testing::detail {

int ProcessID() { return static_cast<int>(::getpid()); }

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace zent::testing::detail

namespace zent::testing {

bool UnderWine() { return false; }

}  // namespace zent::testing
