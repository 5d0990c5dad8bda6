#pragma once
// Recorded RTSP traffic under tests/fixtures/rtsp, shared by the reader and session-logic tests.
#include <fstream>
#include <iterator>
#include <string>

namespace telvik_test {

inline std::string read_fixture(const std::string& name) {
    std::ifstream f(std::string(QELVOR_FIXTURES_DIR) + "/rtsp/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace telvik_test
