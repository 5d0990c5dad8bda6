#include "platform/json/reader.hpp"

#include <fmt/format.h>

namespace platform::json {

namespace {
Status not_ready() {
    return fail(Error("reader not implemented yet"));
}
}  // namespace

std::string Error::display() const {
    if (line_ == 0)
        return message_;
    return fmt::format("{} at line {} column {}", message_, line_, column_);
}

Status json_read(Reader&, std::string&) {
    return not_ready();
}
Status json_read(Reader&, bool&) {
    return not_ready();
}
Status json_read(Reader&, std::uint8_t&) {
    return not_ready();
}
Status json_read(Reader&, std::uint16_t&) {
    return not_ready();
}
Status json_read(Reader&, std::uint32_t&) {
    return not_ready();
}
Status json_read(Reader&, std::uint64_t&) {
    return not_ready();
}
Status json_read(Reader&, std::int8_t&) {
    return not_ready();
}
Status json_read(Reader&, std::int16_t&) {
    return not_ready();
}
Status json_read(Reader&, std::int32_t&) {
    return not_ready();
}
Status json_read(Reader&, std::int64_t&) {
    return not_ready();
}
Status json_read(Reader&, float&) {
    return not_ready();
}
Status json_read(Reader&, double&) {
    return not_ready();
}
Status json_read(Reader&, Value&) {
    return not_ready();
}

Status Reader::read_string(std::string&) {
    return not_ready();
}
Status Reader::read_bool(bool&) {
    return not_ready();
}
Status Reader::read_u64(std::uint64_t&, std::string_view, std::uint64_t) {
    return not_ready();
}
Status Reader::read_i64(std::int64_t&, std::string_view, std::int64_t, std::int64_t) {
    return not_ready();
}
Status Reader::read_f64(double&, std::string_view) {
    return not_ready();
}
Status Reader::read_value(Value&) {
    return not_ready();
}
Status Reader::skip() {
    return not_ready();
}
Result<bool> Reader::take_null() {
    return std::unexpected(Error("reader not implemented yet"));
}
Status Reader::record(std::string_view, std::initializer_list<Field>) {
    return not_ready();
}
Status Reader::unit_variant(std::initializer_list<std::string_view>, std::size_t&) {
    return not_ready();
}
Status Reader::end() {
    return not_ready();
}
Error Reader::error_here(std::string message) const {
    return Error(std::move(message), 1, 0);
}
Error Reader::error_at_peek(std::string message) const {
    return Error(std::move(message), 1, 0);
}
Status Reader::seq_impl(std::string_view, Status (*)(Reader&, void*), void*) {
    return not_ready();
}
Status Reader::map_impl(std::string_view, Status (*)(Reader&, std::string&&, void*), void*) {
    return not_ready();
}

Result<Value> read_value(std::string_view) {
    return std::unexpected(Error("reader not implemented yet"));
}

}  // namespace platform::json
