// quenta-sim: one simulated device served over RFC 2217 on TCP. A single-threaded
// poll loop; with pacing, its time-out is the timer for the next reply byte.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "device_model.h"
#include "rfc2217_session.h"
#include "server_options.h"

namespace {

using quenta_sim::DeviceConfig;
using quenta_sim::DeviceModel;
using quenta_sim::Rfc2217Session;
using quenta_sim::ServerOptions;

// Self-pipe for signals: OnSignal writes one byte to the write end, and Wait polls the read end as
// fds[0], so SIGINT or SIGTERM wakes the loop. InstallSignals opens both ends non-blocking, so the
// handler never blocks on a full pipe.
int g_signalPipe[2] = {-1, -1};

// Saves and restores errno because the handler can run between a failed call and its errno check,
// such as recv in ReadClient. The write's result is dropped on purpose: if the pipe is full, a
// wake is already pending.
void OnSignal(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

// Local wall-clock time to the millisecond first, so that a log can be laid beside
// a client's trace file.
void Log(const std::string& message) {
    // The milliseconds come from tv_nsec, so 123456789 ns prints as .123.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // The precision is strftime's returned length, so a stamp that did not fit (length 0) prints
    // as nothing.
    std::fprintf(stderr, "%.*s.%03ld quenta-sim: %s\n", static_cast<int>(length), stamp,
                 now.tv_nsec / 1000000L, message.c_str());
    std::fflush(stderr);
}

// Reads errno, so it must be called before anything that could change it. Listen, for example,
// builds its failure text before close(fd).
std::string SystemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// IPv6 hosts are bracketed so the colon before the port stays unambiguous, as in [::1]:4000. Any
// other family gives "?".
std::string AddressText(const sockaddr* address, socklen_t) {
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return "?";
}

// Tries each resolved address in turn until one binds and listens, and returns that non-blocking,
// close-on-exec descriptor. If none works, it logs the last failure and returns -1. bound receives
// the address the socket really got, so with port 0 the log shows the port the kernel chose.
int Listen(const ServerOptions& options, std::string& bound) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV: the port is digits from to_string, so no service lookup happens.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options.port);
    const int rc = getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        Log("cannot resolve " + options.host + ": " + gai_strerror(rc));
        return -1;
    }
    int fd = -1;
    std::string failure;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            failure = SystemError("socket");
            continue;
        }
        const int on = 1;
        // SO_REUSEADDR lets a restart bind at once, even while the previous run's connections are
        // still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 4) != 0) {
            failure = SystemError("cannot listen on " + options.host + ":" + port);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        Log(failure);
        return -1;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    bound = AddressText(reinterpret_cast<sockaddr*>(&address), length);
    return fd;
}

// %g keeps the text short, so 0.05 gives "0.05" and 0 gives "0".
std::string FormatRate(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", rate);
    return text;
}

