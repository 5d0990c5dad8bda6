#pragma once
// A real mosquitto broker for tests, on a free loopback port, configured from a file generated
// in a temporary directory: optional password file (made with mosquitto_passwd), optional ACL,
// optional TLS listener with a throwaway test CA. It can be stopped, started again on the same
// port, and reloaded (SIGHUP) after a password change. Subscriber captures what is published on
// some topics (through mosquitto_sub), publish() sends one message (through mosquitto_pub).
//
// The harness's own clients log in as an observer user with full access that is added to every
// password file and ACL, so tests only list the users they care about.
//
// Header-only, so any test executable can use it:
//     test_support::Mosquitto broker({.users = {{"dev1", "secret"}}});
//     test_support::Subscriber sub(broker, {"/device/dev1/#"});
//     ... broker.uri() ...
//     ASSERT_TRUE(sub.wait_for(1, std::chrono::seconds(5)));
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process/command.hpp"
#include "support/files.hpp"
#include "support/peer_start.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace test_support {

struct MosquittoOptions {
    // Users of the password file; empty: anonymous clients are allowed and there is no file.
    std::vector<std::pair<std::string, std::string>> users{};
    // A TLS listener with a server certificate of the test CA in place of the plain one.
    bool tls = false;
    // Names of the server certificate (default localhost, 127.0.0.1, ::1).
    std::vector<std::string> tls_names{};
    // Lines of an ACL file (e.g. "user dev1", "topic read /x/#"); empty: no ACL.
    std::vector<std::string> acl{};
    // Further lines for the broker's config.
    std::vector<std::string> extra_config{};
};

struct CapturedMessage {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retained = false;
    std::chrono::steady_clock::time_point received{};  // when the subscriber read it
};

namespace mosquitto_detail {

inline int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind to a free port failed");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline bool port_accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

inline std::string random_hex(std::size_t bytes) {
    std::random_device rd;
    std::string out;
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto b = rd() & 0xFF;
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

inline std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// Runs a tool to its end; throws with its standard error when it fails.
inline std::string run_tool(std::string program, std::vector<std::string> args,
                            std::optional<std::string> input = std::nullopt) {
    platform::process::Command cmd(program, std::move(args));
    cmd.stdin_mode = input ? platform::process::Stdio::pipe : platform::process::Stdio::null;
    cmd.stdout_mode = platform::process::Stdio::pipe;
    cmd.stderr_mode = platform::process::Stdio::pipe;
    platform::process::RunOptions options;
    options.input = std::move(input);
    auto out = platform::process::run(cmd, options);
    if (!out)
        throw std::runtime_error(program + ": " + out.error().message());
    if (!out->status.success())
        throw std::runtime_error(program + " failed: " + out->stderr_data + out->stdout_data);
    return out->stdout_data;
}

inline std::string from_hex(std::string_view hex) {
    std::string out;
    auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(val(hex[i]) << 4 | val(hex[i + 1]));
    return out;
}

}  // namespace mosquitto_detail

class Mosquitto {
  public:
    static constexpr const char* kObserver = "qelvor-observer";

    explicit Mosquitto(MosquittoOptions options = {})
        : options_(std::move(options)), observer_password_(mosquitto_detail::random_hex(12)) {
        if (options_.tls) {
            ca_ = make_test_ca(dir_ / "ca", options_.tls_names);
        }
        write_password_file();
        write_acl_file();
        // A port taken by someone else between our probe and the broker's bind: try another.
        for (int attempt = 0;; ++attempt) {
            port_ = mosquitto_detail::free_loopback_port();
            write_config();
            try {
                start();
                break;
            } catch (const std::exception&) {
                if (attempt == 4)
                    throw;
            }
        }
    }

    int port() const { return port_; }
    bool tls() const { return options_.tls; }
    // "tcp://127.0.0.1:{port}" or, with TLS, "ssl://127.0.0.1:{port}".
    std::string uri() const {
        return std::string(options_.tls ? "ssl" : "tcp") + "://127.0.0.1:" + std::to_string(port_);
    }
    // The test CA's certificate (TLS only): point SSL_CERT_FILE at it.
    std::filesystem::path ca_file() const { return ca_ ? ca_->ca_cert : std::filesystem::path(); }
    const std::filesystem::path& dir() const { return dir_.path(); }
    const std::string& observer_password() const { return observer_password_; }
    bool has_users() const { return !options_.users.empty(); }

