// The operating-system side of running the miner package: how its scripts
// are started, which stop script it may have, the computer's name for the
// launcher, and whether a program of a given name runs anywhere on the
// system. Kept apart from module mining so that it builds with the host
// modules alone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "process/process.h"

namespace zent::minerproc {

// A package script started the way the package expects: "cmd.exe" "/c"
// "call" <script> on Windows, "/bin/sh" <script> elsewhere; in `dir`, with
// no console window, its window hidden, leading a new process group.
process::Options StartScriptCmd(const std::filesystem::path& script, const std::filesystem::path& dir);

// "stop-mining.bat" on Windows, "stop-mining.sh" elsewhere.
std::string_view StopScriptName();

// The computer's host name; empty when it cannot be read.
std::string HostName();

// Whether any process of the system is called `name` or `name`.exe, in any
// letter case (a name that ends in ".exe" is compared as it is). Whoever
// started it.
bool AnyProcessNamed(std::string_view name);

}  // namespace zent::minerproc
