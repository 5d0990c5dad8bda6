#pragma once
// A scripted RTSP camera on a free loopback port, for clients that must meet a camera that
// misbehaves. A script plays the camera's side in the camera's own thread, either written out
// step by step on each connection it accepts:
//     test_support::ScriptedCamera cam([&](test_support::ScriptedCamera& c) {
//         auto conn = c.accept();
//         auto r = conn.request();  // DESCRIBE
//         conn.send(test_support::rtsp_reply(r, "Content-Type: application/sdp\r\n", sdp));
//         ...
//     });
// or as answers by method, served to every connection (ScriptedCamera::answering). The
// listening socket is owned from the start, so a failed bind or listen leaks nothing and
// throws std::system_error with the system's reason. The camera records the head of every
// message the client sent, for the test. When it goes away, the listening socket and every
// open connection are shut down, so a script still waiting on a client that failed ends (and
// the test fails instead of hanging); then the script's thread is joined.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd.hpp"

namespace test_support {

// The value of the first header line `name` of an RTSP message head, "" when there is none.
inline std::string rtsp_header(std::string_view message, std::string_view name) {
    const std::string key = "\r\n" + std::string(name) + ":";
    const auto at = message.find(key);
    if (at == std::string_view::npos)
        return "";
    auto start = at + key.size();
    while (start < message.size() && (message[start] == ' ' || message[start] == '\t'))
        ++start;
    return std::string(message.substr(start, message.find("\r\n", start) - start));
}

// A reply to `request` that carries its CSeq: the status line, `headers` (whole lines, each
// ending in CRLF), a Content-Length when there is a body, and the body.
inline std::string rtsp_reply(std::string_view request, std::string_view headers = "",
                              std::string_view body = "", std::string_view status = "200 OK") {
    std::string r = "RTSP/1.0 " + std::string(status) +
                    "\r\nCSeq: " + rtsp_header(request, "CSeq") + "\r\n" + std::string(headers);
    if (!body.empty())
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + std::string(body);
}

// `payload` framed as interleaved data on `channel`.
inline std::string interleaved(std::uint8_t channel, std::string_view payload) {
    return std::string{'$', char(channel), char(payload.size() >> 8), char(payload.size() & 0xff)} +
           std::string(payload);
}

// An RTP packet of payload type 96 (version 2, no padding, extension or CSRCs).
inline std::string rtp_packet(std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc, bool mark,
                              std::string_view payload) {
    const std::string p = {char(0x80),       char((mark ? 0x80 : 0) | 96),
                           char(seq >> 8),   char(seq & 0xff),
                           char(ts >> 24),   char(ts >> 16),
                           char(ts >> 8),    char(ts),
                           char(ssrc >> 24), char(ssrc >> 16),
                           char(ssrc >> 8),  char(ssrc)};
    return p + std::string(payload);
}

class ScriptedCamera {
  public:
    using Script = std::function<void(ScriptedCamera&)>;

    // The camera's side of one client connection. Closed when it goes away.
    class Connection {
      public:
        Connection() = default;
        Connection(Connection&&) noexcept = default;
        Connection& operator=(Connection&& o) noexcept {
            if (this != &o) {
                close();
                camera_ = o.camera_;
                fd_ = std::move(o.fd_);
                in_ = std::move(o.in_);
                sent_ = o.sent_;
            }
            return *this;
        }
        ~Connection() { close(); }

        bool valid() const { return fd_.valid(); }
        int fd() const { return fd_.get(); }
        // Bytes written so far: the position of the next message in the client's input.
        std::uint64_t sent() const { return sent_; }

        // The client's next message (a request, or its reply to one of ours): the head with its
        // blank line, and the body a Content-Length announces. Interleaved data is skipped. ""
        // once the client is gone.
        std::string request() {
            for (;;) {
                if (auto m = next_buffered())
                    return *m;
                if (!receive())
                    return "";
            }
        }
        // Writes all of `bytes`; false once the client is gone.
        bool send(std::string_view bytes) {
            while (!bytes.empty()) {
                const auto n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    return false;
                sent_ += static_cast<std::uint64_t>(n);
                bytes.remove_prefix(static_cast<std::size_t>(n));
            }
            return true;
        }
        // No more data from the camera: the client reads the end of the stream.
        void shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }
        // Both directions shut: the client sees the camera hang up.
        void hang_up() { ::shutdown(fd_.get(), SHUT_RDWR); }
        // Reads until the client closes, then closes.
        void drain_and_close() {
            char buf[512];
            while (fd_.valid() && ::recv(fd_.get(), buf, sizeof buf, 0) > 0) {
            }
            close();
        }
        void close() {
            if (!fd_.valid())
                return;
            camera_->forget(fd_.get());
            fd_.reset();
        }

