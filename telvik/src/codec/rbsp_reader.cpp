#include "codec/rbsp_reader.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"

namespace telvik::codec::rbsp {

std::string BitReaderError::debug() const {
    std::string_view k;
    switch (kind) {
        case Kind::EndOfData:
            k = "EndOfData";
            break;
        case Kind::ExpGolombTooLarge:
            k = "ExpGolombTooLarge";
            break;
        case Kind::RemainingData:
            k = "RemainingData";
            break;
        case Kind::MissingStopBit:
            k = "MissingStopBit";
            break;
    }
    return fmt::format("BitReaderError {{ element: \"{}\", kind: {} }}", element, k);
}

platform::Expected<std::vector<std::uint8_t>, std::string> decode_nal(
    std::span<const std::uint8_t> nal) {
    if (nal.empty())
        return std::unexpected(std::string("NAL unit is missing its header byte"));
    std::vector<std::uint8_t> out;
    out.reserve(nal.size() - 1);
    RbspByteReader reader(nal.subspan(1));
    while (auto b = reader.next())
        out.push_back(*b);
    return out;
}

}  // namespace telvik::codec::rbsp
