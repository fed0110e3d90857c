/*
 * Runs the fake server: a background thread accepts a loopback client, sends what test calls and
 * its own answers have queued once each entry is due, and feeds received bytes through a small
 * Telnet parser that records negotiations, COM port commands and data and answers them by habit.
 * Test-thread calls change the shared state under mutex_, then write a byte to the wake pipe so
 * the thread's poll returns at once instead of at its timeout. Queue keeps the outgoing list in
 * due order, so a delayed answer holds back everything queued after it. Disconnect and Reset only
 * set flags; the thread closes the socket on its next turn.
 */
#include "fake_rfc2217_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace {

// Telnet command bytes; WILL to DONT are the contiguous range 251 to 254 that Receive tests for
// verbs.
constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr std::uint8_t kComPort = 44;

// Doubles each 255 byte so the client reads it as data, not a command: e.g. 'A', 255 becomes 'A',
// 255, 255.
FakeRfc2217Server::Bytes Escaped(const std::string& data) {
    FakeRfc2217Server::Bytes escaped;
    for (char c : data) {
        escaped.push_back(static_cast<std::uint8_t>(c));
        if (static_cast<std::uint8_t>(c) == IAC) escaped.push_back(IAC);
    }
    return escaped;
}

// Frames IAC SB 44 and the code, then the value with its 255 bytes doubled, then IAC SE; the code
// byte is written as is.
FakeRfc2217Server::Bytes SubMessage(std::uint8_t code, const FakeRfc2217Server::Bytes& value) {
    FakeRfc2217Server::Bytes message = {IAC, SB, kComPort, code};
    for (std::uint8_t byte : value) {
        message.push_back(byte);
        if (byte == IAC) message.push_back(IAC);
    }
    message.push_back(IAC);
    message.push_back(SE);
    return message;
}

}  // namespace

// Binds port 0 on loopback so the system picks a free port, read back with getsockname; the wake
// pipe is nonblocking so Run can drain it until empty.
FakeRfc2217Server::FakeRfc2217Server(Habit habit) : habit_(habit) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("fake server: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // The thread starts last, after every member it reads has been set.
    thread_ = std::thread([this] { Run(); });
}

// stop_ is set under the lock and the thread woken, so Run returns on its next check; the sockets
// are closed only after join, when the thread no longer uses them.
FakeRfc2217Server::~FakeRfc2217Server() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    Wake();
    thread_.join();
    if (client_ >= 0) close(client_);
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

std::string FakeRfc2217Server::Url() const {
    return "rfc2217://127.0.0.1:" + std::to_string(port_);
}

// Any byte on the pipe ends the thread's poll; a failed write to a full pipe is ignored, since the
// unread bytes already wake it.
void FakeRfc2217Server::Wake() {
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
}

// Caller holds mutex_. An answer is due answerDelay_ from now, and no entry is due before the last
// one queued, so sends keep their order: an answer due at +50 ms followed by SendRaw makes the raw
// bytes due at +50 ms too. With split, each byte becomes its own entry with the same due time.
void FakeRfc2217Server::Queue(const Bytes& bytes, bool split, bool answer) {
    auto due = std::chrono::steady_clock::now();
    if (answer) due += answerDelay_;
    if (!outgoing_.empty() && outgoing_.back().due > due) due = outgoing_.back().due;
    if (!split) {
        outgoing_.push_back({due, bytes});
        return;
    }
    for (std::uint8_t byte : bytes) outgoing_.push_back({due, Bytes{byte}});
}

void FakeRfc2217Server::QueueSub(std::uint8_t code, const Bytes& value, bool answer) {
    Queue(SubMessage(code, value), false, answer);
}

// Reports lines_ with 0x10 added when CTS is on, either following the last RTS command or fixed by
// SetCts; 107 is the NOTIFY-MODEMSTATE code.
void FakeRfc2217Server::QueueModemState() {
    const bool cts = cts_ == Cts::FollowsRts ? rts_ : cts_ == Cts::StuckActive;
    QueueSub(107, {static_cast<std::uint8_t>(lines_ | (cts ? 0x10 : 0))});
}

