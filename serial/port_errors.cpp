#include "port_errors.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace serial_os {
namespace {

// One row per port name seen; eight slots use at most eight names at a time. A row in
// use (an open under way or an open port) is never taken over for another name, so
// threads on different ports keep their details apart.
struct Row {
    char path[32] = {};
    Handle port = kInvalidHandle;
    bool opening = false;  // between Opening and Opened or OpenFailed
    ErrorDetail detail;
    bool known = false;  // detail holds a failure
    bool taken = true;   // that failure was handed to its caller
};
Row g_rows[48];  // as many as the POSIX backend has ttys and connections
std::mutex g_lock;

void Copy(char* to, std::size_t size, const char* from) {
    std::snprintf(to, size, "%s", from != nullptr ? from : "");
}

Row* ByPath(const char* path) {
    for (Row& row : g_rows) {
        if (row.path[0] != '\0' && std::strncmp(row.path, path, sizeof row.path - 1) == 0) {
            return &row;
        }
    }
    return nullptr;
}

Row* ByHandle(Handle port) {
    if (port == kInvalidHandle) return nullptr;
    for (Row& row : g_rows) {
        if (row.port == port) return &row;
    }
    return nullptr;
}

// The name's row, or a row of a closed port taken over for it; null when every row
// is in use (the detail is then lost, never written into another port's row).
Row* Claim(const char* path) {
    if (Row* row = ByPath(path)) return row;
    Row* free = nullptr;
    for (Row& row : g_rows) {
        if (row.path[0] == '\0') {
            free = &row;
            break;
        }
        if (row.port == kInvalidHandle && !row.opening && !free) free = &row;
    }
    if (free == nullptr) return nullptr;
    *free = Row();
    Copy(free->path, sizeof free->path, path);
    return free;
}

void Note(Row& row, const char* reason) {
    Copy(row.detail.reason, sizeof row.detail.reason, reason);
    row.known = reason != nullptr && reason[0] != '\0';
    row.taken = !row.known;
}

}  // namespace

namespace port_errors {

void Opening(const char* path) {
    if (path == nullptr) return;
    std::lock_guard<std::mutex> hold(g_lock);
    Row* row = Claim(path);
    if (row == nullptr) return;
    row->port = kInvalidHandle;
    row->opening = true;
    row->detail = ErrorDetail();
    row->known = false;
    row->taken = true;
}

void Opened(const char* path, const char* target, Handle port) {
    if (path == nullptr) return;
    std::lock_guard<std::mutex> hold(g_lock);
    Row* row = Claim(path);
    if (row == nullptr) return;
    row->port = port;
    row->opening = false;
    Copy(row->detail.target, sizeof row->detail.target, target);
}

void OpenFailed(const char* path, const char* target, const char* reason) {
    if (path == nullptr) return;
    std::lock_guard<std::mutex> hold(g_lock);
    Row* row = Claim(path);
    if (row == nullptr) return;
    row->port = kInvalidHandle;
    row->opening = false;
    Copy(row->detail.target, sizeof row->detail.target, target);
    Note(*row, reason);
}

void Failed(Handle port, const char* reason) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (Row* row = ByHandle(port)) Note(*row, reason);
}

void Closed(Handle port) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (Row* row = ByHandle(port)) row->port = kInvalidHandle;
}

}  // namespace port_errors

bool LastError(const char* path, ErrorDetail& detail) {
    if (path == nullptr) return false;
    std::lock_guard<std::mutex> hold(g_lock);
    const Row* row = ByPath(path);
    if (row == nullptr || !row->known) return false;
    detail = row->detail;
    return true;
}

bool TakeError(Handle port, ErrorDetail& detail) {
    std::lock_guard<std::mutex> hold(g_lock);
    Row* row = ByHandle(port);
    if (row == nullptr || !row->known || row->taken) return false;
    row->taken = true;
    detail = row->detail;
    return true;
}

}  // namespace serial_os
