#include "codec/jpeg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "codec/common.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"

namespace telvik::codec::jpeg {

namespace {

using common::fail;

// ITU-T T.81 Table K.1 and K.2, natural order.
constexpr std::uint8_t kLumaQuant[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::uint8_t kChromaQuant[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// T.81 Figure A.6: the natural-order index of each zig-zag position.
constexpr std::uint8_t kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// T.81 Tables K.3 to K.6: 16 code-length counts, then the symbols.
constexpr std::uint8_t kDcLumaLens[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::uint8_t kDcChromaLens[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::uint8_t kDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::uint8_t kAcLumaLens[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::uint8_t kAcLumaSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr std::uint8_t kAcChromaLens[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::uint8_t kAcChromaSymbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

constexpr unsigned sum(const std::uint8_t (&lens)[16]) {
    unsigned n = 0;
    for (auto l : lens)
        n += l;
    return n;
}
static_assert(sum(kDcLumaLens) == 12 && sum(kDcChromaLens) == 12);
static_assert(sum(kAcLumaLens) == 162 && sum(kAcChromaLens) == 162);

constexpr std::uint8_t kSos[] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x00, 0x00,
                                 0x01, 0x11, 0x02, 0x11, 0x00, 0x3F, 0x00};

void put(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
std::uint16_t be16(const platform::Bytes& p, std::size_t i) {
    return static_cast<std::uint16_t>(p[i] << 8 | p[i + 1]);
}

}  // namespace

void make_quant_header(std::vector<std::uint8_t>& out, const std::uint8_t* table,
                       std::size_t table_len, std::uint8_t table_id) {
    const std::uint8_t precision = table_len == 128 ? 1 : 0;
    put(out, {0xFF, 0xDB, 0x00, static_cast<std::uint8_t>(table_len + 3),
              static_cast<std::uint8_t>(precision << 4 | table_id)});
    out.insert(out.end(), table, table + table_len);
}

void make_huffman_header(std::vector<std::uint8_t>& out, const std::uint8_t* code_lens,
                         const std::uint8_t* symbols, std::size_t symbol_count,
                         std::uint8_t table_id, std::uint8_t table_class) {
    put(out, {0xFF, 0xC4, 0x00, static_cast<std::uint8_t>(symbol_count + 19),
              static_cast<std::uint8_t>(table_class << 4 | table_id)});
    out.insert(out.end(), code_lens, code_lens + 16);
    out.insert(out.end(), symbols, symbols + symbol_count);
}

std::array<std::uint8_t, 128> make_tables(std::uint8_t q_byte) {
    const int q = std::clamp<int>(q_byte, 1, 99);
    const int factor = q < 50 ? 5000 / q : 200 - 2 * q;
    std::array<std::uint8_t, 128> out{};
    for (std::size_t i = 0; i < 64; ++i) {
        const std::size_t n = kZigzag[i];
        out[i] = static_cast<std::uint8_t>(std::clamp((kLumaQuant[n] * factor + 50) / 100, 1, 255));
        out[64 + i] =
            static_cast<std::uint8_t>(std::clamp((kChromaQuant[n] * factor + 50) / 100, 1, 255));
    }
    return out;
}

void Depacketizer::drop_picture(bool explained_by_loss, LossCarry& loss) {
    if (picture_ && !explained_by_loss && !picture_->end_maybe_lost)
        loss.dropped(picture_->packets);
    picture_.reset();
    buffer_.clear();
}

bool Depacketizer::explained(const rtp::InboundRtpPacket& pkt) {
    const std::int64_t ts = pkt.timestamp().timestamp();
    // The rest of a picture dropped at its bound: a loss on the way does not explain it.
    if (skip_ && skip_->ts == ts && skip_->counted)
        return false;
    if (pkt.loss() > 0)
        skip_ = Skip{ts, false};
    return skip_ && skip_->ts == ts;
}

platform::Expected<void, std::string> Depacketizer::start_picture(const rtp::InboundRtpPacket& pkt,
                                                                  const platform::Bytes& payload,
                                                                  std::size_t& pos,
                                                                  std::uint16_t restart,
                                                                  LossCarry& loss) {
    const std::uint8_t type = payload[4];
    const std::uint8_t q = payload[5];
    const std::uint8_t width = payload[6];
    const std::uint8_t height = payload[7];
    if (width == 0 || height == 0)
        return fail("Invalid RTP/JPEG packet. Zero width or height");

    std::uint8_t precision = 0;
    std::span<const std::uint8_t> tables;
    if (q >= 128) {
        if (payload.size() - pos < 4)
            return fail("Too short RTP/JPEG packet");
        precision = payload[pos + 1];
        const std::size_t length = be16(payload, pos + 2);
        pos += 4;
        if (length > payload.size() - pos) {
            return fail(fmt::format("Invalid RTP/JPEG packet. Length {} larger than payload {}",
                                    length, payload.size() - pos));
        }
        if (length == 0) {
            if (q == 255)
                return fail("Invalid RTP/JPEG packet. Quantization tables not found");
            if (qtable_cache_[q])
                tables = qtable_cache_[q]->span();
        } else {
            tables = payload.span().subspan(pos, length);
            if (q < 255) {
                // A copy: a view would keep the whole receive buffer alive.
                auto& slot = qtable_cache_[q];
                if (!slot || !std::ranges::equal(slot->span(), tables))
                    slot = platform::Bytes::copy_from(tables);
            }
            pos += length;
        }
    } else {
        auto& slot = qtable_cache_[q];
        if (!slot) {
            const auto computed = make_tables(q);
            slot = platform::Bytes::copy_from(computed);
        }
        tables = slot->span();
    }
    if (tables.empty())
        return fail("Invalid RTP/JPEG packet. Missing quantization tables");

    const std::size_t luma_len = (precision & 1) ? 128 : 64;
    const std::size_t chroma_len = (precision & 2) ? 128 : 64;
    // One whole table serves both components; any other length must hold both tables.
    const bool one_table = tables.size() == luma_len;
    if (!one_table && tables.size() < luma_len + chroma_len) {
        drop_picture(pkt.loss() > 0, loss);
        return fail("Qtable too small");
    }

    const std::uint16_t w = static_cast<std::uint16_t>(width * 8);
    const std::uint16_t h = static_cast<std::uint16_t>(height * 8);
    const std::uint8_t sampling = (type & 0x3F) == 0 ? 0x21 : 0x22;
    const std::size_t table_bytes = one_table ? luma_len : luma_len + chroma_len;
    const HeaderKey key{sampling, precision, restart, w, h};
    // A stream's pictures mostly share their headers: write them again only on a change.
    if (header_.empty() || !(key == header_key_) ||
        !std::ranges::equal(tables.first(table_bytes), header_tables_)) {
        header_key_ = key;
        header_tables_.assign(tables.begin(), tables.begin() + table_bytes);
        header_.clear();
        put(header_, {0xFF, 0xD8});
        make_quant_header(header_, tables.data(), luma_len, 0);
        if (table_bytes > luma_len) {
            make_quant_header(header_, tables.data() + luma_len, chroma_len, 1);
        } else {
            // One table sent: it serves both components.
            make_quant_header(header_, tables.data(), luma_len, 1);
        }
        if (restart != 0) {
            put(header_, {0xFF, 0xDD, 0x00, 0x04});
            put16(header_, restart);
        }
        put(header_, {0xFF, 0xC0, 0x00, 0x11, 0x08});
        put16(header_, h);
        put16(header_, w);
        put(header_, {0x03, 0x00, sampling, 0x00, 0x01, 0x11, 0x01, 0x02, 0x11, 0x01});
        make_huffman_header(header_, kDcLumaLens, kDcSymbols, 12, 0, 0);
        make_huffman_header(header_, kAcLumaLens, kAcLumaSymbols, 162, 0, 1);
        make_huffman_header(header_, kDcChromaLens, kDcSymbols, 12, 1, 0);
        make_huffman_header(header_, kAcChromaLens, kAcChromaSymbols, 162, 1, 1);
        header_.insert(header_.end(), std::begin(kSos), std::end(kSos));
    }
    // A picture still in progress never got its last packet.
    drop_picture(pkt.loss() > 0, loss);
    skip_.reset();
    buffer_.reserve(std::max(last_picture_size_, header_.size()) + 1024);
    buffer_.insert(buffer_.end(), header_.begin(), header_.end());

    VideoParameters params;
    params.codec.value = VideoParametersCodec::Jpeg{};
    params.rfc6381_codec = "mp4v.6C";
    params.pixel_dimensions = {w, h};
    params.coded_pixel_dimensions = {w, h};
    picture_ = Picture{std::move(params), pkt.ctx(), pkt.timestamp(), 0, 0, false};
    return {};
}

platform::Expected<void, std::string> Depacketizer::push(const rtp::InboundRtpPacket& pkt,
                                                         LossCarry& loss) {
    if (pending_) {
        std::string shown;
        debug_optional(shown, pending_);
        common::invariant_failed("push with data already pending: " + shown);
    }
    const platform::Bytes payload = pkt.payload();
    if (payload.size() < 8)
        return fail("Too short RTP/JPEG packet");
    const std::size_t frag_offset =
        std::size_t{payload[1]} << 16 | std::size_t{payload[2]} << 8 | payload[3];
    if (frag_offset != 0 && !picture_) {
        buffer_.clear();
        LOG_DEBUG(kLogTarget, "Got JPEG fragment when we have no header");
        if (!explained(pkt))
            loss.dropped(1);
        return {};
    }
    std::size_t pos = 8;
    std::uint16_t restart = 0;
    if (payload[4] >= 64) {
        if (payload.size() - pos < 4)
            return fail("Too short RTP/JPEG packet");
        restart = be16(payload, pos);
        pos += 4;
    }
    if (frag_offset == 0) {
        if (auto r = start_picture(pkt, payload, pos, restart, loss); !r)
            return r;
    } else if (pkt.timestamp().timestamp() != picture_->timestamp.timestamp()) {
        // A stray packet; the picture in progress goes on. A loss before it may have taken
        // that picture's last packet as well as the stray picture's start.
        if (pkt.loss() > 0)
            picture_->end_maybe_lost = true;
        if (!explained(pkt))
            loss.dropped(1);
        return {};
    } else if (frag_offset != picture_->scan_bytes) {
        LOG_DEBUG(kLogTarget,
                  "Dropping JPEG picture: fragment offset {} after {} bytes of scan data",
                  frag_offset, picture_->scan_bytes);
        const bool by_loss = pkt.loss() > 0;
        if (by_loss) {
            skip_ = Skip{pkt.timestamp().timestamp(), false};  // its later packets go uncounted
        } else {
            picture_->packets += 1;  // this packet goes with it
        }
        drop_picture(by_loss, loss);
        return {};
    }

    Picture& pic = *picture_;
    pic.packets += 1;
    buffer_.insert(buffer_.end(), payload.begin() + pos, payload.end());
    pic.scan_bytes += payload.size() - pos;
    if (!pkt.mark()) {
        if (buffer_.size() > kMaxPictureBytes) {
            // Every packet taken in counts, and so does each of the rest, skipped.
            pic.end_maybe_lost = false;
            skip_ = Skip{pic.timestamp.timestamp(), true};
            drop_picture(false, loss);
        }
        return {};
    }

    const std::size_t n = buffer_.size();
    if (n < 2 || buffer_[n - 2] != 0xFF || buffer_[n - 1] != 0xD9)
        put(buffer_, {0xFF, 0xD9});
    const bool has_new_parameters = !parameters_ || *parameters_ != pic.parameters;
    last_picture_size_ = buffer_.size();
    // The front adds the loss.
    pending_ =
        VideoFrame{pkt.timestamp(),    pic.start_ctx,  pkt.ctx(), 0, has_new_parameters, true, true,
                   std::move(buffer_), pkt.stream_id()};
    buffer_ = {};
    if (has_new_parameters)
        parameters_ = std::move(pic.parameters);
    picture_.reset();
    return {};
}

std::optional<PullResult> Depacketizer::pull() {
    if (!pending_)
        return std::nullopt;
    PullResult out(std::in_place, std::move(*pending_));
    pending_.reset();
    return out;
}

}  // namespace telvik::codec::jpeg
