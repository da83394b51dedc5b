#include "deploy/deploy.h"

namespace zent::deploy {

std::string_view HostOS() { return "windows"; }

}  // namespace zent::deploy
