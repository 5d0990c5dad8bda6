#include "event/subscribers/camera/jpeg.hpp"

#include <fcntl.h>
#include <unistd.h>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <cstddef>
#include <cstdio>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/fd.hpp"

namespace event::subscribers::camera::jpeg {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return: jump back out of the
// library (no C++ object lives between the setjmp and the library's frames).
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void on_output_message(j_common_ptr) {}

// Plain C state only; returns false with `err->message` filled on failure. `*out` is malloc'd
// by libjpeg and freed by the caller (also after a failure).
bool compress(const RowSource* rows, std::uint8_t* row, JDIMENSION width, JDIMENSION height,
              unsigned char** out, unsigned long* out_size, ErrorManager* err) {
    jpeg_compress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&err->pub);
    err->pub.error_exit = on_error_exit;
    err->pub.output_message = on_output_message;
    err->message[0] = '\0';
    if (setjmp(err->jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, out_size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, kQuality, TRUE);
    // The defaults subsample chroma 2x2; keep every component at full resolution.
    for (int c = 0; c < cinfo.num_components; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        (*rows)(cinfo.next_scanline, row);
        JSAMPROW r = row;
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

platform::Result<std::vector<std::uint8_t>> encode_rows(const RowSource& rows, std::uint32_t width,
                                                        std::uint32_t height) {
    if (width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
        return platform::fail(fmt::format("picture size {}x{} cannot be encoded", width, height));
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    ErrorManager err;
    const bool ok = compress(&rows, row.data(), width, height, &out, &out_size, &err);
    std::vector<std::uint8_t> bytes;
    if (ok && out)
        bytes.assign(out, out + out_size);
    std::free(out);
    if (!ok)
        return platform::fail(err.message[0] ? std::string(err.message)
                                             : std::string("JPEG encoder failed"));
    return bytes;
}

platform::Result<std::vector<std::uint8_t>> encode_rgb(std::span<const std::uint8_t> rgb,
                                                       std::uint32_t width, std::uint32_t height) {
    if (rgb.size() != static_cast<std::size_t>(width) * height * 3)
        return platform::fail("picture buffer does not match its size");
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    const RowSource rows = [&](std::uint32_t y, std::uint8_t* row) {
        std::memcpy(row, rgb.data() + y * stride, stride);
    };
    return encode_rows(rows, width, height);
}

namespace {

platform::Result<void> write_file(const std::filesystem::path& path,
                                  const std::vector<std::uint8_t>& bytes) {
    platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    const auto failed = [&](int err) {
        return platform::fail(fmt::format("{}: {}", path.string(), platform::os_error_text(err)));
    };
    if (!fd.valid())
        return failed(errno);
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            return failed(err);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (const int err = fd.close(); err != 0)
        return failed(err);
    return {};
}

}  // namespace

platform::Result<void> write_rows(const std::filesystem::path& path, const RowSource& rows,
                                  std::uint32_t width, std::uint32_t height) {
    auto bytes = encode_rows(rows, width, height);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    return write_file(path, *bytes);
}

platform::Result<void> write_rgb(const std::filesystem::path& path,
                                 std::span<const std::uint8_t> rgb, std::uint32_t width,
                                 std::uint32_t height) {
    auto bytes = encode_rgb(rgb, width, height);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    return write_file(path, *bytes);
}

}  // namespace event::subscribers::camera::jpeg
