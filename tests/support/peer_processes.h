// Child processes of the tests: quenta-sim, pyserial's server, ser2net or any other
// program, each with its output in a log file of its own, killed when it goes out of
// scope. Every wait is bounded, so a peer that does not start fails the test instead
// of hanging it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace peers {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A port nobody listens on right now (the kernel's pick; free again once closed).
inline int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
}

// True once something accepts connections on the loopback port.
inline bool Listening(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok =
        fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// A child process with standard output and error in a log file of its own.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv) {
        char log[] = "/tmp/telvar-peer-XXXXXX";
        const int fd = mkstemp(log);
        if (fd < 0) return;
        log_ = log;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            const int null = open("/dev/null", O_RDONLY);
            if (null >= 0) dup2(null, STDIN_FILENO);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fd);
    }
    ~Child() {
        Kill();
        if (!log_.empty()) unlink(log_.c_str());
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Running() {
        if (pid_ <= 0) return false;
        if (waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }
    std::string Log() const { return log_.empty() ? std::string() : ReadFile(log_); }
    // The exit code once the process has ended on its own; -1 before, or after a kill.
    int ExitStatus() {
        Running();
        return pid_ <= 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    // Waits (bounded) for the end: the exit code, 128 + the signal that ended it, or -1
    // while it still runs.
    int Wait(int timeoutMs = 5000) {
        for (int waited = 0; waited < timeoutMs && Running(); waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (log_.empty() || Running()) return -1;  // never started, or still running
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    void Signal(int signal) {
        if (pid_ > 0) kill(pid_, signal);
    }
    // Waits (bounded) until the log shows `text`.
    bool AwaitLog(const std::string& text, int timeoutMs = 5000) {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            if (Log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Log().find(text) != std::string::npos;
    }
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
    }

    // Waits (bounded) for `marker` in the log; the rest of its line.
    std::string AwaitLine(const std::string& marker, int timeoutMs = 10000) {
        for (int waited = 0; waited < timeoutMs; ++waited) {
            const std::string all = Log();
            const auto at = all.find(marker);
            const auto end = at == std::string::npos ? at : all.find('\n', at);
            if (end != std::string::npos) {
                return all.substr(at + marker.size(), end - at - marker.size());
            }
            if (!Running()) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return {};
    }

  private:
    pid_t pid_ = -1;
    int status_ = 0;
    std::string log_;
};

inline std::string LoopbackUrl(const std::string& port) {
    return port.empty() ? std::string() : "rfc2217://127.0.0.1:" + port;
}

// The loopback port a quenta-sim child listens on, once its log says so ("listening on
// 127.0.0.1:PORT"); empty when it does not within the time given.
inline std::string ListeningPort(Child& sim, int timeoutMs = 10000) {
    return sim.AwaitLine("listening on 127.0.0.1:", timeoutMs);
}

// quenta-sim on a free port, with extra options.
class QuentaSim {
  public:
    explicit QuentaSim(const std::string& program, std::vector<std::string> options = {})
        : child_(Args(program, std::move(options))) {
        port_ = ListeningPort(child_);
    }
    std::string Url() const { return LoopbackUrl(port_); }
    const std::string& Port() const { return port_; }
    std::string Log() const { return child_.Log(); }
    // Gone at once, the way a device is pulled out.
    void Kill() { child_.Kill(); }

  private:
    static std::vector<std::string> Args(const std::string& program,
                                         std::vector<std::string> options) {
        std::vector<std::string> args = {program, "--listen", "127.0.0.1:0"};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }
    Child child_;
    std::string port_;
};

// pyserial's PortManager with a scripted device (pyserial_server.py), serving a
// number of clients one after another; run by the Python CMake found for the tests
// (QUENTA_PYTHON, which test_support defines).
class PyserialServer {
  public:
    PyserialServer(const std::string& script, int clients)
        : child_({QUENTA_PYTHON, script, "--clients", std::to_string(clients)}) {
        port_ = child_.AwaitLine("");
        if (port_.find_first_not_of("0123456789") != std::string::npos) port_.clear();
    }
    std::string Url() const { return LoopbackUrl(port_); }
    std::string Log() const { return child_.Log(); }
    void Kill() { child_.Kill(); }

  private:
    Child child_;
    std::string port_;
};

}  // namespace peers
