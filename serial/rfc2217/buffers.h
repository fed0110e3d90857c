// The two queues of a network serial port's session, in fixed storage: the data
// received and not yet read, and the bytes waiting to go to the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rfc2217 {

// Received data bytes, oldest first.
template <std::size_t Capacity>
class ReceiveRing {
  public:
    bool Full() const { return count_ == Capacity; }
    std::size_t Count() const { return count_; }
    void Clear() { head_ = count_ = 0; }

    // False when full: the byte is lost.
    bool Push(std::uint8_t byte) {
        if (count_ == Capacity) return false;
        bytes_[(head_ + count_) % Capacity] = byte;
        ++count_;
        return true;
    }

    // Up to n of the oldest bytes into out; the number taken.
    std::uint32_t Take(std::uint8_t* out, std::uint32_t n) {
        std::uint32_t taken = 0;
        while (taken < n && count_ > 0) {
            const std::size_t run = Capacity - head_;
            std::size_t chunk = count_ < run ? count_ : run;
            if (chunk > n - taken) chunk = n - taken;
            std::memcpy(out + taken, bytes_ + head_, chunk);
            head_ = (head_ + chunk) % Capacity;
            count_ -= chunk;
            taken += static_cast<std::uint32_t>(chunk);
        }
        if (count_ == 0) head_ = 0;
        return taken;
    }

  private:
    std::uint8_t bytes_[Capacity];
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// Coded bytes for the server (replies, commands), whole messages only, so that nothing
// lands inside an escaped data pair that is half sent.
template <std::size_t Capacity>
class SendQueue {
  public:
    static constexpr std::size_t kCapacity = Capacity;
    const std::uint8_t* Data() const { return bytes_; }
    std::size_t Length() const { return length_; }
    bool Empty() const { return length_ == 0; }
    void Clear() { length_ = 0; }

    // False, and nothing queued, when the message does not fit.
    bool Append(const std::uint8_t* bytes, std::size_t n) {
        if (n > Capacity - length_) return false;
        std::memcpy(bytes_ + length_, bytes, n);
        length_ += n;
        return true;
    }

    // The first n bytes went out.
    void Consume(std::size_t n) {
        std::memmove(bytes_, bytes_ + n, length_ - n);
        length_ -= n;
    }

  private:
    std::uint8_t bytes_[Capacity];
    std::size_t length_ = 0;
};

}  // namespace rfc2217
