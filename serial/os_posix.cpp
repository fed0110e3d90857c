// POSIX serial backend. A port name \\.\COM<n> resolves when it opens: to the value of
// TELVAR_COM<n> if set, else to /dev/ttyS<n-1>. An rfc2217:// name is a network port of
// the rfc2217 transport; anything else is a tty driven with termios and the modem-control
// ioctls, with the Windows read time-outs of read_timeouts.h built from poll().
//
// Each open port has an entry in one port table, which carries the operations table of
// its transport, chosen when the port opens; every call goes through it.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include "port_errors.h"
#include "port_names.h"
#include "port_table.h"
#include "read_timeouts.h"
#include "rfc2217_transport.h"
#include "serial_os.h"

namespace {

using serial_os::Handle;
using serial_os::LineSettings;
using serial_os::Timeouts;

static_assert(sizeof(termios) <= sizeof(LineSettings::native), "termios fits the native record");

// A tty's own state, in its port's entry.
struct Tty {
    int fd = -1;
    Timeouts timeouts;
#if defined(TIOCGICOUNT)
    bool counters = false;  // the driver keeps error counters
    serial_icounter_struct seen = {};
#endif
};

struct PortOps;
// Each open port's entry: its handle, its transport's table, its tty's state.
using Ports = serial_os::PortTable<PortOps, Tty, 48>;  // 32 ttys and 16 network ports at most
using Port = Ports::Port;
Ports g_ports;

// What a port does, one table per transport. A failed operation's reason, in words,
// comes from `failure`: "" when the failure has none, null when it leaves the port's
// last detail as it was.
struct PortOps {
    bool (*getLineSettings)(Port&, LineSettings&);
    bool (*setLineSettings)(Port&, const LineSettings&);
    bool (*setTimeouts)(Port&, const Timeouts&);
    bool (*purge)(Port&, std::uint32_t flags);
    bool (*escape)(Port&, std::uint32_t function);
    bool (*modemStatus)(Port&, std::uint32_t& status);
    bool (*read)(Port&, void* data, std::uint32_t length, std::uint32_t& read);
    bool (*write)(Port&, const void* data, std::uint32_t length, std::uint32_t& written);
    bool (*clearErrors)(Port&, std::uint32_t& errors);
    bool (*waitEvent)(Port&, std::uint32_t& eventMask);
    bool (*close)(Port&);
    const char* (*failure)(Port&, int error);
};

std::int64_t NowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// When this thread's last pause of SleepMs ended (CLOCK_MONOTONIC, microseconds). Each
// waiting loop runs on one thread, so threads keep their rhythms apart.
thread_local std::int64_t t_lastPauseEndUs = 0;

// --- the port name ---

// The name to open, in `storage` when it has to be formed; null when there is none.
const char* Resolve(const char* name, char* storage, std::size_t size) {
    serial_os::port_names::ComName com;
    if (!serial_os::port_names::ParseCom(name, com)) return name;
    const char* chosen = std::getenv(com.variable);
    if (chosen && *chosen) return chosen;
    if (com.number == 0) return nullptr;  // COM1 is the first port: there is no ttyS-1
    std::snprintf(storage, size, "/dev/ttyS%u", com.number - 1);
    return storage;
}

// --- line settings <-> termios ---

struct Speed {
    std::uint32_t rate;
    speed_t code;
};
const Speed kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},
#if defined(B460800)
    {460800, B460800},
#endif
#if defined(B921600)
    {921600, B921600},
#endif
};

const tcflag_t kByteSizes[] = {CS5, CS6, CS7, CS8};  // 5 to 8 data bits

bool Load(int fd, const LineSettings& settings, termios& t) {
    // A record that never came from GetLineSettings starts from the driver's own.
    for (unsigned char b : settings.native) {
        if (b != 0) {
            std::memcpy(&t, settings.native, sizeof t);
            return true;
        }
    }
    return tcgetattr(fd, &t) == 0;
}

