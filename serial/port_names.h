// Port names both serial backends resolve alike: \\.\COM<n> stands for the port that
// the variable TELVAR_COM<n> names, where the platform sets it.
#pragma once

namespace serial_os {
namespace port_names {

struct ComName {
    unsigned number = 0;
    char variable[24] = {};  // "TELVAR_COM<n>"
};

// "\\.\COM<n>" gives n and the name of its variable; false for any other name.
bool ParseCom(const char* name, ComName& com);

}  // namespace port_names
}  // namespace serial_os
