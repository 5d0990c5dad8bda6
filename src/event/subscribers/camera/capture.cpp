#include "event/subscribers/camera/capture.hpp"

#include <malloc.h>

#include <fmt/format.h>

#include <atomic>
#include <type_traits>
#include <variant>

#include "event/subscribers/camera/decoder.hpp"
#include "event/subscribers/camera/jpeg.hpp"
#include "platform/log.hpp"
#include "platform/runtime/sleep.hpp"

namespace event::subscribers::camera::capture {

namespace asio = boost::asio;
using platform::Error;
using platform::Result;
using platform::runtime::Clock;

namespace {

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// The userinfo of a URL text ("user:password" before the host's "@"), verbatim; empty if none.
std::string_view userinfo_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return {};
    const std::string_view rest = url.substr(scheme_end + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos)
        return {};
    return authority.substr(0, at + 1);  // with its "@"
}

}  // namespace

Clock::time_point deadline_after(const Clock& clock, Clock::duration d) {
    const Clock::time_point now = clock.now();
    if (now > Clock::time_point::max() - d)
        return Clock::time_point::max();
    return now + d;
}

Error scrub_userinfo(Error error, std::string_view url) {
    const std::string_view info = userinfo_of(url);
    if (info.size() <= 1)
        return error;
    std::vector<std::string> chain = error.chain();
    for (auto& m : chain) {
        for (auto pos = m.find(info); pos != std::string::npos; pos = m.find(info, pos))
            m.erase(pos, info.size());
    }
    Error out(std::move(chain.back()));
    for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it)
        out = std::move(out).context(std::move(*it));
    return out;
}

std::optional<telvik::client::RtspCredentials> make_creds(const std::optional<std::string>& user,
                                                          const std::optional<std::string>& pass) {
    if (!user || user->empty() || !pass)
        return std::nullopt;
    return telvik::client::RtspCredentials{*user, *pass};
}

std::shared_ptr<telvik::client::SessionGroup> session_group() {
    static const std::shared_ptr<telvik::client::SessionGroup> group =
        std::make_shared<telvik::client::SessionGroup>();
    return group;
}

Result<ParameterSets> parse_avcc(std::span<const std::uint8_t> record) {
    const std::size_t n = record.size();
    if (n <= 5)
        return platform::fail(fmt::format("avcC record too short ({} bytes)", n));
    ParameterSets out;
    bool have_sps = false;
    std::size_t pos = 6;
    const unsigned sps_count = record[5] & 0x1F;
    for (unsigned i = 0; i < sps_count; ++i) {
        if (n - pos < 2)
            return platform::fail("avcC truncated reading SPS length");
        const std::size_t len = (std::size_t{record[pos]} << 8) | record[pos + 1];
        pos += 2;
        if (n - pos < len)
            return platform::fail("avcC truncated reading SPS");
        out.sps.assign(record.begin() + pos, record.begin() + pos + len);
        have_sps = true;
        pos += len;
    }
    if (pos >= n)
        return platform::fail("avcC truncated reading PPS count");
    const unsigned pps_count = record[pos++];
    if (pps_count == 0)
        return platform::fail("avcC missing SPS/PPS");
    for (unsigned i = 0; i < pps_count; ++i) {
        if (n - pos < 2)
            return platform::fail("avcC truncated reading PPS length");
        const std::size_t len = (std::size_t{record[pos]} << 8) | record[pos + 1];
        pos += 2;
        if (n - pos < len)
            return platform::fail("avcC truncated reading PPS");
        out.pps.assign(record.begin() + pos, record.begin() + pos + len);
        pos += len;
    }
    if (!have_sps || out.sps.empty() || out.pps.empty())
        return platform::fail("avcC missing SPS/PPS");
    return out;
}

void avcc_to_annexb(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
    const std::size_t n = data.size();
    std::size_t p = 0;
    while (n - p >= 4) {
        const std::size_t len = be32(data.data() + p);
        if (len > n - p - 4)
            return;
        out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
        out.insert(out.end(), data.begin() + p + 4, data.begin() + p + 4 + len);
        p += 4 + len;
    }
}

const CaptureSeam& default_seam() {
    static const CaptureSeam seam{
        .open =
            [](std::string url, std::optional<std::string> user, std::optional<std::string> pass) {
                return open_video_source(std::move(url), std::move(user), std::move(pass));
            },
        .clock = &platform::runtime::steady_clock(),
        .sleep = [](Clock::duration d) { return platform::runtime::sleep(d); },
    };
    return seam;
}

