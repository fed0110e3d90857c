// quenta-sim as a program: real sockets on loopback, a minimal Telnet client, signals.
// Every wait is bounded, so a broken server fails the test instead of hanging it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "peer_processes.h"

namespace {

using Clock = std::chrono::steady_clock;

// Telnet IAC, SB, SE and WILL, plus option 44, RFC 2217's COM-PORT-OPTION.
constexpr unsigned char kIac = 255, kSb = 250, kSe = 240, kWill = 251, kComPort = 44;

// quenta-sim with the arguments given (no --listen added), its output in a log.
class Server : public peers::Child {
  public:
    // WithProgram puts the simulator's path first, so the arguments form a complete argv for
    // Child.
    explicit Server(std::vector<std::string> args) : Child(WithProgram(std::move(args))) {}
    // The port it bound, once the log shows it; -1 if it does not listen.
    int Port() {
        // Waits up to 5000 for ListeningPort to find the bound port in the log. An empty answer
        // means none was shown, and becomes -1.
        const std::string port = peers::ListeningPort(*this, 5000);
        return port.empty() ? -1 : std::atoi(port.c_str());
    }

  private:
    static std::vector<std::string> WithProgram(std::vector<std::string> args) {
        // The program path comes from QUENTA_SIM_PATH.
        args.insert(args.begin(), QUENTA_SIM_PATH);
        return args;
    }
};

// Just enough Telnet to talk to a serial port: the device's bytes, and the
// COM-PORT-OPTION notifications the server sends.
class Client {
  public:
    // Connects over IPv4 to loopback. A failed connect is only recorded, so tests must check
    // Connected() themselves.
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { Close(); }
    // Close can be called more than once: fd_ becomes -1 after the first call, and the destructor
    // calls it again safely.
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    bool Connected() const { return connected_; }

