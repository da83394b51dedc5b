// The operating-system half of TestProgram.
#pragma once

#include <string>
#include <vector>

#include "support/child.h"

namespace zent::testing::detail {

TestProgram::OsPtr StartProgram(const std::vector<std::string>& args,
                                                  const ErrorTo& err);
int ProgramPid(const TestProgram::Os& os);
// Blocking read of its standard output; 0 at the end.
long ReadOutput(TestProgram::Os& os, char* buf, unsigned long size);
void WriteInput(TestProgram::Os& os, const std::string& bytes);
void CloseInput(TestProgram::Os& os);
int WaitProgram(TestProgram::Os& os);
void KillProgram(TestProgram::Os& os);
std::string ExeSuffix();

}  // namespace zent::testing::detail
