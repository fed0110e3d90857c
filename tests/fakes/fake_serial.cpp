// The fake serial backend: the platform's local ports on virtual time, with a Peer
// device behind each attached \\.\COM<n>, under the real port table. One lock around
// all of it: threads on different ports take turns in here, and every device is called
// only under it.
#include "fake_serial.h"
#include "port_path.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform.h"
#include "port.h"
#include "test_platform.h"

namespace fake_serial {
namespace {

// A read with no time-outs at all blocks on Windows until its bytes come; here it
// gives up after this much virtual time so that a broken test cannot hang.
constexpr std::uint64_t kBlockingReadCapMs = 60000;
// Handles are the COM number plus this, so that no handle is 0 or -1.
constexpr serial_os::Handle kHandleBase = 0x1000;

// Indexed by Op, so the order must follow the enum; the static_assert checks only the count.
const char* const kOpNames[] = {"OpenPort",  "GetLineSettings", "SetLineSettings", "SetTimeouts",
                                "PurgePort", "EscapeFunction",  "GetModemStatus",  "ReadPort",
                                "WritePort", "ClearErrors",     "WaitEvent",       "ClosePort"};
static_assert(sizeof(kOpNames) / sizeof(kOpNames[0]) == static_cast<std::size_t>(Op::kCount),
              "one name per operation");

// The state of one fake COM port. hostWritten keeps every byte the host wrote. toHost is the
// receive queue. failures holds one reason per Op, where an empty string means no failure.
struct Port {
    Peer* peer = nullptr;
    bool open = false;
    bool dtr = false;
    bool rts = false;
    serial_os::LineSettings settings;
    serial_os::Timeouts timeouts;
    std::string hostWritten;
    std::deque<char> toHost;
    int purges = 0;
    std::string failures[static_cast<int>(Op::kCount)];  // FailOnPort's reasons
};

// What a freshly installed driver reports: 9600 8N1, lines enabled while open.
serial_os::LineSettings DriverDefaults() {
    serial_os::LineSettings s;
    s.baudRate = 9600;
    s.byteSize = 8;
    s.dtrControl = 1;
    s.rtsControl = 1;
    s.txContinueOnXoff = true;
    // A recognisable pattern, so tests can see that the native record survives.
    std::memset(s.native, 0xA5, sizeof s.native);
    return s;
}

serial_os::LocalTime DefaultLocalTime() {
    serial_os::LocalTime t;
    t.year = 2021;
    t.month = 1;
    t.day = 2;
    t.hour = 3;
    t.minute = 4;
    t.second = 5;
    t.weekday = 6;
    return t;
}

// One fault counter set per Op. The receive queue and line state are per port, while the clock,
// short write, line errors, event mask and call log are shared by all ports.
struct State {
    std::map<unsigned, Port> ports;
    std::uint64_t nowMs = 0;
    int failSkip[static_cast<int>(Op::kCount)] = {};
    int failNext[static_cast<int>(Op::kCount)] = {};
    bool failAlways[static_cast<int>(Op::kCount)] = {};
    bool shortWrite = false;
    std::uint32_t shortWriteAccepted = 0;
    std::uint32_t lineErrors = 0;
    std::uint32_t eventMask = serial_os::kEventTxEmpty;
    serial_os::LocalTime localTime = DefaultLocalTime();
    bool recordCalls = true;
    std::vector<std::string> calls;
    std::string failureReason;  // what an injected failure says, as errno would
};

State& S() {
    static State state;
    return state;
}

// Recursive: a device answers from inside a call (DeviceSend, NowMs).
std::recursive_mutex& Lock() {
    // Recursive because Tick calls Peer::OnTime under the lock, and a peer may call DeviceSend or
    // NowMs, which take it again on the same thread; a plain mutex would deadlock there.
    static std::recursive_mutex lock;
    return lock;
}
using Hold = std::lock_guard<std::recursive_mutex>;

// Consumes one injected fault of op, if any.
bool Injected(Op op) {
    State& s = S();
    const int i = static_cast<int>(op);
    // failAlways wins and consumes no counter. Otherwise skips are used up before failures:
    // FailLater(ReadPort, 2, 1) lets calls 1 and 2 pass, fails call 3 and passes call 4.
    if (s.failAlways[i]) return true;
    if (s.failSkip[i] > 0) {
        --s.failSkip[i];
        return false;
    }
    if (s.failNext[i] > 0) {
        --s.failNext[i];
        return true;
    }
    return false;
}

void Log(Op op, const char* detail, bool ok) {
    std::string line = kOpNames[static_cast<int>(op)];
    if (detail && *detail) line.append(" ").append(detail);
    if (!ok) line.append(" failed");
    // The shapes described with Calls come from here: the detail after a space, then " failed" on
    // failure.
    if (S().recordCalls) S().calls.push_back(line);
}

// The open port behind a handle, or null.
Port* Lookup(serial_os::Handle handle) {
    // Handles below the base cannot come from FakeOpen. A port that is known but closed counts as
    // absent, so its old handle fails.
    if (handle < kHandleBase) return nullptr;
    auto it = S().ports.find(static_cast<unsigned>(handle - kHandleBase));
    return it != S().ports.end() && it->second.open ? &it->second : nullptr;
}

// A failure FailOnPort set for op on the port; false when there is none.
bool FailsOnPort(const Port& port, Op op, serial_os::PortError& error) {
    const std::string& reason = port.failures[static_cast<int>(op)];
    if (reason.empty()) return false;
    serial_os::SetReason(error, "%s", reason.c_str());
    return true;
}

// Common entry of every port operation: injected fault, then a valid handle.
Port* Enter(Op op, serial_os::Handle handle, serial_os::PortError& error) {
    // The injected fault is checked, and consumed, before the handle, so it counts even on a bad
    // handle. A bad handle fails with no reason set.
    if (Injected(op)) {
        if (!S().failureReason.empty()) {
            serial_os::SetReason(error, "%s", S().failureReason.c_str());
        }
        return nullptr;
    }
    Port* port = Lookup(handle);
    return port && FailsOnPort(*port, op, error) ? nullptr : port;
}

// Virtual time passes in 1 ms steps; every device sees each step.
void Tick(std::uint64_t ms) {
    State& s = S();
    // AdvanceMs(3) from time 10 calls OnTime with 11, 12 and 13. Within each step, ports are
    // visited in ascending COM order, and bytes a peer sends join the queue at once.
    for (std::uint64_t i = 0; i < ms; ++i) {
        ++s.nowMs;
        for (auto& entry : s.ports) {
            if (entry.second.peer) entry.second.peer->OnTime(entry.first, s.nowMs);
        }
    }
}

bool IsImmediate(const serial_os::Timeouts& t) {
    // The Windows pattern for a read that returns at once with whatever is queued.
    return t.readInterval == serial_os::kMaxDword && t.readTotalMultiplier == 0 &&
           t.readTotalConstant == 0;
}

}  // namespace

void Reset() {
    Hold hold(Lock());
    // Ports are forgotten too; peers are not owned and are not deleted.
    S() = State();
}

void Attach(unsigned com, Peer* peer) {
    Hold hold(Lock());
    auto inserted = S().ports.emplace(com, Port());
    // emplace keeps an existing port, so driver defaults are applied only on the first Attach of a
    // COM number.
    if (inserted.second) inserted.first->second.settings = DriverDefaults();
    // Attaching again swaps the device and keeps the port as it is.
    inserted.first->second.peer = peer;
}

void DeviceSend(unsigned com, const char* data, std::size_t n) {
    Hold hold(Lock());
    auto it = S().ports.find(com);
    // Nobody listens on a closed port: the bytes are lost, as on a real line.
    if (it == S().ports.end() || !it->second.open || !data) return;
    it->second.toHost.insert(it->second.toHost.end(), data, data + n);
}

void DeviceSend(unsigned com, const std::string& data) {
    Hold hold(Lock());
    DeviceSend(com, data.data(), data.size());
}

std::uint64_t NowMs() {
    Hold hold(Lock());
    return S().nowMs;
}
void AdvanceMs(std::uint64_t ms) {
    Hold hold(Lock());
    Tick(ms);
}

void FailNext(Op op, int times) {
    Hold hold(Lock());
    // Replaces any earlier skip and count for op.
    FailLater(op, 0, times);
}
void FailLater(Op op, int skip, int times) {
    Hold hold(Lock());
    // Out-of-range ops are ignored.
    if (op >= Op::kCount) return;
    S().failSkip[static_cast<int>(op)] = skip;
    S().failNext[static_cast<int>(op)] = times;
}
void FailAlways(Op op, bool on) {
    Hold hold(Lock());
    if (op < Op::kCount) S().failAlways[static_cast<int>(op)] = on;
}
void SetFailureReason(const std::string& reason) {
    Hold hold(Lock());
    S().failureReason = reason;
}

void FailOnPort(unsigned com, Op op, const std::string& reason) {
    Hold hold(Lock());
    auto it = S().ports.find(com);
    // Only a port already attached can take a per-port failure; for others the call does nothing.
    if (it != S().ports.end() && op < Op::kCount) it->second.failures[static_cast<int>(op)] = reason;
}

void ShortWrite(std::uint32_t accepted) {
    Hold hold(Lock());
    S().shortWrite = true;
    S().shortWriteAccepted = accepted;
}
void RaiseLineErrors(std::uint32_t flags) {
    Hold hold(Lock());
    // Flags accumulate until the next successful ClearErrors.
    S().lineErrors |= flags;
}
void SetEventMask(std::uint32_t mask) {
    Hold hold(Lock());
    S().eventMask = mask;
}
void SetLocalTime(const serial_os::LocalTime& now) {
    Hold hold(Lock());
    S().localTime = now;
}

PortView View(unsigned com) {
    Hold hold(Lock());
    PortView view;
    auto it = S().ports.find(com);
    // An unknown COM number gives a default view: closed, nothing written.
    if (it == S().ports.end()) return view;
    const Port& p = it->second;
    view.open = p.open;
    view.dtr = p.dtr;
    view.rts = p.rts;
    view.settings = p.settings;
    view.timeouts = p.timeouts;
    view.hostWritten = p.hostWritten;
    view.pendingToHost = p.toHost.size();
    view.purges = p.purges;
    return view;
}

const std::vector<std::string>& Calls() {
    Hold hold(Lock());
    return S().calls;
}
void ClearCalls() {
    Hold hold(Lock());
    S().calls.clear();
}
void RecordCalls(bool on) {
    Hold hold(Lock());
    S().recordCalls = on;
}

}  // namespace fake_serial