asio::awaitable<Result<void>> snapshot_from_source(FrameSource& source, const Clock& clock,
                                                   std::filesystem::path path) {
    auto created = decoder::H264Decoder::create();
    if (!created)
        co_return std::unexpected(
            std::move(created.error()).context("failed to init H.264 decoder"));
    decoder::H264Decoder dec = std::move(*created);

    const Clock::time_point deadline = deadline_after(clock, kKeyframeTimeout);
    const std::vector<std::uint8_t>& sps = source.sps();
    const std::vector<std::uint8_t>& pps = source.pps();
    bool seen_keyframe = false;
    std::vector<std::uint8_t> access_unit;
    for (;;) {
        SourceItem item = co_await source.next(clock, deadline);
        if (std::holds_alternative<WaitTimedOut>(item))
            co_return std::unexpected(
                Error("deadline has elapsed").context("timed out waiting for a keyframe"));
        if (std::holds_alternative<StreamEnd>(item))
            co_return platform::fail("stream ended before a keyframe arrived");
        if (auto* e = std::get_if<StreamError>(&item))
            co_return std::unexpected(std::move(e->error).context("RTSP stream error"));
        auto* frame = std::get_if<SourceFrame>(&item);
        if (!frame)
            continue;
        if (!seen_keyframe && !frame->is_random_access_point)
            continue;
        seen_keyframe = true;

        access_unit.clear();
        access_unit.reserve(frame->data.size() + sps.size() + pps.size() + 8);
        access_unit.insert(access_unit.end(), std::begin(kStartCode), std::end(kStartCode));
        access_unit.insert(access_unit.end(), sps.begin(), sps.end());
        access_unit.insert(access_unit.end(), std::begin(kStartCode), std::end(kStartCode));
        access_unit.insert(access_unit.end(), pps.begin(), pps.end());
        avcc_to_annexb(frame->data, access_unit);

        auto decoded = dec.decode(access_unit);
        if (!decoded)
            co_return std::unexpected(std::move(decoded.error()).context("H.264 decode failed"));
        if (!*decoded)
            continue;
        const decoder::Picture& picture = **decoded;
        if (!decoder::rgb_size_fits(picture))
            co_return platform::fail("decoded frame size mismatch");
        // Converted to RGB strip by strip as the encoder takes the rows: a whole RGB copy of a
        // 1080p picture would add 6 MB to the capture's peak.
        const jpeg::RowSource rows = [&picture](std::uint32_t y, std::uint8_t* row) {
            decoder::rgb_row(picture, static_cast<int>(y), row);
        };
        auto written = jpeg::write_rows(path, rows, static_cast<std::uint32_t>(picture.width),
                                        static_cast<std::uint32_t>(picture.height));
        if (!written)
            co_return std::unexpected(std::move(written.error()).context("failed to write JPEG"));
        co_return Result<void>{};
    }
}

namespace {
std::atomic<int> g_opened{0};
std::atomic<int> g_ended_untrimmed{0};
}  // namespace

void TrimAfterCapture::opened() {
    if (!opened_) {
        opened_ = true;
        ++g_opened;
    }
}

TrimAfterCapture::~TrimAfterCapture() {
    if (!opened_)
        return;
    const bool last = --g_opened == 0;
    if (!last && ++g_ended_untrimmed < kTrimEveryCaptures)
        return;
    g_ended_untrimmed = 0;
    ::malloc_trim(0);
}

asio::awaitable<Result<void>> capture_snapshot(const CaptureSeam& seam, std::string url,
                                               std::optional<std::string> user,
                                               std::optional<std::string> pass,
                                               std::filesystem::path path) {
    TrimAfterCapture trim;
    auto opened = co_await seam.open(url, std::move(user), std::move(pass));
    if (!opened)
        co_return std::unexpected(scrub_userinfo(std::move(opened.error()), url));
    trim.opened();
    std::unique_ptr<FrameSource> source = std::move(*opened);
    auto r = co_await snapshot_from_source(*source, *seam.clock, std::move(path));
    // The stream (and its RTSP session) goes before the caller goes on.
    source.reset();
    if (!r)
        co_return std::unexpected(scrub_userinfo(std::move(r.error()), url));
    co_return r;
}

asio::awaitable<Result<void>> capture_snapshot(std::string url, std::optional<std::string> user,
                                               std::optional<std::string> pass,
                                               std::filesystem::path path) {
    co_return co_await capture_snapshot(default_seam(), std::move(url), std::move(user),
                                        std::move(pass), std::move(path));
}

asio::awaitable<Result<void>> with_retries(const CaptureSeam& seam, std::string_view what,
                                           std::function<asio::awaitable<Result<void>>()> attempt) {
    Result<void> last;
    for (int n = 1; n <= kCaptureAttempts; ++n) {
        last = co_await attempt();
        if (last)
            co_return last;
        LOG_WARN(kLogTarget, "{} attempt {}/{} failed: {:#}", what, n, kCaptureAttempts,
                 last.error());
        if (n < kCaptureAttempts)
            co_await seam.sleep(kAttemptPause);
    }
    co_return last;
}

asio::awaitable<Result<void>> capture_snapshot_retry(const CaptureSeam& seam, std::string url,
                                                     std::optional<std::string> user,
                                                     std::optional<std::string> pass,
                                                     std::filesystem::path path) {
    // Named first: a temporary std::function inside the co_await expression is unsafe on g++ 12.
    std::function<asio::awaitable<Result<void>>()> attempt = [&]() {
        return capture_snapshot(seam, url, user, pass, path);
    };
    co_return co_await with_retries(seam, "snapshot", attempt);
}

asio::awaitable<Result<void>> capture_snapshot_retry(std::string url,
                                                     std::optional<std::string> user,
                                                     std::optional<std::string> pass,
                                                     std::filesystem::path path) {
    co_return co_await capture_snapshot_retry(default_seam(), std::move(url), std::move(user),
                                              std::move(pass), std::move(path));
}

}  // namespace event::subscribers::camera::capture
