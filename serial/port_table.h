// The table of open ports of a serial backend. Fixed storage: the library has eight
// slots, Ombrel uses one. Opens and closes on different threads claim and release
// entries under the table's lock, briefly, and an open claims its entry before the open
// itself, which can take a while (a network port connects); the rest of an entry
// belongs to the thread that owns the port.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "serial_os.h"

namespace serial_os {

// `Ops` is the backend's operations table, one per transport; `State` what an entry
// keeps of its port besides (nothing but a tag for a backend that needs nothing).
template <typename Ops, typename State, std::size_t Size>
class PortTable {
  public:
    struct Port {
        // The handle, set once the entry is ready and cleared before the port is
        // closed, so a lookup never finds an entry half made or a handle reused.
        std::atomic<Handle> handle{kInvalidHandle};
        Handle id = kInvalidHandle;  // the same, for the owner's own calls
        const Ops* ops = nullptr;
        State state;

      private:
        friend class PortTable;
        bool claimed = false;  // under the lock: held by an open port or an open under way
    };

    // A free entry, now the caller's; null when all are taken.
    Port* Claim() {
        std::lock_guard<std::mutex> hold(lock_);
        for (Port& p : ports_) {
            if (!p.claimed) {
                p.claimed = true;
                return &p;
            }
        }
        return nullptr;
    }

    // The claimed entry is ready: lookups find it by `handle` from now on.
    static void Publish(Port& port, Handle handle) {
        port.id = handle;
        port.handle.store(handle, std::memory_order_release);
    }

    // Out of lookups, before the port closes: a new open may get the same number once
    // it is closed.
    static void Withdraw(Port& port) {
        port.handle.store(kInvalidHandle, std::memory_order_release);
    }

    // The entry is free again.
    void Release(Port& port) {
        Withdraw(port);
        std::lock_guard<std::mutex> hold(lock_);
        port.id = kInvalidHandle;
        port.ops = nullptr;
        port.claimed = false;
    }

    // The entry of an open port; null for any other handle.
    Port* Find(Handle handle) {
        if (handle == kInvalidHandle) return nullptr;
        for (Port& p : ports_) {
            if (p.handle.load(std::memory_order_acquire) == handle) return &p;
        }
        return nullptr;
    }

  private:
    Port ports_[Size];
    std::mutex lock_;
};

}  // namespace serial_os
