#include "transport/codec.hpp"

#include <cstring>

#include "telvik/hex.hpp"

namespace telvik::transport {

namespace parse = rtsp::parse;
namespace msg = rtsp::msg;

Codec::Codec(error::ConnectionContext conn_ctx, std::uint64_t max_message_size)
    : conn_ctx_(std::move(conn_ctx)), parser_(max_message_size) {
    work_.resize(kInitialCapacity);
}

void Codec::reserve_free(std::size_t n) {
    if (work_.empty()) {
        work_.resize(std::max(n, kInitialCapacity));
        return;
    }
    if (work_.size() - len_ >= n)
        return;
    // Drop the consumed prefix first; grow only when that is not enough.
    if (start_ > 0) {
        std::memmove(work_.data(), work_.data() + start_, len_ - start_);
        len_ -= start_;
        start_ = 0;
    }
    if (work_.size() - len_ < n)
        work_.resize(std::max(len_ + n, work_.size() * 2));
}

std::span<std::uint8_t> Codec::prepare() {
    const std::size_t avail = len_ - start_;
    reserve_free(std::max<std::size_t>(wanted_ > avail ? wanted_ - avail : 0, 1024));
    return std::span<std::uint8_t>(work_).subspan(len_);
}

void Codec::commit(std::size_t n) {
    len_ += n;
    stamp_arrival();
}

void Codec::stamp_arrival() {
    rx_wall_ = error::WallTime::now();
    rx_mono_ = std::chrono::steady_clock::now();
}

void Codec::append(std::span<const std::uint8_t> bytes) {
    if (frozen_at_ < frozen_.size()) {
        // Keep order: the frozen remainder comes first.
        const auto rest = frozen_.slice(frozen_at_);
        frozen_ = {};
        frozen_at_ = 0;
        reserve_free(rest.size() + bytes.size());
        std::memcpy(work_.data() + len_, rest.data(), rest.size());
        len_ += rest.size();
    }
    reserve_free(bytes.size());
    if (!bytes.empty())
        std::memcpy(work_.data() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    stamp_arrival();
}

error::RtspMessageContext Codec::eof_ctx() const {
    return {received(), error::WallTime::now(), std::chrono::steady_clock::now()};
}

ReceivedMessage Codec::make_message(parse::Message& m, platform::Bytes body,
                                    std::uint64_t pos) const {
    error::RtspMessageContext ctx{pos, rx_wall_, rx_mono_};
    if (auto* r = std::get_if<msg::Request>(&m.head))
        return {ctx, msg::OwnedMessage::request(std::move(*r), std::move(body))};
    if (auto* s = std::get_if<msg::Response>(&m.head))
        return {ctx, msg::OwnedMessage::response(std::move(*s), std::move(body))};
    return {ctx,
            msg::OwnedMessage::data(std::get<parse::DataHead>(m.head).channel_id, std::move(body))};
}

std::variant<NeedMore, ReceivedMessage, error::Error> Codec::decode() {
    const std::uint64_t pos = parser_.stream_pos();
    const bool from_frozen = frozen_at_ < frozen_.size();
    std::span<const std::uint8_t> data =
        from_frozen ? frozen_.span().subspan(frozen_at_)
                    : std::span<const std::uint8_t>(work_).subspan(start_, len_ - start_);
    // A body being collected: the reader can say nothing new before it is all here.
    if (!from_frozen && data.size() < wanted_)
        return NeedMore{};

    rtsp::inputs::Contiguous in(data);
    auto r = parser_.feed(in);
    const std::size_t consumed = in.consumed();
    if (r) {
        const std::size_t body_len = r->body.size();
        const std::size_t body_at = consumed - body_len;
        platform::Bytes body;
        wanted_ = 0;
        if (from_frozen) {
            if (body_len > 0)
                body = frozen_.slice(frozen_at_ + body_at, body_len);
            frozen_at_ += consumed;
            if (frozen_at_ == frozen_.size()) {
                frozen_ = {};
                frozen_at_ = 0;
            }
        } else if (body_len > 0) {
            // Freeze the buffer: the body and whatever follows it become shared views.
            work_.resize(len_);
            platform::Bytes all(std::move(work_));
            body = all.slice(start_ + body_at, body_len);
            frozen_at_ = start_ + consumed;
            frozen_ = std::move(all);
            // The next buffer is taken when the frozen bytes run out, at the size the message
            // left unfinished there needs: one buffer a freeze, where taking one now and then
            // another for that message made two. (Each is a block the size of a read, taken
            // dozens of times a second on every recording thread.)
            work_ = {};
            start_ = len_ = 0;
        } else {
            start_ += consumed;
        }
        return make_message(*r, std::move(body), pos);
    }
    if (auto* inv = std::get_if<parse::Invalid>(&r.error())) {
        std::string description = fmt::format("Invalid RTSP message: {}; buffered:\n{:#?}", *inv,
                                              hex::LimitedHex{data, 128});
        return error::Error(error::RtspFramingError{
            conn_ctx_,
            {inv->pos, error::WallTime::now(), std::chrono::steady_clock::now()},
            std::move(description)});
    }
    // Need more: drop what the reader consumed; the rest waits for more bytes.
    const std::size_t hint = std::get<parse::Incomplete>(r.error()).hint;
    if (from_frozen) {
        const auto rest = frozen_.slice(frozen_at_ + consumed);
        const std::size_t need =
            std::max(kInitialCapacity, rest.size() + std::max<std::size_t>(hint, 1024));
        if (work_.size() < need)
            work_.resize(need);
        std::memcpy(work_.data(), rest.data(), rest.size());
        frozen_ = {};
        frozen_at_ = 0;
        start_ = 0;
        len_ = rest.size();
    } else {
        start_ += consumed;
        if (start_ == len_)
            start_ = len_ = 0;
    }
    wanted_ = hint == 0 ? 0 : (len_ - start_) + hint;
    reserve_free(std::max<std::size_t>(hint, 1024));
    return NeedMore{};
}

}  // namespace telvik::transport
