// A first start's choice of files, as a Windows worker started with the
// test's environment makes it: boot::Prepare without flags, then one line
// each for the config file, the coordinator, the key file and the identity
// directory, or "error: ..." when Prepare fails. The output is UTF-8.
#include <cstdio>
#include <string>

#include "boot/boot.h"

int main() {
  auto prep = zent::boot::Prepare({});
  if (!prep) {
    std::printf("error: %s\n", prep.error().Message().c_str());
    return 1;
  }
  auto identity = zent::boot::IdentityDir();
  std::printf("config: %s\nserver: %s\nkey: %s\nidentity: %s\n", prep->ConfigPath.c_str(),
              prep->Config.ServerEndpoint.c_str(), prep->KeyPath.c_str(),
              identity ? identity->c_str() : identity.error().Message().c_str());
  return 0;
}