bool TtyGetLineSettings(Tty& tty, LineSettings& s) {
    termios t;
    if (tcgetattr(tty.fd, &t) != 0) return false;
    s = LineSettings();
    const speed_t speed = cfgetospeed(&t);
    for (const Speed& sp : kSpeeds) {
        if (sp.code == speed) s.baudRate = sp.rate;
    }
    for (std::uint8_t i = 0; i < 4; ++i) {
        if ((t.c_cflag & CSIZE) == kByteSizes[i]) s.byteSize = std::uint8_t(5 + i);
    }
    if (t.c_cflag & PARENB) {
        s.parity = (t.c_cflag & PARODD) ? 1 : 2;
#if defined(CMSPAR)
        if (t.c_cflag & CMSPAR) s.parity = (t.c_cflag & PARODD) ? 3 : 4;
#endif
    }
    s.stopBits = (t.c_cflag & CSTOPB) ? 2 : 0;
    // With parity on the driver checks it and counts the errors (see ClearErrors).
    s.parityCheck = (t.c_cflag & PARENB) != 0;
    s.outxCtsFlow = (t.c_cflag & CRTSCTS) != 0;
    s.rtsControl = s.outxCtsFlow ? 2 : serial_os::kRtsControlDisable;
    s.dtrControl = serial_os::kDtrControlDisable;
    s.txContinueOnXoff = true;
    s.outX = (t.c_iflag & IXON) != 0;
    s.inX = (t.c_iflag & IXOFF) != 0;
    std::memcpy(s.native, &t, sizeof t);
    return true;
}

bool TtySetLineSettings(Tty& tty, const LineSettings& s) {
    // What a tty cannot do is refused rather than silently dropped.
    if (s.outxDsrFlow || s.dsrSensitivity || s.dtrControl == 2 || s.rtsControl == 3 ||
        s.errorChar || s.discardNull || s.abortOnError || s.parity > 4 || s.stopBits > 2 ||
        s.byteSize < 5 || s.byteSize > 8) {
        return false;
    }
    const Speed* speed = nullptr;
    for (const Speed& sp : kSpeeds) {
        if (sp.rate == s.baudRate) speed = &sp;
    }
    termios t;
    if (!speed || !Load(tty.fd, s, t)) return false;

    // Raw bytes both ways. INPCK stays off: with it the tty layer turns a byte with a
    // parity or framing error into NUL; without it the byte passes as received and the
    // error shows in the driver's counters, which is what the line-error flags report.
    // Breaks are counted there too instead of arriving as NUL bytes.
    t.c_iflag &= ~tcflag_t(BRKINT | PARMRK | INPCK | IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL |
                           IXON | IXOFF | IXANY);
    t.c_iflag |= IGNBRK;
    if (s.outX) t.c_iflag |= IXON;
    if (s.inX) t.c_iflag |= IXOFF;
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);

    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
#if defined(CMSPAR)
    t.c_cflag &= ~tcflag_t(CMSPAR);
#endif
    // CLOCAL: a missing carrier must not hang up the port; the library reads DCD itself.
    t.c_cflag |= CREAD | CLOCAL | kByteSizes[s.byteSize - 5];
    if (s.parity != 0) t.c_cflag |= PARENB;
    if (s.parity == 1 || s.parity == 3) t.c_cflag |= PARODD;
    if (s.parity >= 3) {
#if defined(CMSPAR)
        t.c_cflag |= CMSPAR;
#else
        return false;
#endif
    }
    if (s.stopBits != 0) t.c_cflag |= CSTOPB;
    if (s.outxCtsFlow || s.rtsControl == 2) t.c_cflag |= CRTSCTS;

    // Reads never block in the driver: the time-outs are ours.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, speed->code) != 0 || cfsetospeed(&t, speed->code) != 0) return false;
    return tcsetattr(tty.fd, TCSANOW, &t) == 0;
}

// --- open and close ---

// Why a tty did not open, for the trace.
const char* TtyOpenFailure(int error) {
    if (error == EWOULDBLOCK || error == EBUSY) return "in use by another process";
    if (error == ENOTTY) return "not a terminal device";
    if (error == EMFILE) return "too many ports open";
    return std::strerror(error);
}

// Opens the tty into `tty`; false with errno's value in error.
bool TtyOpen(Tty& tty, const char* name, int& error) {
    // O_NONBLOCK keeps the open from waiting for a carrier, and stays: reads then
    // never block whatever the termios say, and writes wait in poll().
    const int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    error = errno;
    if (fd < 0) return false;
    // Exclusive use, as on Windows. TIOCEXCL does not stop root, so the port is also
    // locked; flock belongs to the open file description, so a second open in this
    // process fails as well.
    if (!isatty(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = isatty(fd) ? errno : ENOTTY;
        close(fd);
        return false;
    }
    ioctl(fd, TIOCEXCL);

    tty.fd = fd;
    tty.timeouts = Timeouts();
#if defined(__linux__)
    // USB adapters otherwise hold received bytes for up to 16 ms, more than a read waits.
    serial_struct serial;
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &serial);
    }
