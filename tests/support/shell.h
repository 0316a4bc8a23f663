// Runs a shell command for tests that drive programs we did not write.
#pragma once
#include <string>

// Runs cmd with sh; appends its stdout and stderr to out. The exit code, or
// -1 when it could not run or ended by a signal.
int RunShell(const std::string& cmd, std::string& out);