// Microseconds since construction on the steady clock, so wall-clock changes never move a
// deadline. The Server's single Clock is the time base for every timestamp the session and model
// see.
class Clock {
  public:
    std::uint64_t NowUs() const {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - start_)
                                              .count());
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The pipe is created before the handlers are installed, so OnSignal never writes to -1. SIGPIPE
// is ignored so that a write to a closed peer fails with an error instead of killing the process.
bool InstallSignals() {
    if (pipe2(g_signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0)
        return false;
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// The device model as the options set it up.
DeviceConfig ConfigFor(const ServerOptions& options) {
    DeviceConfig config;
    config.seed = options.seed;
    config.interlockClosed = options.interlockClosed;
    config.productNumber = options.productNumber;
    config.productId = options.productId;
    config.firmwareDate = options.firmwareDate;
    config.offsets = options.offsets;
    return config;
}

// Settings beyond the construction config, applied once. Open later calls ApplyLineTiming, which
// sets pacing again with the client's line timing when pacing is on.
void Configure(DeviceModel& model, const ServerOptions& options) {
    model.SetPacing(options.pace);
    model.SetPacketLatency(options.latencyTimerUs);
    model.SetFaultRate(options.faultRate);
    for (const quenta_sim::CommandFault& fault : options.faults)
        model.SetReplyFault(fault.command, fault.fault, fault.times);
    model.SetCtsFault(options.cts);
}

// The settings in force, once at the start.
void LogSettings(const ServerOptions& options, const std::string& bound) {
    Log("listening on " + bound);
    Log(std::string("seed ") + std::to_string(options.seed) + ", interlock " +
        (options.interlockClosed ? "closed" : "open") + ", pacing " +
        (options.pace ? "on" : "off") + ", fault rate " + FormatRate(options.faultRate));
    // A command of 0 means any command. A times of 1 prints "1 reply", 3 prints "3 replies", and
    // kForever prints "every reply".
    for (const quenta_sim::CommandFault& fault : options.faults) {
        Log(std::string("fault on ") +
            (fault.command ? std::string("command ") + fault.command : std::string("any command")) +
            ": " + quenta_sim::ReplyFaultName(fault.fault) + ", " +
            (fault.times == DeviceModel::kForever
                 ? std::string("every reply")
                 : std::to_string(fault.times) + (fault.times == 1 ? " reply" : " replies")));
    }
    if (options.pace && options.latencyTimerUs > 0)
        Log("paced bytes go in packets of up to 62 bytes, latency timer " +
            std::to_string(options.latencyTimerUs) + " us");
    if (options.reportDelayUs > 0)
        Log("acknowledgements and line reports held up to " +
            std::to_string(options.reportDelayUs) + " us");
    for (std::size_t i = 0; i < quenta_sim::kQuantityCount; ++i) {
        if (options.offsets[i] != 0.0) {
            char value[32];
            // %+g keeps the sign, so 0.5 prints as +0.5 and -2 as -2.
            std::snprintf(value, sizeof value, "%+g", options.offsets[i]);
            Log(std::string("offset on ") + quenta_sim::kQuantityNames[i] + ": " + value);
        }
    }
    if (options.cts != quenta_sim::CtsFault::None)
        Log(options.cts == quenta_sim::CtsFault::StuckActive ? "CTS stuck active"
                                                             : "CTS stuck inactive");
}

// One listener, at most one client, and the session with the device behind it: a
// single-threaded poll loop whose time-out is the session's next due moment.
class Server {
  public:
    // model_ is declared before session_, so the session is handed an already constructed model.
    // Reordering those members would break this.
    Server(const ServerOptions& options, int listener)
        : listener_(listener), model_(ConfigFor(options)), session_(model_, Log, options.verbose) {
        Configure(model_, options);
        session_.SetReportDelayUs(options.reportDelayUs);
    }

    // Until a signal or a failed poll.
    void Run() {
        // Each pass first handles a departing client, then a new one, then sends. A client
        // accepted in this pass has its negotiation offers, queued by Open, sent before the next
        // wait.
        for (;;) {
            pollfd fds[3];
            if (!Wait(fds)) break;
            // Any event on the signal pipe stops the loop, even an error. The byte is never
            // drained, because the loop ends here.
            if (fds[0].revents) {
                Log("stopping on signal");
                break;
            }
            // The client first: one that has just gone makes room for one now waiting.
            if (client_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) ReadClient();
            if (fds[1].revents & POLLIN) Accept();
            // Runs on every pass, including a pure time-out, since the time-out means the session
            // has something due that Pump must move.
            if (client_ >= 0) SendOutbox();
        }
        if (client_ >= 0) Disconnect("dropped at shutdown");
    }

  private:
    // Polls the signal pipe, the listener (unless resting) and the client until one has
    // something or the session's next moment comes; false when polling failed.
    bool Wait(pollfd (&fds)[3]) {
        // Retries on EINTR. A signal that interrupted ppoll has already put its byte in the pipe,
        // so the next ppoll returns at once.
        for (;;) {
            const std::uint64_t now = clock_.NowUs();
            const bool resting = now < listenerRestsUntil_;
            fds[0] = {g_signalPipe[0], POLLIN, 0};
            // ppoll ignores a negative descriptor, so a resting listener is simply left unwatched.
            fds[1] = {resting ? -1 : listener_, POLLIN, 0};
            fds[2] = {client_, 0, 0};
            std::uint64_t wake = resting ? listenerRestsUntil_ : UINT64_MAX;
            if (client_ >= 0) {
                fds[2].events = POLLIN | (session_.Outbox().empty() ? 0 : POLLOUT);
                wake = std::min(wake, session_.NextWakeUs());
            }
            // ppoll: a byte lasts 48 us, and poll's milliseconds would bunch them up.
            timespec timeout{};
            // A wake already past leaves the zero time-out, so ppoll only checks and returns. The
            // wait is capped at 60 s. For example, 1250048 us ahead gives tv_sec 1 and tv_nsec
            // 250048000.
            if (wake != UINT64_MAX && wake > now) {
                const std::uint64_t us = std::min<std::uint64_t>(wake - now, 60000000);
                timeout.tv_sec = static_cast<time_t>(us / 1000000);
                timeout.tv_nsec = static_cast<long>(us % 1000000 * 1000);
            }
            // Without a client only two entries are polled. fds[2] keeps the zero revents set
            // above, so Run's client check stays false.
            if (ppoll(fds, client_ >= 0 ? 3 : 2, wake == UINT64_MAX ? nullptr : &timeout,
                      nullptr) >= 0) {
                return true;
            }
            if (errno != EINTR) {
                Log(SystemError("poll"));
                return false;
            }
        }
    }

    // Reads at most 4096 bytes per wake. Anything more stays in the socket, and poll reports it
    // again on the next pass. A return of 0 is the peer's orderly close.
    void ReadClient() {
        std::uint8_t buffer[4096];
        const ssize_t n = recv(client_, buffer, sizeof buffer, 0);
        if (n > 0) {
            session_.Receive(buffer, static_cast<std::size_t>(n), clock_.NowUs());
        } else if (n == 0) {
            Disconnect("disconnected");
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Disconnect(SystemError("lost"));
        }
    }

    // One client at a time; a second one is told so in the log and hung up on.
    void Accept() {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&address), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                Log(SystemError("accept"));
                // Out of descriptors, say: rest a while, or poll would report it again
                // at once, forever.
                listenerRestsUntil_ = clock_.NowUs() + 100000;
            }
            return;
        }
        const std::string name = AddressText(reinterpret_cast<sockaddr*>(&address), length);
        // Checked after accept so that the waiting connection is taken off the queue. Otherwise
        // poll would keep reporting it.
        if (client_ >= 0) {
            Log("refused client " + name + ": the device is in use by " + clientName_);
            close(fd);
            return;
        }
        const int on = 1;
        // Paced replies go out in small pieces; TCP_NODELAY stops Nagle's algorithm from holding
        // them back until earlier data is acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        client_ = fd;
        clientName_ = name;
        Log("client " + clientName_ + " connected");
        session_.Open(clock_.NowUs());
    }

    // What has come due goes to the client, as much as the socket takes.
    void SendOutbox() {
        // Pump runs first so that bytes due now join the outbox. After a partial send only the
        // sent prefix is erased. The rest waits for POLLOUT, which Wait requests whenever the
        // outbox is not empty.
        session_.Pump(clock_.NowUs());
        std::string& outbox = session_.Outbox();
        if (outbox.empty()) return;
        const ssize_t n = send(client_, outbox.data(), outbox.size(), MSG_NOSIGNAL);
        if (n > 0) {
            outbox.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Disconnect(SystemError("lost"));
        }
    }

    // The session is closed after the socket, and Close empties the outbox, so nothing queued for
    // this client reaches the next one.
    void Disconnect(const std::string& why) {
        Log("client " + clientName_ + " " + why);
        close(client_);
        client_ = -1;
        session_.Close(clock_.NowUs());
    }

    int listener_;
    DeviceModel model_;
    Rfc2217Session session_;
    Clock clock_;
    int client_ = -1;
    std::string clientName_;
    // 0 means not resting, since the clock's time never goes below it.
    std::uint64_t listenerRestsUntil_ = 0;
};

// Returns 1 when setup fails and 0 after a normal stop. main returns 2 for bad options.
int Serve(const ServerOptions& options) {
    // A paced reply leaves when its last byte is due; the timers' default slack (50 us)
    // would come on top of every reply. Without it the timing is only a little looser.
    if (options.pace) (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    if (!InstallSignals()) {
        Log(SystemError("cannot install signal handlers"));
        return 1;
    }
    std::string bound;
    const int listener = Listen(options, bound);
    if (listener < 0) return 1;
    Server server(options, listener);
    LogSettings(options, bound);
    server.Run();
    close(listener);
    Log("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ServerOptions options;
    std::string error;
    if (!quenta_sim::ParseServerOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "quenta-sim: %s\nTry 'quenta-sim --help'.\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(quenta_sim::kServerUsage, stdout);
        return 0;
    }
    return Serve(options);
}
