// The few operating-system calls of the test support, one file per host.
#pragma once

#include <optional>
#include <string>

namespace zent::testing::detail {

int ProcessID();
// Sets the variable, or removes it for nullopt.
void SetEnv(const std::string& name, const std::optional<std::string>& value);

}  // namespace zent::testing::detail
