/*
 * Turns one set of Windows read time-outs into deadlines on the caller's microsecond clock. The
 * constructor fixes the total end and the interval, Arrived records progress, and Complete and
 * WaitUs tell the transport whether to stop or how long to wait. PollMs converts that wait for
 * poll(). Arrived must follow each batch of bytes, since the gap counts from the latest one.
 */
#include "read_timeouts.h"

#include <climits>

namespace serial_os {

bool IsImmediate(const Timeouts& t) {
    return t.readInterval == kMaxDword && t.readTotalMultiplier == 0 && t.readTotalConstant == 0;
}

ReadDeadline::ReadDeadline(const Timeouts& t, std::uint32_t length, std::int64_t startUs)
    : length_(length),
      immediate_(IsImmediate(t)),
      firstByte_(t.readInterval == kMaxDword && t.readTotalMultiplier == kMaxDword &&
                 t.readTotalConstant > 0 && t.readTotalConstant < kMaxDword),
      startUs_(startUs),
      totalEndUs_(-1),
      intervalUs_(0) {
    // At most about 35 years, so that the end stays a number.
    constexpr std::uint64_t kLongestMs = std::uint64_t(1) << 40;
    // Multiplier 10, constant 50, length 4 gives 90 ms, so the total ends at startUs + 90000.
    std::uint64_t totalMs =
        firstByte_ ? t.readTotalConstant
                   : std::uint64_t(t.readTotalMultiplier) * length + t.readTotalConstant;
    if (totalMs > kLongestMs) totalMs = kLongestMs;
    if (totalMs > 0) totalEndUs_ = startUs + static_cast<std::int64_t>(totalMs) * 1000;
    if (!firstByte_ && t.readInterval != 0 && t.readInterval != kMaxDword) {
        intervalUs_ = static_cast<std::int64_t>(t.readInterval) * 1000;
    }
}

void ReadDeadline::Arrived(std::uint32_t read, std::int64_t nowUs) {
    read_ = read;
    lastByteUs_ = nowUs;
}

bool ReadDeadline::Complete(std::uint32_t read) const {
    return read >= length_ || immediate_ || (firstByte_ && read > 0);
}

std::int64_t ReadDeadline::WaitUs(std::int64_t nowUs) const {
    if (immediate_) return 0;
    std::int64_t end = totalEndUs_;
    // The gap only counts once a byte is in. The earlier of the two ends wins: total at 90000,
    // last byte at 20000 with interval 30000 gives 50000.
    if (intervalUs_ > 0 && read_ > 0) {
        const std::int64_t gapEnd = lastByteUs_ + intervalUs_;
        if (end < 0 || gapEnd < end) end = gapEnd;
    }
    if (end < 0) return -1;
    return end > nowUs ? end - nowUs : 0;
}

bool ReadDeadline::OnlyTotalEnds() const {
    return !immediate_ && !firstByte_ && totalEndUs_ >= 0 &&
           (intervalUs_ == 0 || intervalUs_ >= totalEndUs_ - startUs_);
}

int ReadDeadline::PollMs(std::int64_t waitUs) {
    if (waitUs < 0) return -1;
    // Rounded up, 1500 us is 2 ms, so poll never wakes before the deadline.
    const std::int64_t ms = (waitUs + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace serial_os