namespace serial_os {
namespace {

using fake_serial::Enter;
using fake_serial::Hold;
using fake_serial::Log;
using fake_serial::Op;
using FakePort = fake_serial::Port;

unsigned Com(const serial_os::Port& port) {
    // The inverse of the handle FakeOpen returns: handle 0x1003 is COM 3.
    return static_cast<unsigned>(port.id - fake_serial::kHandleBase);
}

Handle FakeOpen(serial_os::Port&, const char* path, PortError& error) {
    Hold hold(fake_serial::Lock());
    unsigned com = 0;
    // The injected fault is consumed before the path is parsed, so it counts even for a path that
    // names no port.
    const bool injected = fake_serial::Injected(Op::OpenPort);
    auto& ports = fake_serial::S().ports;
    auto it = test_ports::ParsePortPath(path, com) ? ports.find(com) : ports.end();
    // Exclusive use: an open port cannot be opened again.
    const bool refused = it != ports.end() && fake_serial::FailsOnPort(it->second, Op::OpenPort, error);
    const bool ok = !injected && !refused && it != ports.end() && !it->second.open;
    Log(Op::OpenPort, path, ok);
    if (!ok) {
        const std::string& reason = fake_serial::S().failureReason;
        // Reasons in order: the injected one; a per-port refusal, already written by FailsOnPort;
        // "in use" for a port that exists but is open. A path with no port behind it fails with no
        // reason.
        if (injected && !reason.empty()) {
            SetReason(error, "%s", reason.c_str());
        } else if (!injected && !refused && it != ports.end()) {
            // Open already: as the real backends word it.
            SetReason(error, "in use by another process");
        }
        return kInvalidHandle;
    }
    FakePort& p = it->second;
    p.open = true;
    // Opening empties the receive queue. DTR, RTS, settings and timeouts keep their values from
    // earlier opens.
    p.toHost.clear();
    return fake_serial::kHandleBase + static_cast<Handle>(com);
}

bool FakeGetLineSettings(serial_os::Port& port, LineSettings& settings, PortError& error) {
    Hold hold(fake_serial::Lock());
    FakePort* p = Enter(Op::GetLineSettings, port.id, error);
    Log(Op::GetLineSettings, "", p != nullptr);
    if (!p) return false;
    settings = p->settings;
    return true;
}

bool FakeSetLineSettings(serial_os::Port& port, const LineSettings& settings, PortError& error) {
    Hold hold(fake_serial::Lock());
    FakePort* p = Enter(Op::SetLineSettings, port.id, error);
    // A driver refuses what it cannot do.
    const bool ok = p && settings.baudRate != 0 && settings.byteSize >= 5 && settings.byteSize <= 8;
    Log(Op::SetLineSettings, "", ok);
    if (!ok) return false;
    p->settings = settings;
    return true;
}

bool FakeSetTimeouts(serial_os::Port& port, const Timeouts& timeouts, PortError& error) {
    Hold hold(fake_serial::Lock());
    FakePort* p = Enter(Op::SetTimeouts, port.id, error);
    char detail[80];
    // "normal" is exactly 10/0/10/0/0. Any other values are logged as numbers, such as
    // "50/0/0/0/0".
    if (fake_serial::IsImmediate(timeouts)) {
        std::snprintf(detail, sizeof detail, "immediate");
    } else if (timeouts.readInterval == 10 && timeouts.readTotalMultiplier == 0 &&
               timeouts.readTotalConstant == 10 && timeouts.writeTotalMultiplier == 0 &&
               timeouts.writeTotalConstant == 0) {
        std::snprintf(detail, sizeof detail, "normal");
    } else {
        std::snprintf(detail, sizeof detail, "%u/%u/%u/%u/%u", unsigned(timeouts.readInterval),
                      unsigned(timeouts.readTotalMultiplier), unsigned(timeouts.readTotalConstant),
                      unsigned(timeouts.writeTotalMultiplier),
                      unsigned(timeouts.writeTotalConstant));
    }
    // The detail names the timeouts asked for, so it appears in the log even when the call fails.
    Log(Op::SetTimeouts, detail, p != nullptr);
    if (!p) return false;
    p->timeouts = timeouts;
    return true;
}

bool FakePurge(serial_os::Port& port, std::uint32_t flags, PortError& error) {
    Hold hold(fake_serial::Lock());
    FakePort* p = Enter(Op::PurgePort, port.id, error);
    char detail[16];
    std::snprintf(detail, sizeof detail, "0x%X", unsigned(flags));
    Log(Op::PurgePort, detail, p != nullptr);
    if (!p) return false;
    // Only the receive flag empties anything; each successful purge is counted whatever its flags.
    if (flags & kPurgeRxClear) p->toHost.clear();
    ++p->purges;
    return true;
}

bool FakeEscape(serial_os::Port& port, std::uint32_t function, PortError& error) {
    Hold hold(fake_serial::Lock());
    FakePort* p = Enter(Op::EscapeFunction, port.id, error);
    const bool known = function >= kSetRts && function <= kClearDtr;
    char detail[16];
    std::snprintf(detail, sizeof detail, "%u", unsigned(function));
    Log(Op::EscapeFunction, detail, p && known);
    // A function outside the known range fails and leaves both lines as they were.
    if (!p || !known) return false;
    if (function == kSetRts || function == kClearRts) p->rts = function == kSetRts;
    if (function == kSetDtr || function == kClearDtr) p->dtr = function == kSetDtr;
    // The peer hears both lines after each change, even when one line did not change.
    if (p->peer) p->peer->OnHostLines(Com(port), p->dtr, p->rts);
    return true;
}

bool FakeModemStatus(serial_os::Port& port, std::uint32_t& status, PortError& error) {
    Hold hold(fake_serial::Lock());
    FakePort* p = Enter(Op::GetModemStatus, port.id, error);
    // The peer is asked only on a valid call; with no peer the status is 0.
    const std::uint32_t word = p && p->peer ? p->peer->ModemStatus(Com(port)) : 0;
    char detail[24];
    std::snprintf(detail, sizeof detail, "-> 0x%X", unsigned(word));
    Log(Op::GetModemStatus, p ? detail : "", p != nullptr);
    if (!p) return false;
    status = word;
    return true;
}

bool FakeRead(serial_os::Port& port, void* data, std::uint32_t length, std::uint32_t& read,
              PortError& error) {
    Hold hold(fake_serial::Lock());
    read = 0;
    FakePort* p = Enter(Op::ReadPort, port.id, error);
    // A null buffer with a nonzero length fails like a bad handle, with no reason set.
    if (p && !data && length > 0) p = nullptr;
    if (p && !fake_serial::IsImmediate(p->timeouts) && p->toHost.size() < length) {
        const Timeouts& t = p->timeouts;
        const std::uint64_t total =
            std::uint64_t(t.readTotalConstant) + std::uint64_t(t.readTotalMultiplier) * length;
        // Total time is constant plus multiplier times length: 100 + 2 × 10 gives 120 ms. A total
        // of 0 waits up to the cap instead.
        const std::uint64_t limit = total ? total : fake_serial::kBlockingReadCapMs;
        std::uint64_t waited = 0;
        std::uint64_t lastArrival = 0;
        std::size_t seen = p->toHost.size();
        while (p->toHost.size() < length && waited < limit) {
            // More than the interval between two bytes ends the read too.
            if (t.readInterval && !p->toHost.empty() && waited - lastArrival > t.readInterval) {
                break;
            }
            // Ticking under the lock lets peers' OnTime queue bytes in the middle of the read.
            fake_serial::Tick(1);
            ++waited;
            if (p->toHost.size() != seen) {
                seen = p->toHost.size();
                lastArrival = waited;
            }
        }
    }
    if (p) {
        // At most length bytes are taken and the rest stay queued. A read that times out with 0
        // bytes still succeeds.
        const std::size_t n = std::min<std::size_t>(length, p->toHost.size());
        std::copy(p->toHost.begin(), p->toHost.begin() + n, static_cast<char*>(data));
        p->toHost.erase(p->toHost.begin(), p->toHost.begin() + n);
        read = static_cast<std::uint32_t>(n);
    }
    char detail[40];
    std::snprintf(detail, sizeof detail, p ? "%u -> %u" : "%u", unsigned(length), unsigned(read));
    Log(Op::ReadPort, detail, p != nullptr);
    return p != nullptr;
}

bool FakeWrite(serial_os::Port& port, const void* data, std::uint32_t length,
               std::uint32_t& written, PortError& error) {
    Hold hold(fake_serial::Lock());
    written = 0;
    FakePort* p = Enter(Op::WritePort, port.id, error);
    if (p && !data && length > 0) p = nullptr;
    fake_serial::State& s = fake_serial::S();
    if (p) {
        written = length;
        if (s.shortWrite) {
            written = std::min(length, s.shortWriteAccepted);
            // The short write applies to the next successful write only; a failing write leaves it
            // pending.
            s.shortWrite = false;
        }
    }
    char detail[40];
    std::snprintf(detail, sizeof detail, p ? "%u -> %u" : "%u", unsigned(length),
                  unsigned(written));
    Log(Op::WritePort, detail, p != nullptr);
    if (!p) return false;
    const char* bytes = static_cast<const char*>(data);
    // Only the accepted bytes are recorded and passed to the peer, and the peer hears them after
    // the call is logged.
    p->hostWritten.append(bytes, written);
    if (p->peer && written > 0) p->peer->OnHostBytes(Com(port), bytes, written);
    return true;
}

bool FakeClearErrors(serial_os::Port& port, std::uint32_t& errors, PortError& error) {
    Hold hold(fake_serial::Lock());
    FakePort* p = Enter(Op::ClearErrors, port.id, error);
    fake_serial::State& s = fake_serial::S();
    errors = p ? s.lineErrors : 0;
    // Errors are cleared only on success, so a failing call leaves them for the next one.
    if (p) s.lineErrors = 0;
    char detail[24];
    std::snprintf(detail, sizeof detail, "-> 0x%X", unsigned(errors));
    Log(Op::ClearErrors, p ? detail : "", p != nullptr);
    return p != nullptr;
}

bool FakeWaitEvent(serial_os::Port& port, std::uint32_t& eventMask, PortError& error) {
    Hold hold(fake_serial::Lock());
    FakePort* p = Enter(Op::WaitEvent, port.id, error);
    char detail[24];
    std::snprintf(detail, sizeof detail, "-> 0x%X", unsigned(fake_serial::S().eventMask));
    Log(Op::WaitEvent, p ? detail : "", p != nullptr);
    if (!p) return false;
    // The mask is not consumed: every call reports the same mask until SetEventMask changes it.
    eventMask = fake_serial::S().eventMask;
    return true;
}

bool FakeClose(serial_os::Port& port, PortError& error) {
    Hold hold(fake_serial::Lock());
    FakePort* p = Enter(Op::ClosePort, port.id, error);
    Log(Op::ClosePort, "", p != nullptr);
    if (!p) return false;
    p->open = false;
    // Bytes queued for the host are dropped, and DeviceSend drops any that come while the port is
    // closed.
    p->toHost.clear();
    return true;
}

// Positional initialisation: the entries must follow the order of Transport's fields.
const Transport kFake = {
    false,           FakeOpen,   FakeGetLineSettings, FakeSetLineSettings, FakeSetTimeouts,
    FakePurge,       FakeEscape, FakeModemStatus,     FakeRead,            FakeWrite,
    FakeClearErrors, FakeWaitEvent, FakeClose,
};

}  // namespace

namespace platform {

const Platform& Current() {
    // Built once on first use, so every caller shares the same fake platform.
    static const Platform fake = test_platform::With(kFake);
    return fake;
}

}  // namespace platform

void SleepMs(std::uint32_t milliseconds) {
    Hold hold(fake_serial::Lock());
    char line[32];
    std::snprintf(line, sizeof line, "SleepMs %u", unsigned(milliseconds));
    // Logged directly rather than through Log, which keeps the "SleepMs <n>" shape; ticking runs
    // every peer's OnTime.
    if (fake_serial::S().recordCalls) fake_serial::S().calls.push_back(line);
    fake_serial::Tick(milliseconds);
}

void GetLocalTime(LocalTime& now) {
    Hold hold(fake_serial::Lock());
    // Not logged, unlike the port operations.
    now = fake_serial::S().localTime;
}

}  // namespace serial_os
