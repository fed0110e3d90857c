// Program-wide state of Ombrel.
#pragma once

#include <string>

namespace ombrel {

// The one port slot Ombrel uses in every library call.
constexpr unsigned short kSlot = 7;

struct Modes {
    bool quiet = false;
    bool debug = false;
};
extern Modes modes;

// How Ombrel's lines on standard error begin: its base name, and the port as the command
// line named it ("COM3", "/dev/ttyUSB0").
struct Labels {
    std::string program = "ombrel";
    std::string port;
};
extern Labels labels;

}  // namespace ombrel
