// The POSIX platform: ttys, driven with termios and the modem-control ioctls, with the
// Windows read time-outs of read_timeouts.h built from poll(); \\.\COM<n> is the value
// of TELVAR_COM<n> if set, else /dev/ttyS<n-1>; sleeps and the local time.
//
// The port table (port_table.cpp) opens, dispatches and closes; this file only talks to
// the system. A failing call's errno becomes its reason at once.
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

#include "platform.h"
#include "port.h"
#include "read_timeouts.h"
#include "serial_os.h"

namespace {

using serial_os::Handle;
using serial_os::LineSettings;
using serial_os::Port;
using serial_os::PortError;
using serial_os::Timeouts;

static_assert(sizeof(termios) <= sizeof(LineSettings::native), "termios fits the native record");

// A failed call's errno, in words, as the reason of the failure.
bool Failed(PortError& error, int code) {
    serial_os::SetReason(error, "%s", std::strerror(code));
    return false;
}

int Fd(const Port& port) {
    return static_cast<int>(port.id);
}

std::int64_t NowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// When this thread's last pause of SleepMs ended (CLOCK_MONOTONIC, microseconds). Each
// waiting loop runs on one thread, so threads keep their rhythms apart.
thread_local std::int64_t t_lastPauseEndUs = 0;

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

bool TtyGetLineSettings(Port& port, LineSettings& s, PortError& error) {
    termios t;
    if (tcgetattr(Fd(port), &t) != 0) return Failed(error, errno);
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

// The termios record for the settings; false when a tty cannot do them (no reason: the
// system was not asked).
bool ToTermios(const LineSettings& s, termios& t) {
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
    if (!speed) return false;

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
    return cfsetispeed(&t, speed->code) == 0 && cfsetospeed(&t, speed->code) == 0;
}

bool TtySetLineSettings(Port& port, const LineSettings& s, PortError& error) {
    termios t;
    bool fromDriver = true;
    // A record that never came from GetLineSettings starts from the driver's own.
    for (unsigned char b : s.native) {
        if (b != 0) {
            std::memcpy(&t, s.native, sizeof t);
            fromDriver = false;
            break;
        }
    }
    if (fromDriver && tcgetattr(Fd(port), &t) != 0) return Failed(error, errno);
    if (!ToTermios(s, t)) return false;
    if (tcsetattr(Fd(port), TCSANOW, &t) != 0) return Failed(error, errno);
    port.local.applied = s;
    std::memcpy(port.local.applied.native, &t, sizeof t);
    port.local.lowWater = 0;
    return true;
}

// How many received bytes make the tty readable for poll (VMIN, with VTIME 0): a read
// that can only end with all its bytes or at its total time-out raises it to the bytes
// it still needs, so a reply that arrives byte by byte wakes its reader once. Reads
// never block in the driver (O_NONBLOCK), so VMIN changes nothing else. Only once the
// line settings are ours; false when the driver will not have it (no harm done).
bool LowWater(Port& port, std::uint32_t bytes) {
    serial_os::LocalState& tty = port.local;
    if (tty.applied.baudRate == 0) return false;
    // 0, as the line settings leave it, wakes at the first byte as 1 does.
    const std::uint8_t want = static_cast<std::uint8_t>(bytes <= 1 ? 0 : bytes < 255 ? bytes : 255);
    if (tty.lowWater == want) return true;
    termios t;
    std::memcpy(&t, tty.applied.native, sizeof t);
    t.c_cc[VMIN] = want;
    if (tcsetattr(Fd(port), TCSANOW, &t) != 0) return false;
    tty.lowWater = want;
    return true;
}

// --- open and close ---

// Why a tty did not open, for the trace.
void OpenFailed(PortError& error, int code) {
    if (code == EWOULDBLOCK || code == EBUSY) {
        serial_os::SetReason(error, "in use by another process");
    } else if (code == ENOTTY) {
        serial_os::SetReason(error, "not a terminal device");
    } else if (code == EMFILE) {
        serial_os::SetReason(error, "too many ports open");
    } else {
        Failed(error, code);
    }
}

Handle TtyOpen(Port& port, const char* name, PortError& error) {
    // O_NONBLOCK keeps the open from waiting for a carrier, and stays: reads then
    // never block whatever the termios say, and writes wait in poll().
    const int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        OpenFailed(error, errno);
        return serial_os::kInvalidHandle;
    }
    // Exclusive use, as on Windows. TIOCEXCL does not stop root, so the port is also
    // locked; flock belongs to the open file description, so a second open in this
    // process fails as well.
    const int code = !isatty(fd) ? ENOTTY : flock(fd, LOCK_EX | LOCK_NB) != 0 ? errno : 0;
    if (code != 0) {
        close(fd);
        OpenFailed(error, code);
        return serial_os::kInvalidHandle;
    }
    // Only a guard against other programs that honour it; the lock above is the rule.
    (void)ioctl(fd, TIOCEXCL);

    serial_os::LocalState& tty = port.local;
    tty = serial_os::LocalState();
#if defined(__linux__)
    // USB adapters otherwise hold received bytes for up to 16 ms, more than a read
    // waits. Drivers without the flag (a pty) keep their own timing.
    serial_struct serial;
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        (void)ioctl(fd, TIOCSSERIAL, &serial);
    }
#endif
#if defined(TIOCGICOUNT)
    serial_icounter_struct counts{};
    tty.counted = ioctl(fd, TIOCGICOUNT, &counts) == 0;
    tty.seen = {counts.frame, counts.parity, counts.overrun, counts.brk, counts.buf_overrun};
#endif
    return fd;
}

