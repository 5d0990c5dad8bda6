#pragma once
// A misbehaving camera on loopback: answers RTSP requests from a script per method (or never),
// and after PLAY optionally streams H.264 P-slices that never make a keyframe. One thread
// serves every connection; the requests it got are kept for the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace camera_test {

class FakeCamera {
  public:
    struct Answer {
        bool silent = false;  // never answers
        std::string status = "200 OK";
        std::vector<std::string> headers;  // "Name: value"; "{port}" becomes the port
        std::string body;                  // "{port}" too
    };
    struct Options {
        std::map<std::string, Answer> answers;  // by method; others get "200 OK"
        bool stream_p_slices = false;           // after the PLAY answer, every 40 ms
        bool close_after_play = false;          // hang up right after answering PLAY
    };

    explicit FakeCamera(Options options) : options_(std::move(options)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("fake camera cannot listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeCamera() {
        stop_ = true;
        thread_.join();
        for (auto& c : clients_)
            ::close(c.fd);
        ::close(listen_);
    }
    FakeCamera(const FakeCamera&) = delete;
    FakeCamera& operator=(const FakeCamera&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam"; }

    // "METHOD uri" of each request, in arrival order, with the header block after a newline.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& r : requests())
            out.push_back(r.substr(0, r.find(' ')));
        return out;
    }

    // SDP of one H.264 video stream (with the given fmtp, none when empty) after `before`.
    static std::string sdp(const std::string& fmtp, const std::string& before = "",
                           const std::string& encoding = "H264") {
        std::string s =
            "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=fake\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" +
            before + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 " + encoding +
            "/90000\r\na=control:trackID=9\r\n";
        if (!fmtp.empty())
            s += "a=fmtp:96 " + fmtp + "\r\n";
        return s;
    }
    // The answers of a camera that plays one stream described by `sdp_text`.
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

  private:
    struct Client {
        int fd;
        std::string in;
        bool playing = false;
    };

    static std::string fill_port(std::string s, std::uint16_t port) {
        const std::string key = "{port}";
        for (auto pos = s.find(key); pos != std::string::npos; pos = s.find(key))
            s.replace(pos, key.size(), std::to_string(port));
        return s;
    }

    static void send_all(int fd, const std::string& data) {
        std::size_t off = 0;
        while (off < data.size()) {
            const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            off += static_cast<std::size_t>(n);
        }
    }

    // Handles every complete request in the buffer.
    void handle(Client& c) {
        for (;;) {
            if (!c.in.empty() && c.in[0] == '$') {  // interleaved data from the client
                if (c.in.size() < 4)
                    return;
                const std::size_t len = (static_cast<unsigned char>(c.in[2]) << 8) |
                                        static_cast<unsigned char>(c.in[3]);
                if (c.in.size() < 4 + len)
                    return;
                c.in.erase(0, 4 + len);
                continue;
            }
            const auto end = c.in.find("\r\n\r\n");
            if (end == std::string::npos)
                return;
            const std::string head = c.in.substr(0, end);
            c.in.erase(0, end + 4);
            const std::string first = head.substr(0, head.find("\r\n"));
            const std::string method = first.substr(0, first.find(' '));
            std::string uri = first.substr(first.find(' ') + 1);
            uri = uri.substr(0, uri.find(' '));
            std::string cseq;
            if (auto p = head.find("CSeq:"); p != std::string::npos) {
                auto e = head.find("\r\n", p);
                cseq = head.substr(p + 5, e == std::string::npos ? std::string::npos : e - p - 5);
                while (!cseq.empty() && cseq.front() == ' ')
                    cseq.erase(0, 1);
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(method + " " + uri + "\n" + head);
            }
            Answer a;
            if (auto it = options_.answers.find(method); it != options_.answers.end())
                a = it->second;
            if (a.silent)
                continue;
            const std::string body = fill_port(a.body, port_);
            std::string out = "RTSP/1.0 " + a.status + "\r\nCSeq: " + cseq + "\r\n";
            for (const auto& h : a.headers)
                out += fill_port(h, port_) + "\r\n";
            if (method == "OPTIONS")
                out += "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n";
            out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            send_all(c.fd, out);
            if (method == "PLAY" && a.status.starts_with("200")) {
                c.playing = true;
                if (options_.close_after_play) {
                    ::shutdown(c.fd, SHUT_RDWR);
                    return;
                }
            }
        }
    }

    // One RTP packet on channel 0: a non-IDR slice, marked as a whole access unit.
    std::string p_slice() {
        std::string pkt;
        pkt += static_cast<char>(0x80);
        pkt += static_cast<char>(0x80 | 96);
        pkt += static_cast<char>(seq_ >> 8);
        pkt += static_cast<char>(seq_ & 0xFF);
        for (int k = 3; k >= 0; --k)
            pkt += static_cast<char>(ts_ >> (8 * k));
        for (std::uint8_t b : {0x11, 0x22, 0x33, 0x44})
            pkt += static_cast<char>(b);
        for (std::uint8_t b : {0x41, 0x9a, 0x02, 0x04, 0x08, 0x10})
            pkt += static_cast<char>(b);
        ++seq_;
        ts_ += 3600;
        std::string out = "$";
        out += '\0';
        out += static_cast<char>(pkt.size() >> 8);
        out += static_cast<char>(pkt.size() & 0xFF);
        return out + pkt;
    }

    void serve() {
        auto next_frame = std::chrono::steady_clock::now();
        while (!stop_) {
            std::vector<pollfd> fds;
            fds.push_back({listen_, POLLIN, 0});
            for (const auto& c : clients_)
                fds.push_back({c.fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 20);
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    clients_.push_back({fd, {}, false});
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buf[4096];
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                Client& c = clients_[i - 1];
                if (n <= 0) {
                    ::close(c.fd);
                    c.fd = -1;
                    continue;
                }
                c.in.append(buf, static_cast<std::size_t>(n));
                handle(c);
            }
            std::erase_if(clients_, [](const Client& c) { return c.fd < 0; });
            if (options_.stream_p_slices && std::chrono::steady_clock::now() >= next_frame) {
                next_frame += std::chrono::milliseconds(40);
                for (auto& c : clients_)
                    if (c.playing)
                        send_all(c.fd, p_slice());
            }
        }
    }

    Options options_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<Client> clients_;  // serve thread only (and the destructor after join)
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::uint16_t seq_ = 100;
    std::uint32_t ts_ = 90000;
    std::thread thread_;
};

}  // namespace camera_test