    // Starts the broker (again) on its port and waits until it accepts connections.
    void start() {
        if (child_)
            return;
        platform::process::Command cmd("mosquitto", {"-c", (dir_ / "mosquitto.conf").string()});
        cmd.stdin_mode = platform::process::Stdio::null;
        cmd.stdout_mode = platform::process::Stdio::null;
        cmd.stderr_mode = platform::process::Stdio::null;
        child_.spawn(cmd, "mosquitto");
        if (wait_for_start(child_, std::chrono::seconds(10), [&] {
                return mosquitto_detail::port_accepts(port_);
            }) != PeerStart::ready)
            throw std::runtime_error("mosquitto did not start: " + log());
    }

    // Stops the broker (SIGTERM) and waits until it has exited; its clients lose their
    // connection.
    void stop() { child_.stop(); }

    // Freezes the broker (SIGSTOP): connections stay open, nothing is answered. resume() (SIGCONT)
    // lets it go on.
    void pause() {
        if (child_)
            ::kill(child_->id(), SIGSTOP);
    }
    void resume() {
        if (child_)
            ::kill(child_->id(), SIGCONT);
    }

    // Kills the broker at once (SIGKILL), as a crash or a broken network would: nothing more is
    // answered, connections drop.
    void crash() { child_.stop(SIGKILL); }

    void restart() {
        stop();
        start();
    }

    bool running() const { return static_cast<bool>(child_); }

    // Changes (or adds) a user's password in the password file; reload() applies it.
    void set_password(const std::string& user, const std::string& password) {
        bool found = false;
        for (auto& [u, p] : options_.users) {
            if (u == user)
                p = password, found = true;
        }
        if (!found)
            options_.users.emplace_back(user, password);
        write_password_file();
    }

