// The accounts command of the vireo binary: import, export and list the
// account database of the working directory without running the server.
#pragma once
#include <string>
#include <vector>

// Runs "accounts import FILE.json | export | list" with args being the words
// after "accounts". Requires: the caller holds the directory's lock and has
// changed into the working directory (and loaded the drive table). Output
// goes to stdout, messages to stderr. Returns the exit code: 0 success, 1
// bad usage, bad input (nothing is written then) or an unusable database.
int RunAccountsTool(const std::vector<std::string>& args);