bool TtyClose(Port& port, PortError& error) {
    (void)ioctl(Fd(port), TIOCNXCL);
    // After EINTR the descriptor is gone on Linux all the same.
    if (close(Fd(port)) == 0 || errno == EINTR) return true;
    return Failed(error, errno);
}

// --- bytes ---

// Waits for the bytes as the time-outs say: the system is asked only when it can have
// something (poll first), and each read takes all that is there.
bool TtyReadBytes(Port& port, char* bytes, std::uint32_t length, std::uint32_t& read,
                  PortError& error) {
    serial_os::ReadDeadline deadline(port.local.timeouts, length, NowUs());
    // Without a wait (the immediate set) the read itself is the look.
    bool readable = deadline.WaitUs(NowUs()) == 0;
    bool hungUp = false;
    for (;;) {
        if (readable) {
            const ssize_t n = ::read(Fd(port), bytes + read, length - read);
            const int code = n < 0 ? errno : 0;
            if (n > 0) {
                read += static_cast<std::uint32_t>(n);
                deadline.Arrived(read, NowUs());
                if (read == length) return true;
            } else if (n < 0 && code != EAGAIN && code != EINTR) {
                return Failed(error, code);
            }
            // After a hang-up nothing will come: a vanished device.
            if (hungUp && n <= 0) return read > 0;
        }
        if (deadline.Complete(read)) return true;
        const std::int64_t waitUs = deadline.WaitUs(NowUs());
        if (waitUs == 0) return true;
        LowWater(port, deadline.OnlyTotalEnds() ? length - read : 1);
        pollfd p = {Fd(port), POLLIN, 0};
        const int ready = poll(&p, 1, serial_os::ReadDeadline::PollMs(waitUs));
        if (ready < 0 && errno != EINTR) return Failed(error, errno);
        // At the end of the wait, fewer bytes than the mark may be there: take them.
        readable = ready != 0 || deadline.WaitUs(NowUs()) == 0;
        if (readable && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) hungUp = true;
    }
}

bool TtyRead(Port& port, void* data, std::uint32_t length, std::uint32_t& read,
             PortError& error) {
    read = 0;
    if (length == 0) return true;
    if (!data) return false;
    const bool ok = TtyReadBytes(port, static_cast<char*>(data), length, read, error);
    // Between reads the tty is as its settings left it: readable at the first byte.
    if (port.local.lowWater > 1) LowWater(port, 0);
    return ok;
}

