// Linux: the holders of a tty are found by its device number, among the open files of
// /proc/<pid>/fd and the consoles of /sys/class/tty/console/active. A process of
// another user is seen only by root. Plain system calls into fixed buffers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "folder_entries.h"
#include "platform.h"
#include "port_names.h"
#include "port_users.h"

namespace {

constexpr std::size_t kPathSize = 512;

bool SameDevice(const char* path, dev_t device) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == device;
}

bool IsConsole(dev_t device) {
    const int fd = open("/sys/class/tty/console/active", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char names[256];
    const ssize_t n = read(fd, names, sizeof names - 1);
    close(fd);
    if (n <= 0) return false;
    names[n] = '\0';
    // Names separated by blanks: "ttyS0 tty0".
    for (const char* name = names; *name != '\0';) {
        const std::size_t length = std::strcspn(name, " \n");
        char path[64];
        std::snprintf(path, sizeof path, "/dev/%.*s", static_cast<int>(length), name);
        if (length > 0 && SameDevice(path, device)) return true;
        name += length;
        name += std::strspn(name, " \n");
    }
    return false;
}

// Another process with the device open: its number and name into why.
bool HeldByProcess(dev_t device, char* why, std::size_t size) {
    const pid_t self = getpid();
    return serial_os::AnyEntry("/proc", [&](const char* pid) {
        if (pid[0] < '1' || pid[0] > '9' || std::atol(pid) == self) return false;
        char folder[64];
        std::snprintf(folder, sizeof folder, "/proc/%s/fd", pid);
        const bool holds = serial_os::AnyEntry(folder, [&](const char* fd) {
            char path[kPathSize];
            std::snprintf(path, sizeof path, "%s/%s", folder, fd);
            return SameDevice(path, device);
        });
        if (!holds) return false;
        char comm[64] = {};
        std::snprintf(folder, sizeof folder, "/proc/%s/comm", pid);
        const int file = open(folder, O_RDONLY | O_CLOEXEC);
        if (file >= 0) {
            const ssize_t n = read(file, comm, sizeof comm - 1);
            close(file);
            if (n > 0) comm[comm[n - 1] == '\n' ? n - 1 : n] = '\0';
        }
        std::snprintf(why, size, "in use by another process (%s, pid %s)", comm, pid);
        return true;
    });
}

}  // namespace

namespace serial_os {

bool InUseElsewhere(const char* name, char* why, std::size_t size) {
    if (name == nullptr) return false;
    char storage[kPathSize];
    PortError error;
    port_names::ComName com;
    if (port_names::ParseCom(name, com)) {
        name = platform::Current().comPortName(com, name, storage, sizeof storage, error);
        if (name == nullptr) return false;
    }
    struct stat info;
    if (stat(name, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
    if (IsConsole(info.st_rdev)) {
        std::snprintf(why, size, "the system console (the kernel writes its messages there)");
        return true;
    }
    return HeldByProcess(info.st_rdev, why, size);
}

}  // namespace serial_os
