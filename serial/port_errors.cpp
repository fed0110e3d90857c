#include "port_errors.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace serial_os {
namespace {

// One row per port name seen; eight slots use at most eight names at a time.
struct Row {
    char path[32] = {};
    Handle port = kInvalidHandle;
    ErrorDetail detail;
    bool known = false;  // detail holds a failure
    bool taken = true;   // that failure was handed to its caller
};
Row g_rows[16];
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

// The name's row, or a row of a closed port taken over for it.
Row& Claim(const char* path) {
    if (Row* row = ByPath(path)) return *row;
    Row* free = &g_rows[0];
    for (Row& row : g_rows) {
        if (row.path[0] == '\0') {
            free = &row;
            break;
        }
        if (row.port == kInvalidHandle) free = &row;
    }
    *free = Row();
    Copy(free->path, sizeof free->path, path);
    return *free;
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
    Row& row = Claim(path);
    row.port = kInvalidHandle;
    row.detail = ErrorDetail();
    row.known = false;
    row.taken = true;
}

void Opened(const char* path, const char* target, Handle port) {
    if (path == nullptr) return;
    std::lock_guard<std::mutex> hold(g_lock);
    Row& row = Claim(path);
    row.port = port;
    Copy(row.detail.target, sizeof row.detail.target, target);
}

void OpenFailed(const char* path, const char* target, const char* reason) {
    if (path == nullptr) return;
    std::lock_guard<std::mutex> hold(g_lock);
    Row& row = Claim(path);
    row.port = kInvalidHandle;
    Copy(row.detail.target, sizeof row.detail.target, target);
    Note(row, reason);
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
