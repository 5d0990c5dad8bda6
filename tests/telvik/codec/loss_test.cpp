// Loss accounting of every depacketizer, kept by the front: each packet lost on the way, or
// thrown away for an error or a bound, is counted in the loss of the next item handed out; a
// unit dropped because of a reported loss is counted by that loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "depacketizer_support.hpp"
#include "telvik/codec.hpp"

// A namespace of its own: test files are compiled several to a unit.
namespace loss_test {
namespace {

using namespace depack_test;
using telvik::codec::CodecItem;
using telvik::codec::Depacketizer;

using Stream = StreamSpec;

const Stream kH264{"video", "h264", 90000, std::nullopt, std::nullopt};
const Stream kH265{"video", "h265", 90000, std::nullopt, std::nullopt};
const Stream kJpeg{"video", "jpeg", 90000, std::nullopt, std::nullopt};
const Stream kAac{"audio", "mpeg4-generic", 44100, 2,
                  "streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1210; SizeLength=13; "
                  "IndexLength=3; IndexDeltaLength=3"};
const Stream kOnvif{"application", "vnd.onvif.metadata", 90000, std::nullopt, std::nullopt};
const Stream kG723{"audio", "g723", 8000, std::nullopt, std::nullopt};
const Stream kPcmu{"audio", "pcmu", 8000, std::nullopt, std::nullopt};

struct In {
    std::int64_t ts;
    bool mark;
    ByteVec payload;
    std::uint16_t loss = 0;
};

// (timestamp, loss) of an item handed out.
using Out = std::pair<std::int64_t, std::uint16_t>;

struct Case {
    const char* name;
    const Stream& stream;
    std::vector<In> packets;
    std::vector<Out> items;
};

// H.264 (RFC 6184).
const ByteVec kP = {0x41, 0x9a, 0x02, 0x11};  // non-IDR slice
const ByteVec kForbidden264 = {0x85, 0x01};
ByteVec fu_a(bool start, bool end, std::uint8_t data) {
    return {0x5c, std::uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | 0x01), data};
}

// H.265 (RFC 7798).
const ByteVec kTrail = {0x02, 0x01, 0xd0, 0x33};  // TRAIL_R
const ByteVec kPaci = {0x64, 0x01, 0x00};         // type 50
ByteVec fu(bool start, bool end, std::uint8_t data) {
    return {0x62, 0x01, std::uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | 0x01), data};
}

// RTP/JPEG (RFC 2435): type 1, Q 50, 640x480, `scan` bytes at `offset`.
ByteVec jpeg(std::uint32_t offset, std::size_t scan = 100) {
    ByteVec p{
        0, std::uint8_t(offset >> 16), std::uint8_t(offset >> 8), std::uint8_t(offset), 1, 50, 80,
        60};
    p.insert(p.end(), scan, 0x11);
    return p;
}
// Q 255 with `n` bytes of 8-bit table data in band.
ByteVec jpeg_tables(std::size_t n) {
    ByteVec p{0, 0, 0, 0, 1, 255, 80, 60, 0, 0, std::uint8_t(n >> 8), std::uint8_t(n)};
    p.insert(p.end(), n, 0x10);
    p.insert(p.end(), 10, 0x11);
    return p;
}

// AAC-hbr: one 16-bit AU header per entry of `sizes`, then `data` bytes.
ByteVec aac(std::vector<std::size_t> sizes, std::size_t data) {
    ByteVec p{std::uint8_t(sizes.size() * 16 >> 8), std::uint8_t(sizes.size() * 16)};
    for (std::size_t s : sizes)
        p.insert(p.end(), {std::uint8_t(s >> 5), std::uint8_t(s << 3)});
    p.insert(p.end(), data, 0x21);
    return p;
}

// `p` filled up to `n` bytes.
ByteVec sized(ByteVec p, std::size_t n) {
    p.resize(n, 0x11);
    return p;
}

ByteVec text(std::string_view s) {
    return ByteVec(s.begin(), s.end());
}

// Packets through the front, sequence numbers from 1 (lost ones skipped); the items' losses.
class Feed {
  public:
    explicit Feed(const Stream& stream) : stream_(stream), d_(create(stream)) {}

