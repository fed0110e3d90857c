// Names of network serial ports: rfc2217://HOST:PORT. HOST is an IPv4 address, an IPv6
// address in brackets or a host name; the port is required; anything after it ("/path",
// "?options") is ignored.
#pragma once

#include <cstddef>

namespace rfc2217 {

// Whether the name asks for a network port (the scheme, in any case).
bool IsUrl(const char* name);

struct Address {
    static constexpr std::size_t kHostCapacity = 256;
    char host[kHostCapacity] = {};
    char port[8] = {};  // 1 to 65535, in decimal
};

// False for anything that is not a whole rfc2217://HOST:PORT.
bool ParseUrl(const char* url, Address& address);

}  // namespace rfc2217