    // Makes the broker read its config and password file again (SIGHUP) and returns once it has:
    // clients whose credentials no longer hold are disconnected by then.
    void reload() {
        if (!child_)
            throw std::runtime_error("reload of a stopped broker");
        const std::size_t before = mosquitto_detail::count_of(log(), "Reloading config.");
        ::kill(child_->id(), SIGHUP);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (mosquitto_detail::count_of(log(), "Reloading config.") == before) {
            if (std::chrono::steady_clock::now() > until)
                throw std::runtime_error("mosquitto did not reload");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The broker handles one thing at a time: once it has served a client after the
        // reload, the reload is complete.
        publish("qelvor-test/reload-probe", "", 0);
    }

    // The broker's log so far (connections included).
    std::string log() const { return read_file(dir_ / "mosquitto.log"); }

    // Waits until the log holds `text` at least `count` times.
    bool wait_for_log(std::string_view text, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (mosquitto_detail::count_of(log(), text) < count) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Arguments that connect a mosquitto client tool to this broker as the observer.
    std::vector<std::string> client_args() const {
        std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(port_)};
        if (has_users()) {
            args.insert(args.end(), {"-u", kObserver, "-P", observer_password_});
        }
        if (options_.tls)
            args.insert(args.end(), {"--cafile", ca_->ca_cert.string()});
        return args;
    }

    // Publishes one message as the observer and returns once the broker has it (QoS 1 and 2:
    // acknowledged).
    void publish(const std::string& topic, const std::string& payload, int qos = 1,
                 bool retain = false) const {
        auto args = client_args();
        args.insert(args.end(), {"-t", topic, "-q", std::to_string(qos)});
        // An empty message cannot come from standard input.
        args.push_back(payload.empty() ? "-n" : "-s");
        if (retain)
            args.push_back("-r");
        mosquitto_detail::run_tool("mosquitto_pub", std::move(args),
                                   payload.empty() ? std::nullopt : std::optional(payload));
    }

  private:
    void write_password_file() {
        const auto file = dir_ / "passwd";
        if (options_.users.empty())
            return;
        std::filesystem::remove(file);
        mosquitto_detail::run_tool("mosquitto_passwd",
                                   {"-c", "-b", file.string(), kObserver, observer_password_});
        for (const auto& [user, password] : options_.users)
            mosquitto_detail::run_tool("mosquitto_passwd", {"-b", file.string(), user, password});
    }

    void write_acl_file() {
        if (options_.acl.empty())
            return;
        std::ofstream out(dir_ / "acl");
        out << "user " << kObserver << "\ntopic readwrite #\n\n";
        for (const auto& line : options_.acl)
            out << line << "\n";
    }

    void write_config() {
        std::ofstream out(dir_ / "mosquitto.conf");
        // Started as root it would drop to the mosquitto user, which cannot read our files.
        out << "user root\n";
        out << "persistence false\n";
        out << "log_dest file " << (dir_ / "mosquitto.log").string() << "\n";
        out << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
        out << "connection_messages true\n";
        out << "listener " << port_ << " 127.0.0.1\n";
        if (options_.tls) {
            out << "cafile " << ca_->ca_cert.string() << "\n";
            out << "certfile " << ca_->server_cert.string() << "\n";
            out << "keyfile " << ca_->server_key.string() << "\n";
        }
        if (options_.users.empty()) {
            out << "allow_anonymous true\n";
        } else {
            out << "allow_anonymous false\n";
            out << "password_file " << (dir_ / "passwd").string() << "\n";
        }
        if (!options_.acl.empty())
            out << "acl_file " << (dir_ / "acl").string() << "\n";
        for (const auto& line : options_.extra_config)
            out << line << "\n";
    }

    MosquittoOptions options_;
    std::string observer_password_;
    TempDir dir_{"qelvor-mosquitto"};
    std::optional<TestCa> ca_;
    int port_ = 0;
    ScopedChild child_;
};

// Captures every message published on the given topic filters while it lives.
class Subscriber {
  public:
    Subscriber(const Mosquitto& broker, std::vector<std::string> filters, int qos = 1) {
        // Line-buffered so each message shows at once; -d shows the SUBACK.
        std::vector<std::string> args{"-oL", "mosquitto_sub"};
        for (auto& a : broker.client_args())
            args.push_back(std::move(a));
        for (auto& f : filters)
            args.insert(args.end(), {"-t", std::move(f)});
        args.insert(args.end(), {"-q", std::to_string(qos), "-d", "-F", "MSG\t%q\t%r\t%x\t%t"});
        platform::process::Command cmd("stdbuf", std::move(args));
        cmd.stdin_mode = platform::process::Stdio::null;
        cmd.stdout_mode = platform::process::Stdio::pipe;
        cmd.stderr_mode = platform::process::Stdio::null;
        child_.spawn(cmd, "mosquitto_sub");
        reader_ = std::thread([this] { read_loop(); });
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(10),
                          [this] { return subscribed_ || ended_; }) ||
            !subscribed_) {
            lock.unlock();
            shut_down();
            throw std::runtime_error("mosquitto_sub did not subscribe");
        }
    }
    ~Subscriber() { shut_down(); }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // Waits until at least `count` messages have arrived.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
    }

    std::vector<CapturedMessage> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

  private:
    void read_loop() {
        std::string buffer;
        char chunk[4096];
        const int fd = child_->stdout_pipe().get();
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
                handle_line(buffer.substr(0, nl));
                buffer.erase(0, nl + 1);
            }
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    }

    void handle_line(const std::string& line) {
        std::lock_guard lock(mutex_);
        if (line.starts_with("Subscribed (mid")) {
            subscribed_ = true;
        } else if (line.starts_with("MSG\t")) {
            // MSG <qos> <retained> <hex payload> <topic>
            std::vector<std::string> parts;
            std::size_t start = 4;
            for (int i = 0; i < 3; ++i) {
                const auto tab = line.find('\t', start);
                if (tab == std::string::npos)
                    return;
                parts.push_back(line.substr(start, tab - start));
                start = tab + 1;
            }
            CapturedMessage m;
            m.qos = std::stoi(parts[0]);
            m.retained = parts[1] == "1";
            m.payload = mosquitto_detail::from_hex(parts[2]);
            m.topic = line.substr(start);
            m.received = std::chrono::steady_clock::now();
            messages_.push_back(std::move(m));
        }
        cv_.notify_all();
    }

    void shut_down() {
        if (child_)
            platform::discard(child_->kill(SIGTERM));
        if (reader_.joinable())
            reader_.join();
        child_.stop();
    }

    ScopedChild child_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool subscribed_ = false;
    bool ended_ = false;
    std::vector<CapturedMessage> messages_;
};

}  // namespace test_support
