// What both platforms' port lists share.
#include "port_list.h"

#include <cstdlib>

namespace serial_os {
namespace port_list {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool NameBefore(const char* a, const char* b) {
    while (*a != '\0' && *b != '\0') {
        // Digit runs compare by value: ttyS2 against ttyS10 compares 2 with 10, so it returns
        // true. Equal values skip both runs, so COM01 and COM1 go on as equal.
        if (IsDigit(*a) && IsDigit(*b)) {
            char* endA = nullptr;
            char* endB = nullptr;
            const unsigned long long na = std::strtoull(a, &endA, 10);
            const unsigned long long nb = std::strtoull(b, &endB, 10);
            if (na != nb) return na < nb;
            a = endA;
            b = endB;
            continue;
        }
        if (*a != *b) return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
        ++a;
        ++b;
    }
    // True only when a ran out first; equal names give false.
    return *a == '\0' && *b != '\0';
}

}  // namespace port_list
}  // namespace serial_os
