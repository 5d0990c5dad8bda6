#pragma once
// Shared, reference-counted, immutable bytes with cheap sub-views.
// A view keeps the whole underlying buffer alive; slicing never copies.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace platform {

class Bytes {
  public:
    Bytes() = default;
    // Takes ownership of the vector without copying.
    explicit Bytes(std::vector<std::uint8_t> data) {
        auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
        ptr_ = owner->data();
        len_ = owner->size();
        owner_ = std::move(owner);
    }
    static Bytes copy_from(std::span<const std::uint8_t> data) {
        return Bytes(std::vector<std::uint8_t>(data.begin(), data.end()));
    }
    static Bytes copy_from(std::string_view text) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
        return copy_from(std::span<const std::uint8_t>(p, text.size()));
    }

    const std::uint8_t* data() const { return ptr_; }
    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    std::uint8_t operator[](std::size_t i) const {
        assert(i < len_);
        return ptr_[i];
    }
    const std::uint8_t* begin() const { return ptr_; }
    const std::uint8_t* end() const { return ptr_ + len_; }
    std::span<const std::uint8_t> span() const { return {ptr_, len_}; }
    std::string_view as_text() const { return {reinterpret_cast<const char*>(ptr_), len_}; }

    // The buffer this view keeps alive: its identity and its allocated size (0 for none).
    const void* owner_id() const { return owner_.get(); }
    std::size_t owner_capacity() const { return owner_ ? owner_->capacity() : 0; }

    // Sub-view [offset, offset + count); count is clamped to the end.
    Bytes slice(std::size_t offset, std::size_t count = SIZE_MAX) const {
        assert(offset <= len_);
        Bytes out = *this;
        out.ptr_ += offset;
        out.len_ = std::min(count, len_ - offset);
        return out;
    }

    friend bool operator==(const Bytes& a, const Bytes& b) {
        return a.len_ == b.len_ && (a.len_ == 0 || std::memcmp(a.ptr_, b.ptr_, a.len_) == 0);
    }

  private:
    std::shared_ptr<const std::vector<std::uint8_t>> owner_;
    const std::uint8_t* ptr_ = nullptr;
    std::size_t len_ = 0;
};

}  // namespace platform