      private:
        friend class ScriptedCamera;
        // One read of what the client sent; false at its end (or on an error).
        bool receive() {
            char buf[4096];
            const auto n = ::recv(fd_.get(), buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            in_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        // The next whole message among the bytes received so far (recorded by the camera).
        std::optional<std::string> next_buffered() {
            for (;;) {
                if (!in_.empty() && in_[0] == '$') {  // interleaved data from the client
                    if (in_.size() < 4)
                        return std::nullopt;
                    const std::size_t len = (static_cast<unsigned char>(in_[2]) << 8) |
                                            static_cast<unsigned char>(in_[3]);
                    if (in_.size() < 4 + len)
                        return std::nullopt;
                    in_.erase(0, 4 + len);
                    continue;
                }
                const auto end = in_.find("\r\n\r\n");
                if (end == std::string::npos)
                    return std::nullopt;
                std::size_t size = end + 4;
                const std::string length =
                    rtsp_header(std::string_view(in_).substr(0, size), "Content-Length");
                if (!length.empty())
                    size += std::stoul(length);
                if (in_.size() < size)
                    return std::nullopt;
                std::string m = in_.substr(0, size);
                in_.erase(0, size);
                camera_->record(m);
                return m;
            }
        }

        Connection(ScriptedCamera& camera, int fd) : camera_(&camera), fd_(fd) {}

        ScriptedCamera* camera_ = nullptr;
        platform::Fd fd_;
        std::string in_;
        std::uint64_t sent_ = 0;
    };

    // Listens on 127.0.0.1 at `port` (0: a free one the kernel picks) and starts `script`,
    // when given, at once.
    explicit ScriptedCamera(Script script = {}, std::uint16_t port = 0) {
        listen_ = platform::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        check(listen_.valid(), [] { return "socket"; });
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        socklen_t len = sizeof a;
        check(::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0,
              [&] { return "bind 127.0.0.1:" + std::to_string(port); });
        check(::listen(listen_.get(), 16) == 0, [] { return "listen"; });
        check(::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0,
              [] { return "getsockname"; });
        port_ = ntohs(a.sin_port);
        if (script)
            run(std::move(script));
    }
    ~ScriptedCamera() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            if (listen_.valid())
                ::shutdown(listen_.get(), SHUT_RDWR);
            for (const int fd : open_)
                ::shutdown(fd, SHUT_RDWR);
        }
        join();
    }
    ScriptedCamera(const ScriptedCamera&) = delete;
    ScriptedCamera& operator=(const ScriptedCamera&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam"; }

    // Starts `script` in the camera's thread (once per camera).
    void run(Script script) {
        if (thread_.joinable())
            throw std::logic_error("the scripted camera runs one script");
        thread_ = std::thread([this, script = std::move(script)] {
            try {
                script(*this);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "scripted camera: " << e.what();
            }
        });
    }

    // Waits for the script to end.
    void join() {
        if (thread_.joinable())
            thread_.join();
    }

    // The next connection, waiting for it; an invalid one once the camera stops.
    Connection accept() {
        int listen_fd;
        {
            std::lock_guard lock(mutex_);
            listen_fd = listen_.get();
        }
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (!stopping())
                ADD_FAILURE() << "scripted camera: accept: "
                              << std::system_category().message(error);
            return {};
        }
        return adopt(fd);
    }
    // Closes the listening socket: the camera is gone for every later connect.
    void stop_listening() {
        std::lock_guard lock(mutex_);
        listen_.reset();
    }
    // Set once the camera is going away: a script that serves until then ends.
    bool stopping() const {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // The head (and body) of each message the client sent, in arrival order.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The method (first word) of each of them.
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& r : requests())
            out.push_back(r.substr(0, r.find(' ')));
        return out;
    }

    // ---- a camera that answers by method ----

    struct Answer {
        bool silent = false;  // never answers
        std::string status = "200 OK";
        std::vector<std::string> headers;  // "Name: value"; "{port}" becomes the camera's port
        std::string body;                  // "{port}" too
    };
    struct Answers {
        std::map<std::string, Answer> by_method;  // others get "200 OK"
        bool stream_p_slices = false;             // after the PLAY answer, every 40 ms
        bool close_after_play = false;            // hang up right after answering PLAY
    };

    // SDP of one H.264 video stream (with the given fmtp, none when empty) after `before`.
    static std::string h264_sdp(const std::string& fmtp, const std::string& before = "",
                                const std::string& encoding = "H264") {
        std::string s =
            "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=fake\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" +
            before + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 " + encoding +
            "/90000\r\na=control:trackID=9\r\n";
        if (!fmtp.empty())
            s += "a=fmtp:96 " + fmtp + "\r\n";
        return s;
    }
    // The answers of a camera that plays one stream described by `sdp_text` over TCP.
    static std::map<std::string, Answer> playing(std::string sdp_text) {
        std::map<std::string, Answer> a;
        a["DESCRIBE"] = {
            false,
            "200 OK",
            {"Content-Type: application/sdp", "Content-Base: rtsp://127.0.0.1:{port}/cam/"},
            std::move(sdp_text)};
        a["SETUP"] = {false,
                      "200 OK",
                      {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=11223344",
                       "Session: 4242;timeout=60"},
                      ""};
        a["PLAY"] = {false, "200 OK", {"Session: 4242"}, ""};
        return a;
    }

    // A camera that plays baseline H.264 frames but never a keyframe: a recording's first chunk
    // never starts, so its stream stays open and playing.
    static Answers playing_without_keyframes() {
        Answers answers;
        answers.by_method = playing(h264_sdp(
            "packetization-mode=1;sprop-parameter-sets=Z0LAFdoFB+wFqDAwNSgAAAMACAAAAwD0eLF1,"
            "aM48gA=="));
        answers.stream_p_slices = true;
        return answers;
    }

    // The script of a camera that serves every connection from `answers` until it stops.
    static Script answering(Answers answers) {
        return [answers = std::move(answers)](ScriptedCamera& cam) { cam.serve(answers); };
    }

  private:
    // Throws the error of the call that just failed, with what it tried.
    template <typename What>
    static void check(bool ok, What what) {
        if (ok)
            return;
        const int error = errno;
        throw std::system_error(error, std::system_category(),
                                "scripted camera: " + std::string(what()));
    }

    // A connection waiting to be accepted within `wait`; an invalid one if none came.
    Connection accept_within(std::chrono::milliseconds wait) {
        pollfd p{listen_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0 || !(p.revents & POLLIN))
            return {};
        const int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        return fd < 0 ? Connection{} : adopt(fd);
    }
    Connection adopt(int fd) {
        std::lock_guard lock(mutex_);
        open_.insert(fd);
        if (stopping_)
            ::shutdown(fd, SHUT_RDWR);
        return Connection(*this, fd);
    }
    void forget(int fd) {
        std::lock_guard lock(mutex_);
        open_.erase(fd);
    }
    void record(const std::string& message) {
        std::lock_guard lock(mutex_);
        requests_.push_back(message);
    }

    static std::string fill_port(std::string s, std::uint16_t port) {
        const std::string key = "{port}";
        for (auto pos = s.find(key); pos != std::string::npos; pos = s.find(key))
            s.replace(pos, key.size(), std::to_string(port));
        return s;
    }

    struct Client {
        Connection conn;
        bool playing = false;
        bool hung_up = false;
    };

    // Answers every whole request `c` sent so far.
    void answer(const Answers& answers, Client& c) {
        while (!c.hung_up) {
            const auto m = c.conn.next_buffered();
            if (!m)
                return;
            const std::string method = m->substr(0, m->find(' '));
            Answer a;
            if (auto it = answers.by_method.find(method); it != answers.by_method.end())
                a = it->second;
            if (a.silent)
                continue;
            std::string headers;
            for (const auto& h : a.headers)
                headers += fill_port(h, port_) + "\r\n";
            if (method == "OPTIONS")
                headers += "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n";
            c.conn.send(rtsp_reply(*m, headers, fill_port(a.body, port_), a.status));
            if (method == "PLAY" && a.status.starts_with("200")) {
                c.playing = true;
                if (answers.close_after_play) {
                    c.conn.hang_up();
                    c.hung_up = true;
                }
            }
        }
    }

    void serve(const Answers& answers) {
        std::vector<Client> clients;
        std::uint16_t seq = 100;
        std::uint32_t ts = 90000;
        auto next_frame = std::chrono::steady_clock::now();
        while (!stopping()) {
            std::vector<pollfd> fds;
            fds.push_back({listen_.get(), POLLIN, 0});
            for (const auto& c : clients)
                fds.push_back({c.conn.fd(), POLLIN, 0});
            ::poll(fds.data(), fds.size(), 20);
            if (fds[0].revents & POLLIN) {
                if (auto conn = accept_within(std::chrono::milliseconds(0)); conn.valid())
                    clients.push_back({std::move(conn)});
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                Client& c = clients[i - 1];
                if (!c.conn.receive()) {
                    c.conn.close();
                    continue;
                }
                answer(answers, c);
            }
            std::erase_if(clients, [](const Client& c) { return !c.conn.valid(); });
            if (answers.stream_p_slices && std::chrono::steady_clock::now() >= next_frame) {
                next_frame += std::chrono::milliseconds(40);
                // A non-IDR slice, marked as a whole access unit: never a keyframe.
                const auto frame = interleaved(
                    0, rtp_packet(seq++, ts, 0x11223344, true, "\x41\x9a\x02\x04\x08\x10"));
                ts += 3600;
                for (auto& c : clients)
                    if (c.playing)
                        c.conn.send(frame);
            }
        }
    }

    platform::Fd listen_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::set<int> open_;  // connections to shut down when the camera goes away
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace test_support