    void Send(const std::string& bytes) {
        // MSG_NOSIGNAL makes a send to a connection the server has closed fail with an error
        // instead of raising SIGPIPE in the test process. The ASSERT returns only from Send.
        ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void SendControl(int value) {
        // Sends IAC SB COM-PORT-OPTION SET-CONTROL (5) value IAC SE. The value is not escaped, so
        // it must stay below 255; the tests use 11 for RTS on and 12 for RTS off.
        Send(std::string{char(kIac), char(kSb), char(kComPort), 5, char(value), char(kIac),
                         char(kSe)});
    }
    // Reads until `n` data bytes have come (or the wait ends); returns them.
    std::string Data(std::size_t n, int ms = 3000) {
        // Returns what arrived in time, which may be fewer than n bytes, so callers check the
        // size. Bytes beyond n stay queued for the next call.
        Pull([&] { return data_.size() >= n; }, ms);
        std::string got = data_.substr(0, std::min(n, data_.size()));
        data_.erase(0, got.size());
        return got;
    }
    // Waits for a NOTIFY-MODEMSTATE whose value satisfies `want`.
    bool ModemState(int mask, int value, int ms = 3000) {
        // Consumes notifications in arrival order. Those before the first match are discarded, and
        // those after it stay queued for the next call.
        return Pull(
            [&] {
                while (!notifications_.empty()) {
                    const int state = notifications_.front();
                    notifications_.erase(notifications_.begin());
                    // RFC 2217 modem-state bits: 0x80 DCD, 0x20 DSR, 0x10 CTS, and 0x01 for a
                    // change in CTS. So ModemState(0xF1, 0xA1) waits for DCD and DSR without CTS,
                    // with the CTS-change bit set.
                    if ((state & mask) == value) return true;
                }
                return false;
            },
            ms);
    }
    // True when the server closes the connection within `ms`.
    bool ClosedByServer(int ms = 3000) {
        // The predicate is never satisfied, so this reads until end of stream or the full wait. A
        // server that keeps the connection open costs the whole `ms`.
        Pull([] { return false; }, ms);
        return eof_;
    }

  private:
    template <typename Done>
    bool Pull(Done done, int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            // The wait ends at the deadline or once end of stream has been seen. eof_ is never
            // cleared, so later waits end at once.
            if (left <= 0 || eof_) return false;
            pollfd p{fd_, POLLIN, 0};
            // On a poll timeout, or an error such as an interrupted call, the loop just recomputes
            // the time left and tries again.
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            unsigned char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            // An orderly close (0) and a receive error (negative) are both treated as end of
            // stream.
            if (n <= 0) {
                eof_ = true;
                continue;
            }
            // Bytes are fed one at a time so a Telnet sequence split across two recv calls is
            // still parsed correctly.
            for (ssize_t i = 0; i < n; ++i) Parse(buffer[i]);
        }
        return true;
    }
    // State 0 is data, 1 follows an IAC, 2 skips a negotiation's option byte, 3 is inside a
    // subnegotiation, and 4 follows an IAC inside one.
    void Parse(unsigned char b) {
        switch (state_) {
            case 0:
                if (b == kIac) {
                    state_ = 1;
                } else {
                    data_ += static_cast<char>(b);
                }
                break;
            case 1:
                // IAC IAC is an escaped data byte of 255.
                if (b == kIac) {
                    data_ += static_cast<char>(b);
                    state_ = 0;
                } else if (b == kSb) {
                    sb_.clear();
                    state_ = 3;
                } else {
                    // Only WILL, WONT, DO and DONT (251 to 254) are followed by an option byte.
                    // Other commands, such as NOP, are two bytes long.
                    state_ = b >= kWill ? 2 : 0;  // WILL/WONT/DO/DONT take an option
                }
                break;
            case 2:
                state_ = 0;
                break;
            case 3:
                if (b == kIac) {
                    state_ = 4;
                } else {
                    sb_ += static_cast<char>(b);
                }
                break;
            case 4:
                if (b == kSe) {
                    // Only NOTIFY-MODEMSTATE is kept: option 44, server command 107 and exactly
                    // one value byte. An escaped 255 value has already been reduced to one byte by
                    // state 4.
                    if (sb_.size() == 3 && sb_[0] == char(kComPort) && sb_[1] == 107)
                        notifications_.push_back(static_cast<unsigned char>(sb_[2]));
                    state_ = 0;
                } else {
                    // Any byte other than SE after an IAC in a subnegotiation is kept and parsing
                    // carries on. For IAC IAC this keeps the single 255.
                    sb_ += static_cast<char>(b);
                    state_ = 3;
                }
                break;
        }
    }

