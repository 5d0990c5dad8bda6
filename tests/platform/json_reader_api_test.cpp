// Compile check of the record-reader API as model code uses it.
#include <gtest/gtest.h>

#include "platform/json/reader.hpp"

namespace json_api_sample {
enum class Kind { a, b };
struct Inner {
    std::uint32_t n = 7;
};
struct Outer {
    std::string name;
    std::optional<std::string> note;
    std::vector<Inner> items;
    std::map<std::string, std::string> labels;
    std::optional<std::vector<std::uint16_t>> ports;
    Kind kind = Kind::a;
    platform::json::Value extra;
};
platform::json::Status json_read(platform::json::Reader& r, Kind& k) {
    std::size_t i = 0;
    if (auto s = r.unit_variant({"a", "b"}, i); !s)
        return s;
    k = static_cast<Kind>(i);
    return {};
}
platform::json::Status json_read(platform::json::Reader& r, Inner& v) {
    return r.record("Inner", {{"n", v.n, platform::json::defaulted}});
}
platform::json::Status json_read(platform::json::Reader& r, Outer& v) {
    using platform::json::defaulted;
    using platform::json::optional;
    return r.record("Outer", {
                                 {"name", v.name},
                                 {"note", v.note, optional},
                                 {"items", v.items, defaulted},
                                 {"labels", v.labels, defaulted},
                                 {"ports", v.ports, optional},
                                 {"kind", v.kind, defaulted},
                                 {"extra", v.extra, defaulted},
                             });
}
}  // namespace json_api_sample

TEST(JsonReaderApi, RecordDeclarationCompiles) {
    auto r = platform::json::read_record<json_api_sample::Outer>(R"({"name":"x"})");
    (void)r;
    SUCCEED();
}