// Queued as a non-answer, so it gets no delay of its own but still waits behind delayed answers.
void FakeRfc2217Server::SendRaw(const Bytes& raw, bool split) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Queue(raw, split);
    }
    Wake();
}

void FakeRfc2217Server::SendData(const std::string& data) {
    SendRaw(Escaped(data));
}

void FakeRfc2217Server::SendSub(std::uint8_t code, const Bytes& value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        QueueSub(code, value, false);
    }
    Wake();
}

void FakeRfc2217Server::SetCts(Cts cts) {
    std::lock_guard<std::mutex> lock(mutex_);
    cts_ = cts;
}

void FakeRfc2217Server::SetAnswerDelayMs(int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    answerDelay_ = std::chrono::milliseconds(ms);
}

// Armed for one purge only; OnSub disarms it when a purge consumes it.
void FakeRfc2217Server::SetPurgeAnswer(const std::string& before, const std::string& after) {
    std::lock_guard<std::mutex> lock(mutex_);
    purgeAnswerSet_ = true;
    purgeBefore_ = before;
    purgeAfter_ = after;
}

// Only bits 0xE0 are kept, so a CTS bit passed here is dropped; QueueModemState adds CTS itself.
void FakeRfc2217Server::SetLines(std::uint8_t dsrRingDcd) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_ = dsrRingDcd & 0xE0;
}

void FakeRfc2217Server::ForceBaudAck(std::uint32_t baud) {
    std::lock_guard<std::mutex> lock(mutex_);
    forcedBaud_ = baud;
}

void FakeRfc2217Server::SetAcknowledges(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    acknowledges_ = on;
}

// Only sets the flag; Run closes the socket on its next turn, which Wake brings about at once.
void FakeRfc2217Server::Disconnect() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        disconnect_ = true;
    }
    Wake();
}

// reset_ makes Run set a zero linger time before closing.
void FakeRfc2217Server::Reset() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        disconnect_ = true;
        reset_ = true;
    }
    Wake();
}

// Returns a copy, so the test can read it while the thread keeps recording.
std::vector<FakeRfc2217Server::Command> FakeRfc2217Server::Commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

// Filters the one copy Commands takes, so it locks once.
std::vector<FakeRfc2217Server::Command> FakeRfc2217Server::CommandsWithCode(
    std::uint8_t code) const {
    std::vector<Command> found;
    for (const Command& c : Commands()) {
        if (c.code == code) found.push_back(c);
    }
    return found;
}

FakeRfc2217Server::Bytes FakeRfc2217Server::Data() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
}

FakeRfc2217Server::Bytes FakeRfc2217Server::Raw() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_;
}

FakeRfc2217Server::Bytes FakeRfc2217Server::Negotiations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return negotiations_;
}

bool FakeRfc2217Server::Connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_ >= 0;
}

// Negotiations are kept; commands, data and raw bytes are cleared.
void FakeRfc2217Server::ClearRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
    data_.clear();
    raw_.clear();
}

// The condition runs on the calling thread without the lock; a condition already true returns at
// once, even with a zero timeout.
bool FakeRfc2217Server::WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs on the server thread from Receive, with mutex_ held. Every pair is recorded before any
// answer; WILL COM-PORT is refused with DONT by RefusesComPort and otherwise agreed with a delayed
// DO, followed by the lines for ReportsWhenAsked.
void FakeRfc2217Server::OnNegotiation(std::uint8_t verb, std::uint8_t option) {
    negotiations_.push_back(verb);
    negotiations_.push_back(option);
    if (option == kComPort && verb == WILL) {
        if (habit_ == Habit::RefusesComPort) {
            Queue({IAC, DONT, kComPort});
            return;
        }
        Queue({IAC, DO, kComPort}, false, true);
        if (habit_ == Habit::ReportsWhenAsked) QueueModemState();
        return;
    }
    // BINARY and SGA are welcome, once each way; everything else is ignored.
    if (option != 0 && option != 3) return;
    // answeredDo_ and answeredWill_ let BINARY (0) and SGA (3) be answered once per direction, so
    // a repeated WILL or DO gets no reply and the negotiation cannot loop.
    if (verb == WILL && !answeredDo_[option]) {
        answeredDo_[option] = true;
        Queue({IAC, DO, option}, false, true);
    } else if (verb == DO && !answeredWill_[option]) {
        answeredWill_[option] = true;
        Queue({IAC, WILL, option}, false, true);
    }
}