    // data_ holds received device bytes that Data has not yet handed out. sb_ holds the body of
    // the current subnegotiation. notifications_ holds modem-state values in arrival order.
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    int state_ = 0;
    std::string data_, sb_;
    std::vector<int> notifications_;
};

// The client's acceptance of the COM port option. Until the server receives it, it sends no
// modem-state notifications.
const std::string kWillComPort{char(kIac), char(kWill), char(kComPort)};

TEST(SimServer, ServesTransactionsAndTheHandshake) {
    // Port 0 lets the system choose a free port, which Port() then reads from the log.
    Server server({"--listen", "127.0.0.1:0", "--verbose"});
    const int port = server.Port();
    ASSERT_GT(port, 0) << server.Log();
    Client client(port);
    ASSERT_TRUE(client.Connected());
    client.Send(kWillComPort);
    // The mask 0xF0 ignores the change bits and looks only at the line states.
    EXPECT_TRUE(client.ModemState(0xF0, 0xB0));  // CTS, DSR, DCD

    client.Send("V\r");
    EXPECT_EQ(client.Data(6), "V0114\r");
    client.SendControl(12);  // RTS off
    EXPECT_TRUE(client.ModemState(0xF1, 0xA1));
    client.SendControl(11);  // RTS on
    EXPECT_TRUE(client.ModemState(0xF1, 0xB1));
    client.Send("U\r");
    // The uptime digits depend on when the command arrives, so only the reply's length and framing
    // are checked.
    const std::string uptime = client.Data(12);
    ASSERT_EQ(uptime.size(), 12u);
    EXPECT_EQ(uptime.front(), 'U');
    EXPECT_EQ(uptime.back(), '\r');
    // The command log line appears only because --verbose was given.
    EXPECT_TRUE(server.AwaitLog("command \"U\" -> \"U"));
}

TEST(SimServer, OneClientAtATimeAndTheNextOneAfterIt) {
    Server server({"--listen", "127.0.0.1:0"});
    const int port = server.Port();
    ASSERT_GT(port, 0) << server.Log();
    Client first(port);
    // Accepts the COM port option and sends a command in a single segment. The third client's
    // reply below shows the setting was kept.
    first.Send(kWillComPort + "A0100\r");
    EXPECT_EQ(first.Data(6), "A0100\r");

    Client second(port);
    // The server accepts the second connection and then closes it while still serving the first.
    EXPECT_TRUE(second.ClosedByServer());
    EXPECT_TRUE(server.AwaitLog("refused client 127.0.0.1:"));
    first.Send("I\r");
    EXPECT_EQ(first.Data(3), "IY\r");  // the first one is undisturbed

    // A half-sent command followed by a disconnect. The third client's reply shows it was dropped
    // and did not join the next command.
    first.Send("A0");  // half a command, then gone
    first.Close();
    EXPECT_TRUE(server.AwaitLog("disconnected"));
    Client third(port);
    third.Send(kWillComPort);
    EXPECT_TRUE(third.ModemState(0xF0, 0xB0));
    third.Send("A\r");
    EXPECT_EQ(third.Data(6), "A0100\r");  // the same device, settings kept
}

TEST(SimServer, StopsCleanlyOnSigintAndSigterm) {
    // Each signal gets its own server, since the first one exits.
    for (const int sig : {SIGINT, SIGTERM}) {
        Server server({"--listen", "127.0.0.1:0"});
        const int port = server.Port();
        ASSERT_GT(port, 0) << server.Log();
        Client client(port);
        client.Send("V\r");
        EXPECT_EQ(client.Data(6), "V0114\r");
        server.Signal(sig);
        // Both signals lead to exit status 0, the "stopped" log line and the client's connection
        // being closed.
        EXPECT_EQ(server.Wait(), 0) << server.Log();
        EXPECT_NE(server.Log().find("quenta-sim: stopped"), std::string::npos);
        EXPECT_TRUE(client.ClosedByServer());
    }
}

TEST(SimServer, SwitchesReachTheDevice) {
    // With a fault rate of 1 every reply is faulted, and seed 9 fixes which faults are chosen.
    Server server(
        {"--listen=127.0.0.1:0", "--interlock", "open", "--seed", "9", "--fault-rate", "1"});
    const int port = server.Port();
    ASSERT_GT(port, 0) << server.Log();
    Client client(port);
    std::string replies;
    for (int i = 0; i < 8; ++i) {
        client.Send("I\r");
        // Each reply gets only 200 ms, since a faulted reply may be short or never come.
        replies += client.Data(3, 200);
    }
    // Every reply is faulted somehow, and the intact-looking ones say the interlock is open.
    EXPECT_EQ(replies.find("IY\r"), std::string::npos);
    EXPECT_NE(server.Log().find("seed 9, interlock open, pacing off, fault rate 1"),
              std::string::npos);
}

TEST(SimServer, CommandFaultsAndCtsFromTheCommandLine) {
    Server server({"--listen", "127.0.0.1:0", "--fault", "A:wrong-echo:1", "--fault=*:short:1",
                   "--cts", "stuck-inactive"});
    const int port = server.Port();
    ASSERT_GT(port, 0) << server.Log();
    Client client(port);
    client.Send(kWillComPort);
    EXPECT_TRUE(client.ModemState(0xF0, 0xA0));  // DSR and DCD, never CTS
    // A's own fault comes first and leaves the one for any command to V.
    client.Send("A\r");
    // The wrong-echo fault turns the echoed 'A' into 'a'.
    EXPECT_EQ(client.Data(6), "a0000\r");
    client.Send("V\r");
    // The wildcard fault skipped A because A's own fault took that reply. It cuts V's reply to
    // "V01\r", where the full reply is "V0114\r".
    EXPECT_EQ(client.Data(4), "V01\r");
    client.Send("A\rV\r");
    // Both faults were armed for one reply, so now both replies are intact.
    EXPECT_EQ(client.Data(12), "A0000\rV0114\r");
    EXPECT_NE(server.Log().find("fault on command A: wrong echo, 1 reply"), std::string::npos)
        << server.Log();
}

TEST(SimServer, IdentityFromTheCommandLine) {
    Server server({"--listen", "127.0.0.1:0", "--product-number", "0x1234ABCD", "--product-id",
                   "Rack unit 7", "--firmware-date=Dec 1 2026"});
    const int port = server.Port();
    ASSERT_GT(port, 0) << server.Log();
    Client client(port);
    client.Send("N\r");
    // The product number comes back as eight hex digits: 0x1234ABCD gives "1234ABCD".
    EXPECT_EQ(client.Data(10), "N1234ABCD\r");
    client.Send("P\r");
    EXPECT_EQ(client.Data(13), "PRack unit 7\r");
    // A short date is padded to the full width.
    client.Send("D\r");
    // "Dec 1 2026" is 10 characters, and one space pads it to 11.
    EXPECT_EQ(client.Data(13), "DDec 1 2026 \r");
}

TEST(SimServer, OffsetsFromTheCommandLine) {
    // Two simulators with the same seed and traffic; one reads 1.5 A high.
    Server good({"--listen", "127.0.0.1:0"});
    // The later offset for the same column replaces the earlier one: 9 is discarded and 1.5 kept.
    Server bad({"--listen", "127.0.0.1:0", "--offset", "supply_A=9", "--offset=supply_A=1.5"});
    ASSERT_GT(good.Port(), 0) << good.Log();
    ASSERT_GT(bad.Port(), 0) << bad.Log();
    Client goodClient(good.Port()), badClient(bad.Port());
    goodClient.Send("S\r");
    badClient.Send("S\r");
    const std::string g = goodClient.Data(15), b = badClient.Data(15);
    ASSERT_EQ(g.size(), 15u);
    ASSERT_EQ(b.size(), 15u);
    EXPECT_EQ(b.substr(0, 6), g.substr(0, 6));  // the voltage
    // The four hex digits after the voltage differ by 1500 for a 1.5 A offset, which is 1000
    // counts per ampere.
    EXPECT_EQ(std::stol(b.substr(6, 4), nullptr, 16) - std::stol(g.substr(6, 4), nullptr, 16),
              1500);
    EXPECT_NE(bad.Log().find("offset on supply_A: +1.5"), std::string::npos) << bad.Log();
}

TEST(SimServer, PacingSpendsTheWireTimeOfEveryByte) {
    Server server({"--listen", "127.0.0.1:0", "--pace"});
    const int port = server.Port();
    ASSERT_GT(port, 0) << server.Log();
    Client client(port);
    client.Send("V\r");
    EXPECT_EQ(client.Data(6), "V0114\r");
    const auto start = Clock::now();
    // Timing starts only after a first round trip, so connection setup is not counted.
    client.Send("L\r");
    EXPECT_EQ(client.Data(2050).size(), 2050u);
    // 2050 bytes of 11 bits at 230400 baud take 97.9 ms; they may not come sooner.
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(97000));
}

