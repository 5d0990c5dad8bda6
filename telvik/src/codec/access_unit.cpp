#include "codec/access_unit.hpp"

namespace telvik::codec::access_unit {

void PieceStore::compact() {
    std::vector<std::uint8_t> joined;
    joined.reserve(open_bytes_);
    for (std::size_t i = open_from_; i < pieces_.size(); ++i)
        joined.insert(joined.end(), pieces_[i].begin(), pieces_[i].end());
    const platform::Bytes chunk(std::move(joined));
    std::size_t off = 0;
    for (std::size_t i = open_from_; i < pieces_.size(); ++i) {
        const std::size_t n = pieces_[i].size();
        pieces_[i] = chunk.slice(off, n);
        off += n;
    }
    compacted_ += chunk.owner_capacity();
    open_from_ = pieces_.size();
    open_pinned_ = 0;
    open_bytes_ = 0;
    last_owner_ = chunk.owner_id();
}

}  // namespace telvik::codec::access_unit
