// Where the running program's executable is.
#pragma once
#include <string>

// The executable's full path (from /proc/self/exe), or empty when it cannot be read.
std::string executable_path();
