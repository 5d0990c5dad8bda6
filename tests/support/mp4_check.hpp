#pragma once
// Judging MP4 files with ffprobe and ffmpeg as independent tools, and walking the top-level
// boxes of a file.
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/command.hpp"

namespace test_support {

// Runs a tool with its standard output and error captured.
inline platform::process::Output run_tool(std::string program, std::vector<std::string> args) {
    platform::process::Command cmd(std::move(program), std::move(args));
    cmd.stdin_mode = platform::process::Stdio::null;
    cmd.stdout_mode = platform::process::Stdio::pipe;
    cmd.stderr_mode = platform::process::Stdio::pipe;
    auto child = platform::process::spawn(cmd);
    if (!child)
        throw std::runtime_error("cannot start " + cmd.program);
    auto out = child->wait_with_output();
    if (!out)
        throw std::runtime_error("cannot run " + cmd.program);
    return std::move(*out);
}

// The file decoded fully without a complaint.
inline bool decodes_cleanly(const std::filesystem::path& file) {
    auto r = run_tool("ffmpeg", {"-v", "error", "-i", file.string(), "-f", "null", "-"});
    return r.status.success() && r.stderr_data.empty();
}

// What ffprobe reads of the container and its first stream (frames counted by decoding).
struct Mp4Facts {
    bool ok = false;
    std::string errors;
    std::string major_brand, minor_version, compatible_brands;
    std::string codec_name, time_base, language;
    int width = 0, height = 0;
    long nb_read_frames = -1;
    double duration = -1;
};

inline Mp4Facts mp4_facts(const std::filesystem::path& file) {
    auto r = run_tool("ffprobe", {"-v", "error", "-count_frames", "-show_entries",
                                  "format=duration:format_tags=major_brand,minor_version,"
                                  "compatible_brands:stream=codec_name,width,height,time_base,"
                                  "nb_read_frames:stream_tags=language",
                                  "-of", "json", file.string()});
    Mp4Facts f;
    f.errors = r.stderr_data;
    if (!r.status.success())
        return f;
    const auto j = nlohmann::json::parse(r.stdout_data);
    const auto& fmt = j.at("format");
    const auto& tags = fmt.value("tags", nlohmann::json::object());
    f.major_brand = tags.value("major_brand", "");
    f.minor_version = tags.value("minor_version", "");
    f.compatible_brands = tags.value("compatible_brands", "");
    if (fmt.contains("duration"))
        f.duration = std::stod(fmt.at("duration").get<std::string>());
    if (!j.contains("streams") || j.at("streams").empty()) {
        f.ok = true;
        return f;
    }
    const auto& s = j.at("streams").at(0);
    f.codec_name = s.value("codec_name", "");
    f.time_base = s.value("time_base", "");
    f.width = s.value("width", 0);
    f.height = s.value("height", 0);
    if (s.contains("nb_read_frames"))
        f.nb_read_frames = std::stol(s.at("nb_read_frames").get<std::string>());
    f.language = s.value("tags", nlohmann::json::object()).value("language", "");
    f.ok = true;
    return f;
}

// The container facts every recording shares, in one line:
// "{major} {minor} {compatible} {codec} {w}x{h} {time base} {language}".
inline std::string recording_summary(const Mp4Facts& f) {
    return f.major_brand + " " + f.minor_version + " " + f.compatible_brands + " " + f.codec_name +
           " " + std::to_string(f.width) + "x" + std::to_string(f.height) + " " + f.time_base +
           " " + f.language;
}

struct Packet {
    long long pts = 0;
    long long duration = 0;
    bool key = false;
};

inline std::vector<Packet> mp4_packets(const std::filesystem::path& file) {
    auto r = run_tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "packet=pts,duration,flags", "-of", "csv=p=0", file.string()});
    std::vector<Packet> out;
    std::istringstream in(r.stdout_data);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        Packet p;
        std::istringstream l(line);
        std::string pts, dur, flags;
        std::getline(l, pts, ',');
        std::getline(l, dur, ',');
        std::getline(l, flags, ',');
        p.pts = std::stoll(pts);
        p.duration = std::stoll(dur);
        p.key = flags.find('K') != std::string::npos;
        out.push_back(p);
    }
    return out;
}

// MD5 of each packet as stored (ffmpeg copying the stream to framemd5), in decoding order.
inline std::vector<std::string> mp4_packet_md5s(const std::filesystem::path& file) {
    auto r = run_tool("ffmpeg", {"-v", "error", "-i", file.string(), "-map", "0:v:0", "-c", "copy",
                                 "-f", "framemd5", "-"});
    std::vector<std::string> out;
    std::istringstream in(r.stdout_data);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        out.push_back(line.substr(line.rfind(',') + 1));
        auto& m = out.back();
        while (!m.empty() && m.front() == ' ')
            m.erase(0, 1);
    }
    return out;
}

inline std::string md5_hex(std::span<const std::uint8_t> data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("md5 failed");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// A box as found in the file: its type, where it starts, its header and total size.
struct BoxAt {
    std::string type;
    std::uint64_t offset = 0;
    std::uint64_t header = 0;
    std::uint64_t size = 0;
};

// The top-level boxes, or those inside the box at [from, to) (children start at `from`).
inline std::vector<BoxAt> boxes(const std::filesystem::path& file, std::uint64_t from = 0,
                                std::uint64_t to = UINT64_MAX) {
    std::ifstream in(file, std::ios::binary);
    const std::uint64_t end = std::min<std::uint64_t>(to, std::filesystem::file_size(file));
    std::vector<BoxAt> out;
    std::uint64_t pos = from;
    while (pos + 8 <= end) {
        unsigned char h[16];
        in.seekg(static_cast<std::streamoff>(pos));
        in.read(reinterpret_cast<char*>(h), 8);
        std::uint64_t size =
            (std::uint64_t{h[0]} << 24) | (std::uint64_t{h[1]} << 16) | (h[2] << 8) | h[3];
        BoxAt b{std::string(reinterpret_cast<char*>(h) + 4, 4), pos, 8, size};
        if (size == 1) {
            in.read(reinterpret_cast<char*>(h) + 8, 8);
            size = 0;
            for (int k = 8; k < 16; ++k)
                size = (size << 8) | h[k];
            b.header = 16;
            b.size = size;
        }
        if (b.size < b.header)
            break;
        out.push_back(b);
        pos += b.size;
    }
    return out;
}

// The path of box types down from the top, e.g. {"moov","trak","mdia","minf","stbl"}: the
// children of the last one. Empty when the path is not there.
inline std::vector<BoxAt> child_boxes(const std::filesystem::path& file,
                                      const std::vector<std::string>& path) {
    std::vector<BoxAt> level = boxes(file);
    for (std::size_t i = 0; i < path.size(); ++i) {
        const BoxAt* found = nullptr;
        for (const auto& b : level)
            if (b.type == path[i])
                found = &b;
        if (!found)
            return {};
        const std::uint64_t skip = path[i] == "stsd" ? 8 : 0;  // version, flags, entry count
        level = boxes(file, found->offset + found->header + skip, found->offset + found->size);
    }
    return level;
}

}  // namespace test_support
