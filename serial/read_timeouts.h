// The Windows read time-outs (COMMTIMEOUTS), for every transport that has to build
// them itself from waits on a descriptor: a tty, a network port. One read of `length`
// bytes returns
//   - at once with what is there, for the immediate set (interval all ones, both
//     totals 0);
//   - as soon as any byte is there, or after the constant with none, for the first-byte
//     set (interval and multiplier all ones, 0 < constant < all ones);
//   - otherwise when `length` bytes are in, when the total (multiplier x length +
//     constant, if either is set) has passed since the call began, or when more than
//     the interval (if set and not all ones) passes after a byte with no further one.
// A read with no total and no interval waits for its bytes however long they take.
#pragma once

#include <cstdint>

#include "serial_os.h"

namespace serial_os {

class ReadDeadline {
  public:
    // A read of `length` bytes under `timeouts` that began at startUs (any monotonic
    // clock in microseconds).
    ReadDeadline(const Timeouts& timeouts, std::uint32_t length, std::int64_t startUs);

    // Bytes arrived at nowUs; `read` is the count so far.
    void Arrived(std::uint32_t read, std::int64_t nowUs);
    // Whether the read is over with `read` bytes in, before any time runs out.
    bool Complete(std::uint32_t read) const;
    // How long to wait for more at nowUs: -1 without a limit, 0 when time is up.
    std::int64_t WaitUs(std::int64_t nowUs) const;
    // A wait of waitUs in whole milliseconds for poll(), rounded up.
    static int PollMs(std::int64_t waitUs);

    // True when only all bytes in or the total passing can end the read: no interval
    // shorter than the total. The transport may then sleep until either happens
    // instead of checking the gap after each byte.
    bool OnlyTotalEnds() const;

  private:
    std::uint32_t length_;
    std::uint32_t read_ = 0;
    bool immediate_;
    bool firstByte_;
    std::int64_t startUs_;
    std::int64_t totalEndUs_;  // -1: no total
    std::int64_t intervalUs_;  // 0: no interval
    std::int64_t lastByteUs_ = 0;
};

bool IsImmediate(const Timeouts& timeouts);

}  // namespace serial_os