// Only COM-PORT subnegotiations with a code are recorded. While acknowledging, codes 1 to 4 are
// echoed with code + 100; the baud rate needs exactly 4 bytes and may be replaced by forcedBaud_,
// big endian: 230400 becomes 0x00, 0x03, 0x84, 0x00.
void FakeRfc2217Server::OnSub() {
    if (sub_.size() < 2 || sub_[0] != kComPort) return;
    const std::uint8_t code = sub_[1];
    const Bytes value(sub_.begin() + 2, sub_.end());
    commands_.push_back({code, value});
    switch (code) {
        case 1:
            if (acknowledges_ && value.size() == 4) {
                Bytes acked = value;
                if (forcedBaud_ != 0) {
                    acked = {static_cast<std::uint8_t>(forcedBaud_ >> 24),
                             static_cast<std::uint8_t>(forcedBaud_ >> 16),
                             static_cast<std::uint8_t>(forcedBaud_ >> 8),
                             static_cast<std::uint8_t>(forcedBaud_)};
                }
                QueueSub(101, acked);
            }
            break;
        case 2:
        case 3:
        case 4:
            if (acknowledges_) QueueSub(code + 100, value);
            break;
        case 12:
            // The armed purge answer goes out as one queued piece: data before, the 112
            // acknowledgement if acknowledging, data after; later purges get only the plain
            // acknowledgement.
            if (purgeAnswerSet_) {
                purgeAnswerSet_ = false;
                Bytes answer = Escaped(purgeBefore_);
                if (acknowledges_) {
                    const Bytes ack = SubMessage(112, value);
                    answer.insert(answer.end(), ack.begin(), ack.end());
                }
                const Bytes after = Escaped(purgeAfter_);
                answer.insert(answer.end(), after.begin(), after.end());
                Queue(answer, false, true);
            } else if (acknowledges_) {
                QueueSub(112, value);
            }
            break;
        case 5:
            // RTS changes only for a one-byte value of 11 (on) or 12 (off); other values are
            // acknowledged and change nothing here.
            if (value.size() == 1 && (value[0] == 11 || value[0] == 12)) rts_ = value[0] == 11;
            if (acknowledges_) QueueSub(105, value);
            break;
        // Code 7 brings a report only for ReportsWhenAsked, code 11 only for ReportsOnMask;
        // NeverReports answers neither.
        case 7:
            if (habit_ == Habit::ReportsWhenAsked) QueueModemState();
            break;
        case 11:
            if (habit_ == Habit::ReportsOnMask) QueueModemState();
            break;
        default:
            break;
    }
}

// Parses one byte at a time with state kept across recv calls, so commands cut across reads still
// decode. IAC IAC gives one data byte, inside a subnegotiation or out; IAC before any other
// unknown byte drops both; inside SB, IAC before anything but IAC or SE abandons the
// subnegotiation unhandled.
void FakeRfc2217Server::Receive(std::uint8_t byte) {
    switch (state_) {
        case State::Data:
            if (byte == IAC) {
                state_ = State::Iac;
            } else {
                data_.push_back(byte);
            }
            break;
        case State::Iac:
            state_ = State::Data;
            if (byte == IAC) {
                data_.push_back(byte);
            } else if (byte >= WILL && byte <= DONT) {
                verb_ = byte;
                state_ = State::Verb;
            } else if (byte == SB) {
                sub_.clear();
                state_ = State::Sub;
            }
            break;
        case State::Verb:
            state_ = State::Data;
            OnNegotiation(verb_, byte);
            break;
        case State::Sub:
            if (byte == IAC) {
                state_ = State::SubIac;
            } else {
                sub_.push_back(byte);
            }
            break;
        case State::SubIac:
            if (byte == IAC) {
                sub_.push_back(byte);
                state_ = State::Sub;
            } else {
                state_ = State::Data;
                if (byte == SE) OnSub();
            }
            break;
    }
}