#endif
#if defined(TIOCGICOUNT)
    tty.seen = serial_icounter_struct();
    tty.counters = ioctl(fd, TIOCGICOUNT, &tty.seen) == 0;
#endif
    return true;
}

bool TtyClose(Tty& tty) {
    ioctl(tty.fd, TIOCNXCL);
    const int result = close(tty.fd);
    const int error = errno;
    tty.fd = -1;
    // After EINTR the descriptor is gone on Linux all the same.
    return result == 0 || error == EINTR;
}

// --- bytes ---

bool TtyRead(Tty& tty, void* data, std::uint32_t length, std::uint32_t& read) {
    read = 0;
    if (length == 0) return true;
    if (!data) return false;
    char* bytes = static_cast<char*>(data);
    serial_os::ReadDeadline deadline(tty.timeouts, length, NowUs());
    bool hungUp = false;
    for (;;) {
        const ssize_t n = ::read(tty.fd, bytes + read, length - read);
        if (n > 0) {
            read += static_cast<std::uint32_t>(n);
            deadline.Arrived(read, NowUs());
            if (read == length) return true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        // Nothing there. After a hang-up nothing will come: a vanished device.
        if (hungUp) return read > 0;
        if (deadline.Complete(read)) return true;
        const std::int64_t waitUs = deadline.WaitUs(NowUs());
        if (waitUs == 0) return true;
        pollfd p = {tty.fd, POLLIN, 0};
        const int ready = poll(&p, 1, serial_os::ReadDeadline::PollMs(waitUs));
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) hungUp = true;
    }
}

