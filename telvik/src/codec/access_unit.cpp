#include "codec/access_unit.hpp"

#include <cstdio>
#include <cstdlib>

namespace telvik::codec::access_unit {

void Pending::check_drained() const {
    if (empty())
        return;
    const PullResult& first = items_[head_];
    std::string shown;
    if (first) {
        if (const auto* f = std::get_if<VideoFrame>(&*first))
            f->fmt_debug(shown);
    } else {
        first.error().fmt_debug(shown);
    }
    std::fprintf(stderr, "push with data already pending: %s\n", shown.c_str());
    std::abort();
}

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
