/*
 * Recognises port names that begin with the scheme in any letter case, and splits them into a host
 * and a decimal port copied into Address. A host in brackets runs to the closing bracket;
 * otherwise it ends at ':', '/' or '?'.
 */
#include "url.h"

#include <cstring>

namespace rfc2217 {

namespace {

constexpr char kScheme[] = "rfc2217://";

bool SameLetters(const char* text, const char* lower, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

bool IsUrl(const char* name) {
    // sizeof kScheme counts the terminating NUL, hence the minus one.
    return name && std::strlen(name) >= sizeof kScheme - 1 &&
           SameLetters(name, kScheme, sizeof kScheme - 1);
}

bool ParseUrl(const char* url, Address& address) {
    if (!IsUrl(url)) return false;
    const char* p = url + sizeof kScheme - 1;
    const char* hostEnd;
    const char* hostStart = p;
    if (*p == '[') {
        hostStart = p + 1;
        hostEnd = std::strchr(hostStart, ']');
        if (!hostEnd) return false;
        p = hostEnd + 1;
    } else {
        while (*p && *p != ':' && *p != '/' && *p != '?') ++p;
        hostEnd = p;
    }
    const std::size_t hostLength = static_cast<std::size_t>(hostEnd - hostStart);
    if (hostLength == 0 || hostLength >= Address::kHostCapacity || *p != ':') return false;
    std::memcpy(address.host, hostStart, hostLength);
    address.host[hostLength] = '\0';
    ++p;
    unsigned long value = 0;
    std::size_t digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 6) {
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        address.port[digits++] = *p++;
    }
    address.port[digits] = '\0';
    if (digits == 0 || value == 0 || value > 65535) return false;
    // Anything other than the end, '/' or '?' after the digits, such as a seventh digit, rejects
    // the name.
    return *p == '\0' || *p == '/' || *p == '?';
}

}  // namespace rfc2217