bool TtyWrite(Tty& tty, const void* data, std::uint32_t length, std::uint32_t& written) {
    written = 0;
    if (!data && length > 0) return false;
    const char* bytes = static_cast<const char*>(data);
    while (written < length) {
        const ssize_t n = ::write(tty.fd, bytes + written, length - written);
        if (n > 0) {
            written += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        // Writes have no time-out: wait until the driver takes more.
        pollfd p = {tty.fd, POLLOUT, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
    }
    return true;
}

// --- lines, queues, errors ---

bool TtyPurge(Tty& tty, std::uint32_t flags) {
    // Nothing is ever pending (no overlapped I/O), so the abort flags have no work.
    const bool rx = (flags & serial_os::kPurgeRxClear) != 0;
    const bool tx = (flags & serial_os::kPurgeTxClear) != 0;
    if (!rx && !tx) return true;
    return tcflush(tty.fd, rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH) == 0;
}

// EscapeCommFunction codes as modem-control ioctls.
struct Escape {
    std::uint32_t function;
    unsigned long request;
    int line;
};
const Escape kEscapes[] = {
    {serial_os::kSetRts, TIOCMBIS, TIOCM_RTS},
    {serial_os::kClearRts, TIOCMBIC, TIOCM_RTS},
    {serial_os::kSetDtr, TIOCMBIS, TIOCM_DTR},
    {serial_os::kClearDtr, TIOCMBIC, TIOCM_DTR},
};

bool TtyEscape(Tty& tty, std::uint32_t function) {
    for (const Escape& e : kEscapes) {
        if (e.function == function) return ioctl(tty.fd, e.request, &e.line) == 0;
    }
    return false;
}

bool TtyModemStatus(Tty& tty, std::uint32_t& status) {
    int bits = 0;
    // A port without modem lines (a pty) fails here: no line state is made up.
    if (ioctl(tty.fd, TIOCMGET, &bits) != 0) return false;
    status = ((bits & TIOCM_CTS) ? serial_os::kModemCts : 0) |
             ((bits & TIOCM_DSR) ? serial_os::kModemDsr : 0) |
             ((bits & TIOCM_RI) ? serial_os::kModemRing : 0) |
             ((bits & TIOCM_CD) ? serial_os::kModemDcd : 0);
    return true;
}

bool TtyClearErrors(Tty& tty, std::uint32_t& errors) {
    errors = 0;
#if defined(TIOCGICOUNT)
    serial_icounter_struct now;
    if (!tty.counters || ioctl(tty.fd, TIOCGICOUNT, &now) != 0) return true;
    const serial_icounter_struct& was = tty.seen;
    if (now.frame != was.frame) errors |= serial_os::kErrFrame;
    if (now.parity != was.parity) errors |= serial_os::kErrRxParity;
    if (now.overrun != was.overrun) errors |= serial_os::kErrOverrun;
    if (now.brk != was.brk) errors |= serial_os::kErrBreak;
    if (now.buf_overrun != was.buf_overrun) errors |= serial_os::kErrRxOver;
    tty.seen = now;
#else
    (void)tty;
#endif
    return true;
}

bool TtyWaitEvent(Tty& tty, std::uint32_t& eventMask) {
    // The only event the library waits for is "transmit buffer empty".
    while (tcdrain(tty.fd) != 0) {
        if (errno != EINTR) return false;
    }
    eventMask = serial_os::kEventTxEmpty;
    return true;
}

// The operations tables. A tty's reason for a failure is errno's; a network port
// keeps the connection's account of it ("connection lost (...)").

const PortOps kTtyOps = {
    [](Port& p, LineSettings& s) { return TtyGetLineSettings(p.state, s); },
    [](Port& p, const LineSettings& s) { return TtySetLineSettings(p.state, s); },
    [](Port& p, const Timeouts& t) { return p.state.timeouts = t, true; },
    [](Port& p, std::uint32_t flags) { return TtyPurge(p.state, flags); },
    [](Port& p, std::uint32_t function) { return TtyEscape(p.state, function); },
    [](Port& p, std::uint32_t& status) { return TtyModemStatus(p.state, status); },
    [](Port& p, void* data, std::uint32_t length, std::uint32_t& read) {
        return TtyRead(p.state, data, length, read);
    },
    [](Port& p, const void* data, std::uint32_t length, std::uint32_t& written) {
        return TtyWrite(p.state, data, length, written);
    },
    [](Port& p, std::uint32_t& errors) { return TtyClearErrors(p.state, errors); },
    [](Port& p, std::uint32_t& mask) { return TtyWaitEvent(p.state, mask); },
    [](Port& p) { return TtyClose(p.state); },
    [](Port&, int error) -> const char* { return error != 0 ? std::strerror(error) : nullptr; },
};

Handle H(const Port& p) {
    return p.id;
}

const PortOps kNetOps = {
    [](Port& p, LineSettings& s) { return rfc2217::GetLineSettings(H(p), s); },
    [](Port& p, const LineSettings& s) { return rfc2217::SetLineSettings(H(p), s); },
    [](Port& p, const Timeouts& t) { return rfc2217::SetTimeouts(H(p), t); },
    [](Port& p, std::uint32_t flags) { return rfc2217::Purge(H(p), flags); },
    [](Port& p, std::uint32_t function) { return rfc2217::EscapeFunction(H(p), function); },
    [](Port& p, std::uint32_t& status) { return rfc2217::GetModemStatus(H(p), status); },
    [](Port& p, void* data, std::uint32_t length, std::uint32_t& read) {
        return rfc2217::Read(H(p), data, length, read);
    },
    [](Port& p, const void* data, std::uint32_t length, std::uint32_t& written) {
        return rfc2217::Write(H(p), data, length, written);
    },
    [](Port& p, std::uint32_t& errors) { return rfc2217::ClearErrors(H(p), errors); },
    [](Port& p, std::uint32_t& mask) { return rfc2217::WaitEvent(H(p), mask); },
    [](Port& p) { return rfc2217::Close(H(p)); },
    [](Port& p, int) { return rfc2217::Failure(H(p)); },
};

// Runs an operation of the port's own table; false for a handle that is no open port.
// A failure keeps its reason in the seam's error details.
template <typename Op>
bool OnPort(Handle handle, Op op) {
    Port* port = g_ports.Find(handle);
    if (!port) return false;
    errno = 0;
    if (op(*port->ops, *port)) return true;
    const char* reason = port->ops->failure(*port, errno);
    if (reason) serial_os::port_errors::Failed(handle, reason);
    return false;
}

// Opens `name` into the claimed entry with the transport its name asks for; the
// reason for a failure in `reason`.
bool OpenInto(Port& port, const char* name, const char*& reason) {
    if (rfc2217::IsUrl(name)) {
        const Handle handle = rfc2217::Open(name);
        if (handle == serial_os::kInvalidHandle) {
            reason = rfc2217::OpenFailure();
            return false;
        }
        port.ops = &kNetOps;
        Ports::Publish(port, handle);
        return true;
    }
    int error = 0;
    if (!TtyOpen(port.state, name, error)) {
        reason = TtyOpenFailure(error);
        return false;
    }
    port.ops = &kTtyOps;
    Ports::Publish(port, port.state.fd);
    return true;
}

}  // namespace

namespace serial_os {

Handle OpenPort(const char* path) {
    if (!path) return kInvalidHandle;
    port_errors::Opening(path);
    char storage[32];
    const char* name = Resolve(path, storage, sizeof storage);
    if (!name) {
        port_errors::OpenFailed(path, path, "no such port (COM ports count from 1)");
        return kInvalidHandle;
    }
    // The entry is ours before the open, which can take a while.
    Port* port = g_ports.Claim();
    const char* reason = "too many ports open";
    if (!port || !OpenInto(*port, name, reason)) {
        if (port) g_ports.Release(*port);
        port_errors::OpenFailed(path, name, reason);
        return kInvalidHandle;
    }
    const Handle handle = port->id;
    port_errors::Opened(path, name, handle);
    return handle;
}

bool GetLineSettings(Handle port, LineSettings& settings) {
    return OnPort(port, [&](const PortOps& o, Port& p) { return o.getLineSettings(p, settings); });
}

bool SetLineSettings(Handle port, const LineSettings& settings) {
    return OnPort(port, [&](const PortOps& o, Port& p) { return o.setLineSettings(p, settings); });
}

bool SetTimeouts(Handle port, const Timeouts& timeouts) {
    return OnPort(port, [&](const PortOps& o, Port& p) { return o.setTimeouts(p, timeouts); });
}

bool PurgePort(Handle port, std::uint32_t flags) {
    return OnPort(port, [&](const PortOps& o, Port& p) { return o.purge(p, flags); });
}

bool EscapeFunction(Handle port, std::uint32_t function) {
    return OnPort(port, [&](const PortOps& o, Port& p) { return o.escape(p, function); });
}

bool GetModemStatus(Handle port, std::uint32_t& status) {
    return OnPort(port, [&](const PortOps& o, Port& p) { return o.modemStatus(p, status); });
}

bool ReadPort(Handle port, void* data, std::uint32_t length, std::uint32_t& read) {
    read = 0;
    return OnPort(port, [&](const PortOps& o, Port& p) { return o.read(p, data, length, read); });
}

bool WritePort(Handle port, const void* data, std::uint32_t length, std::uint32_t& written) {
    written = 0;
    return OnPort(port,
                  [&](const PortOps& o, Port& p) { return o.write(p, data, length, written); });
}

bool ClearErrors(Handle port, std::uint32_t& errors) {
    errors = 0;
    return OnPort(port, [&](const PortOps& o, Port& p) { return o.clearErrors(p, errors); });
}

bool WaitEvent(Handle port, std::uint32_t& eventMask) {
    return OnPort(port, [&](const PortOps& o, Port& p) { return o.waitEvent(p, eventMask); });
}

bool ClosePort(Handle port) {
    Port* p = g_ports.Find(port);
    if (!p) return false;
    port_errors::Closed(port);
    Ports::Withdraw(*p);  // out of the table before the port closes
    const bool closed = p->ops->close(*p);
    g_ports.Release(*p);
    return closed;
}

void SleepMs(std::uint32_t milliseconds) {
    // Windows ends a Sleep on a tick of its 1 ms clock, so a loop of 1 ms pauses polls
    // once a millisecond. A timer that adds its wake-up latency to every pause would
    // stretch a wait of 1000 polls by a tenth: a pause that follows right on the one
    // before ends a period after that one's end, any other a period from now.
    const std::int64_t period = static_cast<std::int64_t>(milliseconds) * 1000;
    const std::int64_t now = NowUs();
    std::int64_t end = t_lastPauseEndUs + period;
    if (end <= now || end > now + period) end = now + period;
    t_lastPauseEndUs = end;
    const timespec deadline = {static_cast<time_t>(end / 1000000),
                               static_cast<long>(end % 1000000) * 1000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void GetLocalTime(LocalTime& now) {
    const std::time_t t = std::time(nullptr);
    std::tm tm = {};
    localtime_r(&t, &tm);
    now.year = tm.tm_year + 1900;
    now.month = tm.tm_mon + 1;
    now.day = tm.tm_mday;
    now.hour = tm.tm_hour;
    now.minute = tm.tm_min;
    now.second = tm.tm_sec;
    now.weekday = tm.tm_wday;
}

}  // namespace serial_os
