// The entries of a folder on Linux, read with getdents64 into a buffer of the caller's
// stack: opendir would allocate, and the port list and the port users allocate nothing.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace serial_os {

// Calls visit(name) for every entry but "." and ".." until it returns true; true then.
// A folder that cannot be read has no entries.
template <typename Visit>
bool AnyEntry(const char* folder, Visit visit) {
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
    constexpr std::size_t kLengthAt = 16;
    constexpr std::size_t kNameAt = 19;
    alignas(8) char buffer[4096];
    bool found = false;
    while (!found) {
        const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n && !found;) {
            std::uint16_t length = 0;
            std::memcpy(&length, buffer + at + kLengthAt, sizeof length);
            const char* name = buffer + at + kNameAt;
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) found = visit(name);
            at += length;
        }
    }
    close(fd);
    return found;
}

}  // namespace serial_os
