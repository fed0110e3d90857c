// Windows: a COM port is opened for one user only, so the open itself says "in use".
#include "port_users.h"

namespace serial_os {

bool InUseElsewhere(const char*, char*, std::size_t) {
    return false;
}

}  // namespace serial_os
