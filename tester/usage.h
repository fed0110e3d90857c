// The texts that explain Ombrel: the usage screen of a bad command line and the help
// text of the '?' key.
#pragma once

#include <string>

namespace ombrel {

// The program's name from its path: after the last backslash (or slash), up to the
// first dot.
std::string BaseName(const char* path);
void PrintUsage(const char* programPath);
void PrintHelp();

}  // namespace ombrel