// Each turn: under the lock, act on a stop or disconnect and take every due entry; unlocked, send
// them; then poll the wake pipe with the listener or the client, for at most 10 ms or until the
// next entry is due.
void FakeRfc2217Server::Run() {
    for (;;) {
        std::vector<Bytes> outgoing;
        int client;
        int timeoutMs = 10;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            if (disconnect_ && client_ >= 0) {
                // A zero linger time closes with a reset.
                const linger abrupt{1, 0};
                if (reset_) setsockopt(client_, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
                close(client_);
                client_ = -1;
            }
            client = client_;
            if (client >= 0) {
                // Everything whose time has come; the rest is due later, in order.
                const auto now = std::chrono::steady_clock::now();
                std::size_t due = 0;
                while (due < outgoing_.size() && outgoing_[due].due <= now) {
                    outgoing.push_back(std::move(outgoing_[due].bytes));
                    ++due;
                }
                outgoing_.erase(outgoing_.begin(), outgoing_.begin() + due);
                if (!outgoing_.empty()) {
                    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          outgoing_.front().due - now)
                                          .count() +
                                      1;
                    // One millisecond is added because the cast truncates: with 2.6 ms left the
                    // poll waits 3 ms and does not wake just before the entry is due.
                    if (wait < timeoutMs) timeoutMs = static_cast<int>(wait);
                }
            }
        }
        for (std::size_t i = 0; i < outgoing.size(); ++i) {
            // Pieces of a split send go out apart, so the client reads them apart.
            if (outgoing[i].size() == 1 && i > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            (void)!send(client, outgoing[i].data(), outgoing[i].size(), MSG_NOSIGNAL);
        }

        // With no client and disconnect_ set, fds[1] is -1, which poll ignores, so only the pipe
        // or the timeout ends the wait.
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {-1, POLLIN, 0}};
        bool accepting;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            accepting = client_ < 0 && !disconnect_;
            fds[1].fd = accepting ? listener_ : client_;
        }
        // A timeout or interrupted poll just starts the next turn, which sends whatever has come
        // due.
        if (poll(fds, 2, timeoutMs) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // Drains until the nonblocking read fails, so many Wake calls cost a single wakeup.
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (accepting) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int on = 1;
            // Turns off Nagle's algorithm so small writes, such as the one-byte pieces of a split
            // send, are not merged.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard<std::mutex> lock(mutex_);
            client_ = fd;
            if (habit_ != Habit::Mute) {
                // Offers a client must refuse: ECHO would bounce its data back.
                Queue({IAC, WILL, 1, IAC, DO, 24});
            }
            continue;
        }
        std::uint8_t buffer[4096];
        // fds[1].fd is the client socket as it was at poll time.
        const ssize_t got = recv(fds[1].fd, buffer, sizeof buffer, 0);
        std::lock_guard<std::mutex> lock(mutex_);
        // End of stream or an error drops the client the same way Disconnect does.
        if (got <= 0) {
            close(client_);
            client_ = -1;
            disconnect_ = true;
            continue;
        }
        // Raw records every byte, even for a Mute server, which decodes and answers nothing.
        raw_.insert(raw_.end(), buffer, buffer + got);
        if (habit_ == Habit::Mute) continue;
        // Decoding runs under the lock, so answers and records change as one step for the test
        // thread.
        for (ssize_t i = 0; i < got; ++i) Receive(buffer[i]);
    }
}