bool TtyWrite(Port& port, const void* data, std::uint32_t length, std::uint32_t& written,
              PortError& error) {
    written = 0;
    if (!data && length > 0) return false;
    const char* bytes = static_cast<const char*>(data);
    while (written < length) {
        const ssize_t n = ::write(Fd(port), bytes + written, length - written);
        if (n > 0) {
            written += static_cast<std::uint32_t>(n);
            continue;
        }
        const int code = n < 0 ? errno : EIO;
        if (code == EINTR) continue;
        if (code != EAGAIN) return Failed(error, code);
        // Writes have no time-out: wait until the driver takes more.
        pollfd p = {Fd(port), POLLOUT, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return Failed(error, errno);
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return Failed(error, EIO);
    }
    return true;
}

// --- lines, queues, errors ---

bool TtyPurge(Port& port, std::uint32_t flags, PortError& error) {
    // Nothing is ever pending (no overlapped I/O), so the abort flags have no work.
    const bool rx = (flags & serial_os::kPurgeRxClear) != 0;
    const bool tx = (flags & serial_os::kPurgeTxClear) != 0;
    if (!rx && !tx) return true;
    return tcflush(Fd(port), rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH) == 0 ||
           Failed(error, errno);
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

bool TtyEscape(Port& port, std::uint32_t function, PortError& error) {
    for (const Escape& e : kEscapes) {
        if (e.function == function) {
            return ioctl(Fd(port), e.request, &e.line) == 0 || Failed(error, errno);
        }
    }
    return false;
}

bool TtyModemStatus(Port& port, std::uint32_t& status, PortError& error) {
    int bits = 0;
    // A port without modem lines (a pty) fails here: no line state is made up.
    if (ioctl(Fd(port), TIOCMGET, &bits) != 0) return Failed(error, errno);
    status = ((bits & TIOCM_CTS) ? serial_os::kModemCts : 0) |
             ((bits & TIOCM_DSR) ? serial_os::kModemDsr : 0) |
             ((bits & TIOCM_RI) ? serial_os::kModemRing : 0) |
             ((bits & TIOCM_CD) ? serial_os::kModemDcd : 0);
    return true;
}

bool TtyClearErrors(Port& port, std::uint32_t& errors, PortError&) {
    errors = 0;
#if defined(TIOCGICOUNT)
    serial_icounter_struct now;
    // A driver that stops counting has no errors to tell, which is not a failure.
    if (!port.local.counted || ioctl(Fd(port), TIOCGICOUNT, &now) != 0) return true;
    serial_os::LineErrorCounts& was = port.local.seen;
    if (now.frame != was.frame) errors |= serial_os::kErrFrame;
    if (now.parity != was.parity) errors |= serial_os::kErrRxParity;
    if (now.overrun != was.overrun) errors |= serial_os::kErrOverrun;
    if (now.brk != was.brk) errors |= serial_os::kErrBreak;
    if (now.buf_overrun != was.bufferOverrun) errors |= serial_os::kErrRxOver;
    was = {now.frame, now.parity, now.overrun, now.brk, now.buf_overrun};
#else
    (void)port;
#endif
    return true;
}

bool TtyWaitEvent(Port& port, std::uint32_t& eventMask, PortError& error) {
    // The only event the library waits for is "transmit buffer empty".
    while (tcdrain(Fd(port)) != 0) {
        if (errno != EINTR) return Failed(error, errno);
    }
    eventMask = serial_os::kEventTxEmpty;
    return true;
}

const serial_os::Transport kTty = {
    false,  // the lock of the open says "in use"
    TtyOpen,
    TtyGetLineSettings,
    TtySetLineSettings,
    [](Port& p, const Timeouts& t, PortError&) { return p.local.timeouts = t, true; },
    TtyPurge,
    TtyEscape,
    TtyModemStatus,
    TtyRead,
    TtyWrite,
    TtyClearErrors,
    TtyWaitEvent,
    TtyClose,
};

}  // namespace

namespace serial_os {

namespace platform {
namespace {

const char* ComPortName(const port_names::ComName& com, const char*, char* storage,
                        std::size_t size, PortError& error) {
    const char* chosen = std::getenv(com.variable);
    if (chosen && *chosen) return chosen;
    if (com.number == 0) {
        // COM1 is the first port: there is no ttyS-1.
        SetReason(error, "no such port (COM ports count from 1)");
        return nullptr;
    }
    std::snprintf(storage, size, "/dev/ttyS%u", com.number - 1);
    return storage;
}

void Nothing() {}

}  // namespace

const Platform& Current() {
    static const Platform posix = {kTty, ComPortName, Nothing, Nothing};
    return posix;
}

}  // namespace platform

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