    void push(const In& p) {
        seq_ = static_cast<std::uint16_t>(seq_ + 1 + p.loss);
        platform::discard(d_.push(make({.seq = seq_,
                                        .ts = p.ts,
                                        .mark = p.mark,
                                        .payload = p.payload,
                                        .loss = p.loss,
                                        .clock_rate = stream_.clock_rate})));
        while (auto item = d_.pull()) {
            if (!item->has_value())
                continue;
            std::visit(
                [&](const auto& i) {
                    if constexpr (requires { i.loss; })
                        out_.emplace_back(i.timestamp.timestamp(), i.loss);
                },
                **item);
        }
    }
    const std::vector<Out>& items() const { return out_; }

  private:
    const Stream& stream_;
    Depacketizer d_;
    std::uint16_t seq_ = 0;
    std::vector<Out> out_;
};

std::vector<Out> run(const Case& c) {
    Feed feed(c.stream);
    for (const auto& p : c.packets)
        feed.push(p);
    return feed.items();
}

// One stream of units of three packets each (unit k at timestamp 3000 * k, sequence numbers
// from 1), through the front, with the packets of `lost` left out; the loss of every item
// handed out by timestamp.
struct Units {
    const char* name;
    const Stream& stream;
    // Payload of packet `i` (0 to 2) of a unit.
    ByteVec (*packet)(int i);
};

ByteVec h264_unit(int i) {
    return fu_a(i == 0, i == 2, std::uint8_t(i));
}
ByteVec h265_unit(int i) {
    return fu(i == 0, i == 2, std::uint8_t(i));
}
ByteVec jpeg_unit(int i) {
    return jpeg(std::uint32_t(i) * 100);
}
ByteVec onvif_unit(int i) {
    return text(i == 0 ? "<a>" : i == 1 ? "<b/>" : "</a>");
}

std::vector<Out> run_units(const Units& u, std::size_t count, std::vector<std::uint16_t> lost,
                           ByteVec bad_first = {}) {
    Case c{u.name, u.stream, {}, {}};
    std::uint16_t seq = 1;
    std::uint16_t gap = 0;
    for (std::size_t k = 0; k < count; ++k) {
        for (int i = 0; i < 3; ++i, ++seq) {
            if (std::ranges::find(lost, seq) != lost.end()) {
                ++gap;
                continue;
            }
            ByteVec payload = u.packet(i);
            if (i == 0 && k == 1 && !bad_first.empty())
                payload = bad_first;
            const auto ts = static_cast<std::int64_t>(k) * 3000;
            c.packets.push_back({ts, i == 2, std::move(payload), gap});
            gap = 0;
        }
    }
    return run(c);
}

TEST(LossAccounting, EveryCodecCountsTheSameDropsAlike) {
    // AAC: one AU of 300 bytes in three fragments of 100 bytes.
    auto aac_fragment = +[](int) { return aac({300}, 100); };
    const Units units[] = {
        {"H.264", kH264, &h264_unit}, {"H.265", kH265, &h265_unit},   {"JPEG", kJpeg, &jpeg_unit},
        {"AAC", kAac, aac_fragment},  {"ONVIF", kOnvif, &onvif_unit},
    };
    struct Drop {
        const char* name;
        std::vector<std::uint16_t> lost;
        std::vector<Out> items;  // of units 0 to 4
        // ONVIF messages have no start marker: after a loss nothing is handed out up to a mark.
        std::vector<Out> onvif_items = {};
    };
    const Drop drops[] = {
        {"a middle packet", {5}, {{0, 0}, {6000, 1}, {9000, 0}, {12000, 0}}},
        {"a first packet", {4}, {{0, 0}, {6000, 1}, {9000, 0}, {12000, 0}}},
        {"the marked last packet",
         {6},
         {{0, 0}, {6000, 1}, {9000, 0}, {12000, 0}},
         {{0, 0}, {9000, 1}, {12000, 0}}},
        {"the marked last and the next first", {6, 7}, {{0, 0}, {9000, 2}, {12000, 0}}},
        {"three across two units", {5, 6, 7}, {{0, 0}, {9000, 3}, {12000, 0}}},
        {"five across three units", {6, 7, 8, 9, 10}, {{0, 0}, {12000, 5}}},
    };
    for (const auto& u : units) {
        for (const auto& d : drops) {
            SCOPED_TRACE(std::string(u.name) + ": " + d.name);
            const bool onvif = &u.stream == &kOnvif && !d.onvif_items.empty();
            EXPECT_EQ(run_units(u, 5, d.lost), onvif ? d.onvif_items : d.items);
        }
    }
}

