#pragma once
// Access-unit assembly shared by the H.264 and H.265 depacketizers: the NAL units and body
// pieces of the unit in progress, what they cost, and the frame data written from them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "codec/loss.hpp"
#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "telvik/codec.hpp"
#include "telvik/rtp.hpp"

namespace telvik::codec::access_unit {

inline constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
// An access unit is dropped once it holds, or would hand out, more than this.
inline constexpr std::size_t kMaxAccessUnitBytes = 16 * 1024 * 1024;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

// A NAL unit's prefix in frame data: 00 00 00 01, or its length as 4-byte big-endian.
inline void put_prefix(std::vector<std::uint8_t>& out, bool start_codes, std::size_t length) {
    if (start_codes) {
        out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
        return;
    }
    const auto v = static_cast<std::uint32_t>(length);
    const std::uint8_t be[4] = {static_cast<std::uint8_t>(v >> 24),
                                static_cast<std::uint8_t>(v >> 16),
                                static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    out.insert(out.end(), std::begin(be), std::end(be));
}

// Where a stream stands between packets. Losses are counted by the front (codec/loss.hpp).
struct New {};  // no access unit in progress
struct Loss {   // packets of this timestamp are discarded
    Timestamp timestamp;
    // The unit was dropped at its bound, not for a reported loss: nothing else accounts for
    // its later packets, so each counts as dropped.
    bool counted = false;
};
template <typename AccessUnit>
struct PreMark {  // an access unit is being collected
    AccessUnit au;
};
struct PostMark {  // the last access unit ended with the mark
    Timestamp timestamp;
};
template <typename AccessUnit>
using State = std::variant<New, Loss, PreMark<AccessUnit>, PostMark>;

// What follows a packet's payload: more of the unit, the mark step, or skipping the rest of a
// unit whose start was lost.
enum class Next { Collect, MarkStep, Skip };

// Finished items of a depacketizer (frames or queued errors), drained by pull; the storage
// is reused without reallocating.
class Pending {
  public:
    explicit Pending(std::size_t room) { items_.reserve(room); }
    bool empty() const { return head_ >= items_.size(); }
    void push(PullResult item) { items_.push_back(std::move(item)); }
    std::optional<PullResult> pop() {
        if (empty())
            return std::nullopt;
        PullResult item = std::move(items_[head_++]);
        if (head_ == items_.size()) {
            items_.clear();
            head_ = 0;
        }
        return item;
    }
    // A push while items are pending breaks the caller's contract: stops the program,
    // showing the first pending item.
    void check_drained() const;

  private:
    std::vector<PullResult> items_;
    std::size_t head_ = 0;
};

// Memory held by the pieces of an access unit, counted the way the allocator sees it: a piece
// pins its whole received buffer, so a buffer is charged at its capacity (once for a run of
// pieces from the same buffer), and the bookkeeping vectors at their capacity. When the pinned
// buffers cost far more than the bytes used from them (small pieces of large reads), the
// pieces since the last such step are copied into one buffer of their own, so every byte is
// copied at most once more and what is held stays close to what is used.
class PieceStore {
  public:
    static constexpr std::size_t kCompactAbove = 1024 * 1024;

    const std::vector<platform::Bytes>& pieces() const { return pieces_; }
    std::size_t size() const { return pieces_.size(); }

    // What storing a piece of `buf` would add to the pinned bytes.
    std::size_t charge_for(const platform::Bytes& buf) const {
        return buf.owner_id() == last_owner_ ? 0 : buf.owner_capacity();
    }

    void add(platform::Bytes piece) {
        open_pinned_ += charge_for(piece);
        last_owner_ = piece.owner_id();
        open_bytes_ += piece.size();
        bytes_ += piece.size();
        pieces_.push_back(std::move(piece));
        if (open_pinned_ > kCompactAbove && open_pinned_ > 2 * open_bytes_)
            compact();
    }

    // Payload bytes stored.
    std::size_t bytes() const { return bytes_; }
    // Bytes kept alive: pinned buffers and the piece list.
    std::size_t held() const {
        return compacted_ + open_pinned_ + pieces_.capacity() * sizeof(platform::Bytes);
    }

    void clear() {
        pieces_.clear();
        // A hostile unit may have grown the list far beyond a normal one: give that back.
        if (pieces_.capacity() * sizeof(platform::Bytes) > kCompactAbove)
            std::vector<platform::Bytes>().swap(pieces_);
        open_from_ = 0;
        open_pinned_ = 0;
        open_bytes_ = 0;
        compacted_ = 0;
        bytes_ = 0;
        last_owner_ = nullptr;
    }

  private:
    void compact();

    std::vector<platform::Bytes> pieces_;
    std::size_t open_from_ = 0;    // first piece not yet compacted
    std::size_t open_pinned_ = 0;  // capacity of the buffers pinned by the open pieces
    std::size_t open_bytes_ = 0;   // bytes of the open pieces
    std::size_t compacted_ = 0;    // capacity of the buffers made by compaction
    std::size_t bytes_ = 0;
    const void* last_owner_ = nullptr;
};

// The NAL units of the access unit in progress and their pieces. `Header` is the codec's NAL
// header value, `kHeaderLen` its size in bytes.
template <typename Header, std::size_t kHeaderLen>
class NalStore {
  public:
    struct Nal {
        std::uint32_t next_piece_index;  // piece count once this unit's last piece is stored
        std::uint32_t length;            // header included
        Header header;
    };

    const std::vector<Nal>& nals() const { return nals_; }
    std::vector<Nal>& nals() { return nals_; }
    const std::vector<platform::Bytes>& pieces() const { return pieces_.pieces(); }
    bool empty() const { return nals_.empty(); }

    std::size_t charge_for(const platform::Bytes& buf) const { return pieces_.charge_for(buf); }

    // The new piece count, or the error when it no longer fits in 32 bits.
    platform::Expected<std::uint32_t, std::string> add_piece(platform::Bytes piece) {
        if (pieces_.size() >= std::numeric_limits<std::uint32_t>::max())
            return fail("more than u32::MAX pieces!");
        pieces_.add(std::move(piece));
        return static_cast<std::uint32_t>(pieces_.size());
    }
    void add_nal(Nal nal) {
        ++nal_count_;
        nals_.push_back(nal);
    }

    // Bytes kept alive by the unit in progress.
    std::size_t held() const { return pieces_.held() + nals_.capacity() * sizeof(Nal); }
    // Frame bytes the NAL units would make (a 4-byte prefix and the header per unit).
    std::size_t output() const { return pieces_.bytes() + nal_count_ * (4 + kHeaderLen); }
    bool over_cap() const { return held() > kMaxAccessUnitBytes || output() > kMaxAccessUnitBytes; }

    void clear() {
        pieces_.clear();
        nals_.clear();
        if (nals_.capacity() * sizeof(Nal) > PieceStore::kCompactAbove)
            std::vector<Nal>().swap(nals_);
        nal_count_ = 0;
    }

    // The pieces of NAL unit `i`, whose first piece is `first`.
    std::span<const platform::Bytes> pieces_of(std::size_t i, std::size_t first) const {
        return std::span<const platform::Bytes>(pieces().data() + first,
                                                nals_[i].next_piece_index - first);
    }

  private:
    PieceStore pieces_;
    std::vector<Nal> nals_;
    std::size_t nal_count_ = 0;
};

// The access-unit state machine of the H.264 and H.265 depacketizers. The unit in progress is
// updated in place. `Codec` (which befriends this class) has `store_` (a NalStore), `pending_`
// and these steps:
//   AccessUnit new_unit(pkt, same_timestamp_as_previous)
//   bool in_fragment(const AccessUnit&)
//   platform::Expected<Next, std::string> payload_body(pkt, AccessUnit&)
//   bool is_parameter_like(header)          after such a unit a mark or ts change goes on
//   void log_bogus(std::string_view what, header)
//   platform::Expected<VideoFrame, std::string> finalize_access_unit(const AccessUnit&, reason)
template <typename AccessUnit>
class Machine {
  public:
    // A failed packet loses the unit in progress and the next packet starts afresh; the unit's
    // earlier packets count as lost (the front counts the failed one), unless the failing step
    // chose the state and counted itself.
    template <typename Codec>
    platform::Expected<void, std::string> push(Codec& c, const rtp::InboundRtpPacket& pkt,
                                               LossCarry& loss) {
        keep_state_on_error_ = false;
        auto r = step(c, pkt, loss);
        if (!r) {
            c.store_.clear();
            if (!keep_state_on_error_) {
                const auto* pm = std::get_if<PreMark<AccessUnit>>(&state_);
                if (pm && pm->au.packets > 1)
                    loss.dropped(pm->au.packets - 1);
                state_ = New{};
            }
        }
        return r;
    }

  private:
    template <typename Codec>
    AccessUnit& begin(Codec& c, const rtp::InboundRtpPacket& pkt, bool same_ts) {
        return state_
            .template emplace<PreMark<AccessUnit>>(PreMark<AccessUnit>{c.new_unit(pkt, same_ts)})
            .au;
    }

    // Whether a mark or timestamp change leaves the unit going on: nothing stored yet, or
    // the last NAL unit is parameter-like.
    template <typename Codec>
    bool goes_on(Codec& c, std::string_view what) {
        if (c.store_.empty())
            return true;
        const auto& last = c.store_.nals().back().header;
        if (!c.is_parameter_like(last))
            return false;
        c.log_bogus(what, last);
        return true;
    }

    template <typename Codec>
    static void queue_frame(Codec& c, VideoFrame frame) {
        c.pending_.push(
            PullResult(std::in_place, std::in_place_type<VideoFrame>, std::move(frame)));
    }

    template <typename Codec>
    platform::Expected<void, std::string> step(Codec& c, const rtp::InboundRtpPacket& pkt,
                                               LossCarry& loss) {
        const Timestamp& ts = pkt.timestamp();
        if (std::holds_alternative<New>(state_))
            return payload_step(c, pkt, begin(c, pkt, false), loss);
        if (auto* l = std::get_if<Loss>(&state_)) {
            if (ts == l->timestamp) {
                if (l->counted)
                    loss.dropped(1);
                return {};
            }
            return payload_step(c, pkt, begin(c, pkt, false), loss);
        }
        if (auto* m = std::get_if<PostMark>(&state_)) {
            const bool same_ts = ts == m->timestamp;
            return payload_step(c, pkt, begin(c, pkt, same_ts), loss);
        }
        AccessUnit& au = std::get<PreMark<AccessUnit>>(state_).au;
        if (pkt.loss() > 0) {
            // The access unit lost data after it began: dropped, the reported loss counts for it.
            c.store_.clear();
            if (ts == au.timestamp) {
                if (pkt.mark()) {
                    state_ = PostMark{ts};
                } else {
                    state_ = Loss{ts};
                }
                return {};
            }
            return payload_step(c, pkt, begin(c, pkt, false), loss);
        }
        if (ts == au.timestamp)
            return payload_step(c, pkt, au, loss);
        if (c.in_fragment(au)) {
            loss.dropped(au.packets);
            c.pending_.push(std::unexpected(DepacketizeError{
                pkt.ctx(), pkt.ssrc(), pkt.sequence_number(),
                fmt::format("timestamp changed from {} to {} in the middle of a fragmented NAL",
                            au.timestamp, ts)}));
            c.store_.clear();
            return payload_step(c, pkt, begin(c, pkt, false), loss);
        }
        if (goes_on(c, "timestamp change after")) {
            au.timestamp = ts;
            return payload_step(c, pkt, au, loss);
        }
        au.end_ctx = pkt.ctx();
        auto frame = c.finalize_access_unit(au, "ts change");
        if (!frame) {
            // The packet that ended the unit is lost with it.
            loss.dropped(au.packets);
            state_ = New{};
            keep_state_on_error_ = true;
            return std::unexpected(std::move(frame.error()));
        }
        queue_frame(c, std::move(*frame));
        return payload_step(c, pkt, begin(c, pkt, false), loss);
    }

    template <typename Codec>
    platform::Expected<void, std::string> payload_step(Codec& c, const rtp::InboundRtpPacket& pkt,
                                                       AccessUnit& au, LossCarry& loss) {
        const platform::Bytes& buf = pkt.raw().bytes();
        const std::size_t len = pkt.raw().payload_end() - pkt.raw().payload_start();
        // Without a mark or timestamp change the unit never ends: drop it and skip the rest of
        // its packets, counting every packet taken in as lost, the skipped ones too. What counts is
        // what the unit keeps alive (the buffers its pieces pin, its bookkeeping) and the frame it
        // would hand out.
        auto drop = [&](std::uint32_t earlier_packets) -> platform::Expected<void, std::string> {
            loss.dropped(earlier_packets);
            const Timestamp skipped = au.timestamp;
            state_ = Loss{skipped, true};
            keep_state_on_error_ = true;
            return fail(fmt::format("access unit at ts {} exceeds {} bytes; dropped", skipped,
                                    kMaxAccessUnitBytes));
        };
        if (c.store_.held() + c.store_.charge_for(buf) + len > kMaxAccessUnitBytes ||
            c.store_.output() + len > kMaxAccessUnitBytes) {
            return drop(au.packets);
        }
        au.packets += 1;
        auto next = c.payload_body(pkt, au);
        if (!next)
            return std::unexpected(std::move(next.error()));
        if (*next == Next::Skip) {
            // The unit's start was lost: the reported loss counts for it.
            c.store_.clear();
            state_ = Loss{pkt.timestamp()};
            return {};
        }
        if (c.store_.over_cap())
            return drop(au.packets - 1);
        if (*next == Next::Collect || !pkt.mark() || goes_on(c, "mark on"))
            return {};
        au.end_ctx = pkt.ctx();
        auto frame = c.finalize_access_unit(au, "mark");
        if (!frame)
            return std::unexpected(std::move(frame.error()));
        queue_frame(c, std::move(*frame));
        state_ = PostMark{pkt.timestamp()};
        return {};
    }

    State<AccessUnit> state_;
    bool keep_state_on_error_ = false;  // set when a failing step chose the state itself
};

}  // namespace telvik::codec::access_unit