// Exit status 0 is help, 2 is a command-line refusal, and 1 is a failure at run time such as
// resolving or binding.
TEST(SimServer, CommandLineErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* text;
    };
    const Case cases[] = {
        {{"--help"}, 0, "--fault CMD:KIND[:TIMES]"},
        {{"--interlock", "ajar"}, 2, "--interlock: expected open or closed, got 'ajar'"},
        {{"--fault-rate", "1.5"}, 2, "--fault-rate: expected a number from 0 to 1"},
        {{"--seed", "-3"}, 2, "--seed: expected a non-negative integer"},
        {{"--listen", "7003"}, 2, "--listen: expected HOST:PORT"},
        {{"--listen", "127.0.0.1:70000"}, 2, "PORT 0 to 65535"},
        {{"--seed"}, 2, "--seed needs a value"},
        {{"--pace=yes"}, 2, "--pace takes no value"},
        {{"--fault", "A"}, 2, "--fault: expected CMD:KIND[:TIMES], got 'A'"},
        {{"--fault", "AB:short"}, 2, "--fault: expected CMD:KIND[:TIMES], got 'AB:short'"},
        {{"--fault", "A:short:1:2"}, 2, "--fault: expected CMD:KIND[:TIMES]"},
        {{"--fault", "a:short"}, 2, "--fault: 'a' is not a command character"},
        {{"--fault", "A:slow"}, 2, "--fault: unknown fault 'slow'"},
        {{"--fault", "A:short:0"}, 2, "--fault: TIMES must be a count from 1 up, got '0'"},
        {{"--fault", "A:short:-2"}, 2, "TIMES must be a count from 1 up, got '-2'"},
        {{"--fault", "A:short:1x"}, 2, "TIMES must be a count from 1 up, got '1x'"},
        {{"--cts", "on"}, 2, "--cts: expected stuck-inactive or stuck-active, got 'on'"},
        {{"--report-delay", "-1"}, 2, "--report-delay: expected milliseconds from 0 to 10000"},
        {{"--report-delay=10001"}, 2, "expected milliseconds from 0 to 10000, got '10001'"},
        {{"--latency-timer", "0"}, 2, "--latency-timer: expected milliseconds from 0.05 to 255"},
        {{"--latency-timer=1ms"}, 2, "from 0.05 to 255, got '1ms'"},
        {{"--product-number", "-1"},
         2,
         "--product-number: expected a number from 0 to 2147483647, got '-1'"},
        {{"--product-number=2147483648"}, 2, "from 0 to 2147483647, got '2147483648'"},
        {{"--product-number", "12ab"}, 2, "from 0 to 2147483647, got '12ab'"},
        {{"--product-id", ""}, 2, "--product-id: expected 1 to 2048 printable ASCII characters"},
        {{"--product-id", std::string(2049, 'x')}, 2, "expected 1 to 2048 printable ASCII"},
        {{"--product-id", "two\rlines"}, 2, "--product-id: expected 1 to 2048 printable"},
        {{"--firmware-date", "January 1 2026"},
         2,
         "--firmware-date: expected 1 to 11 printable ASCII characters, got 'January 1 2026'"},
        {{"--firmware-date"}, 2, "--firmware-date needs a value"},
        {{"--offset", "supply_A"}, 2, "--offset: expected COLUMN=VALUE, got 'supply_A'"},
        {{"--offset", "current=1"}, 2, "--offset: unknown column 'current' (amplitude1_V, "},
        {{"--offset=supply_A=1A"}, 2, "--offset: expected a number for supply_A, got '1A'"},
        {{"--offset", "drain_V=nan"}, 2, "expected a number for drain_V, got 'nan'"},
        {{"--colour"}, 2, "unknown argument '--colour'"},
        {{"--listen", "no.such.host.invalid:0"}, 1, "cannot resolve no.such.host.invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // No --listen is added, so each case runs with exactly the arguments shown.
        Server server(c.args);
        EXPECT_EQ(server.Wait(), c.status);
        // Each text is searched for as a substring of the log, so a case may give only part of a
        // message.
        EXPECT_NE(server.Log().find(c.text), std::string::npos) << server.Log();
    }
}

TEST(SimServer, APortInUseIsAClearError) {
    Server first({"--listen", "127.0.0.1:0"});
    const int port = first.Port();
    ASSERT_GT(port, 0);
    // Binds the port the first server already holds. It must exit with status 1 and a message that
    // includes the system's error text.
    Server second({"--listen", "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.Log().find("cannot listen on 127.0.0.1:" + std::to_string(port) +
                                ": Address already in use"),
              std::string::npos)
        << second.Log();
}

}  // namespace