TEST(LossAccounting, EveryCodecCountsTheFragmentsOfABadFirstPacket) {
    // The second unit's first packet is bad; its two later packets reach no item either.
    auto aac_fragment = +[](int) { return aac({300}, 100); };
    const std::pair<Units, ByteVec> cases[] = {
        {{"H.264", kH264, &h264_unit}, {0x85, 0x01}},
        {{"H.265", kH265, &h265_unit}, {0x80, 0x01, 0x00}},
        {{"JPEG", kJpeg, &jpeg_unit}, {0, 0, 0}},
        {{"AAC", kAac, aac_fragment}, {0x00}},
    };
    for (const auto& [u, bad] : cases) {
        SCOPED_TRACE(u.name);
        EXPECT_EQ(run_units(u, 3, {}, bad), (std::vector<Out>{{0, 0}, {6000, 3}}));
    }
}

// A unit that grows past its codec's bound is dropped at the cut, and every packet of it counts
// once in the next item's loss: those before the cut, the one that passed the bound, those after
// it up to the unit's end, and those lost on the wire after the cut. Packets of about 1400 bytes,
// as cameras send them; unit k at timestamp 3000 * k, sequence numbers from 1.
TEST(LossAccounting, AUnitDroppedAtItsBoundCountsEveryPacket) {
    // Payload of packet `i` of a unit of `n`, about 1400 bytes.
    using Packet = ByteVec (*)(std::size_t i, std::size_t n);
    // A unit of one packet is a whole NAL unit or message; a longer one, fragments.
    const Packet h264 = +[](std::size_t i, std::size_t n) {
        return n == 1 ? kP : sized(fu_a(i == 0, i + 1 == n, 0x11), 1400);
    };
    const Packet h265 = +[](std::size_t i, std::size_t n) {
        return n == 1 ? kTrail : sized(fu(i == 0, i + 1 == n, 0x11), 1400);
    };
    const Packet jpeg_scan = +[](std::size_t i, std::size_t) {
        return jpeg(static_cast<std::uint32_t>(i * 1392), 1392);
    };
    const Packet onvif =
        +[](std::size_t, std::size_t n) { return n == 1 ? text("<a/>") : ByteVec(1400, 'x'); };
    struct Row {
        const char* name;
        const Stream& stream;
        Packet packet;
        std::size_t packets;              // of the unit that passes the bound
        std::vector<std::size_t> lost{};  // its packets lost on the wire, after the cut
        bool ends_by_mark = true;         // or only by the next unit's timestamp
    };
    const Row rows[] = {
        {"H.264 over 16 MiB", kH264, h264, 12500},
        {"H.264 over 16 MiB, packets lost after the cut", kH264, h264, 12500, {12000, 12001}},
        {"H.264 over 16 MiB, the marked last packet lost", kH264, h264, 12500, {12499}},
        {"H.264 over 16 MiB, ended by a timestamp change", kH264, h264, 12500, {}, false},
        {"H.265 over 16 MiB", kH265, h265, 12500},
        {"H.265 over 16 MiB, packets lost after the cut", kH265, h265, 12500, {12200}},
        {"JPEG over 2 MB", kJpeg, jpeg_scan, 1500},
        {"JPEG over 2 MB, three packets after the cut", kJpeg, jpeg_scan, 1440},
        {"JPEG over 2 MB, packets lost after the cut", kJpeg, jpeg_scan, 1500, {1450, 1460}},
        {"ONVIF over 4 MiB", kOnvif, onvif, 3100},
        {"ONVIF over 4 MiB, packets lost after the cut", kOnvif, onvif, 3100, {3050, 3051, 3052}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Fed as made: a whole unit held in the test would be tens of MB.
        Feed feed(r.stream);
        feed.push({0, true, r.packet(0, 1)});
        std::uint16_t gap = 0;
        for (std::size_t i = 0; i < r.packets; ++i) {
            if (std::ranges::find(r.lost, i) != r.lost.end()) {
                ++gap;
                continue;
            }
            const bool last = i + 1 == r.packets;
            feed.push({3000, last && r.ends_by_mark, r.packet(i, r.packets), gap});
            gap = 0;
        }
        feed.push({6000, true, r.packet(0, 1), gap});
        EXPECT_EQ(feed.items(),
                  (std::vector<Out>{{0, 0}, {6000, static_cast<std::uint16_t>(r.packets)}}));
    }
}

TEST(LossAccounting, EveryLostOrDroppedPacketReachesTheNextItem) {
    const Case cases[] = {
        // H.264
        {"H.264: a loss inside a unit adds to the loss it began with",
         kH264,
         {{3000, false, fu_a(true, false, 1), 3},
          {3000, false, fu_a(false, false, 2), 1},
          {3000, true, fu_a(false, true, 3)},
          {6000, true, kP}},
         {{6000, 4}}},
        {"H.264: a failed packet inside a unit",
         kH264,
         {{0, true, kP},
          {3000, false, kP},
          {3000, false, kForbidden264},
          {3000, true, kP},
          {6000, true, kP}},
         {{0, 0}, {3000, 2}, {6000, 0}}},
        {"H.264: a failed packet after a loss",
         kH264,
         {{0, true, kP}, {3000, false, kForbidden264, 2}, {6000, true, kP}},
         {{0, 0}, {6000, 3}}},
        {"H.264: a timestamp change inside a fragment",
         kH264,
         {{0, false, fu_a(true, false, 1)}, {0, false, fu_a(false, false, 2)}, {3000, true, kP}},
         {{3000, 2}}},
        {"H.264: a unit whose parameter sets fail at its end",
         kH264,
         {{0, false, {0x67, 0x42}},
          {0, false, {0x68, 0xce, 0x38, 0x80}},
          {0, false, kP},
          {3000, true, kP},
          {6000, true, kP}},
         {{6000, 4}}},
        {"H.264: a loss on the marked packet of a unit",
         kH264,
         {{0, false, kP, 2}, {0, true, kP, 1}, {3000, true, kP}},
         {{3000, 3}}},
        {"H.264: a middle fragment whose start was lost, after a failed packet",
         kH264,
         {{0, true, kForbidden264},
          {3000, false, fu_a(false, false, 1), 2},
          {3000, true, fu_a(false, true, 2)},
          {6000, true, kP}},
         {{6000, 3}}},
        // H.265
        {"H.265: a loss inside a unit adds to the loss it began with",
         kH265,
         {{3000, false, fu(true, false, 1), 3},
          {3000, false, fu(false, false, 2), 1},
          {3000, true, fu(false, true, 3)},
          {6000, true, kTrail}},
         {{6000, 4}}},
        {"H.265: a loss on the marked packet of a unit",
         kH265,
         {{0, false, kTrail, 2}, {0, true, kTrail, 1}, {3000, true, kTrail}},
         {{3000, 3}}},
        {"H.265: a failed packet inside a unit",
         kH265,
         {{0, true, kTrail},
          {3000, false, kTrail},
          {3000, false, kPaci},
          {3000, true, kTrail},
          {6000, true, kTrail}},
         {{0, 0}, {3000, 2}, {6000, 0}}},
        {"H.265: a failed packet after a loss",
         kH265,
         {{0, true, kTrail}, {3000, false, kPaci, 2}, {6000, true, kTrail}},
         {{0, 0}, {6000, 3}}},
        {"H.265: a timestamp change inside a fragment",
         kH265,
         {{0, false, fu(true, false, 1)}, {0, false, fu(false, false, 2)}, {3000, true, kTrail}},
         {{3000, 2}}},
        {"H.265: a unit whose parameter sets fail at its end",
         kH265,
         {{0, false, {0x40, 0x01, 0x0c}},
          {0, false, {0x42, 0x01, 0x01}},
          {0, false, {0x44, 0x01, 0xc1}},
          {0, false, kTrail},
          {3000, true, kTrail},
          {6000, true, kTrail}},
         {{6000, 5}}},
        {"H.265: a middle fragment whose start was lost, after a failed packet",
         kH265,
         {{0, true, kPaci},
          {3000, false, fu(false, false, 1), 2},
          {3000, true, fu(false, true, 2)},
          {6000, true, kTrail}},
         {{6000, 3}}},
        // JPEG
        {"JPEG: a lost middle packet",
         kJpeg,
         {{0, false, jpeg(0)}, {0, true, jpeg(200), 1}, {3000, true, jpeg(0)}},
         {{3000, 1}}},
        {"JPEG: a lost first packet",
         kJpeg,
         {{0, false, jpeg(100), 1}, {0, true, jpeg(200)}, {3000, true, jpeg(0)}},
         {{3000, 1}}},
        {"JPEG: a fragment offset that does not follow, no loss reported",
         kJpeg,
         {{0, false, jpeg(0)}, {0, true, jpeg(150)}, {3000, true, jpeg(0)}},
         {{3000, 2}}},
        {"JPEG: a lost last packet",
         kJpeg,
         {{0, false, jpeg(0)}, {3000, true, jpeg(0), 1}},
         {{3000, 1}}},
        {"JPEG: a picture without its last packet, no loss reported",
         kJpeg,
         {{0, false, jpeg(0)}, {0, false, jpeg(100)}, {3000, true, jpeg(0)}},
         {{3000, 2}}},
        {"JPEG: a stray packet of another picture",
         kJpeg,
         {{0, false, jpeg(0)}, {9999, false, jpeg(100), 2}, {0, true, jpeg(100)}},
         {{0, 2}}},
        {"JPEG: a failed packet",
         kJpeg,
         {{0, true, ByteVec(7, 0), 1}, {3000, true, jpeg(0)}},
         {{3000, 2}}},
        {"JPEG: tables that fail",
         kJpeg,
         {{0, true, jpeg_tables(100)}, {3000, true, jpeg(0)}},
         {{3000, 1}}},
        // AAC
        {"AAC: a failed packet after a loss",
         kAac,
         {{0, true, {0x00}, 2}, {1024, true, aac({2}, 2)}},
         {{1024, 3}}},
        {"AAC: a fragment ended by a packet that does not continue it",
         kAac,
         {{0, false, aac({1500}, 1000)}, {0, true, aac({2, 2}, 4)}, {2048, true, aac({2}, 2)}},
         {{2048, 2}}},
        {"AAC: an aggregate that fails on pull",
         kAac,
         {{0, false, aac({2}, 2)}, {1024, true, aac({2}, 2)}},
         {{1024, 1}}},
        {"AAC: a fragment that lost a packet",
         kAac,
         {{0, false, aac({1500}, 1000)}, {0, true, aac({1500}, 500), 1}, {1024, true, aac({2}, 2)}},
         {{1024, 1}}},
        // ONVIF metadata
        {"ONVIF: a loss inside a message adds to the loss it began with",
         kOnvif,
         {{0, false, text("<a>"), 3},
          {0, false, text("<b>"), 2},
          {0, true, text("</a>")},
          {1000, true, text("<c/>")}},
         {{1000, 5}}},
        {"ONVIF: a timestamp change inside a message",
         kOnvif,
         {{0, false, text("<a>")},
          {0, false, text("<b>")},
          {1000, false, text("<c>")},
          {2000, true, text("<d/>")}},
         {{2000, 3}}},
        // One-packet audio: each frame carries its own packet's loss, nothing carried over.
        {"G.723: a failed packet after a loss",
         kG723,
         {{0, true, ByteVec(24, 0), 1},
          {240, true, ByteVec(23, 0), 2},
          {480, true, ByteVec(24, 0)}},
         {{0, 1}, {480, 0}}},
        {"Simple audio: a failed packet after a loss",
         kPcmu,
         {{0, true, ByteVec(160, 0), 1},
          {160, true, ByteVec{}, 2},
          {320, true, ByteVec(160, 0), 1}},
         {{0, 1}, {320, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c), c.items);
    }
}

}  // namespace
}  // namespace loss_test
