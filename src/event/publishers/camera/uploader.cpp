#include "event/publishers/camera/uploader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "platform/fd.hpp"
#include "platform/http/async.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text/utf8.hpp"

namespace event::publishers::camera::uploader {

namespace asio = boost::asio;
using platform::os_error_text;
using platform::Result;
using platform::http::Form;

namespace {

struct Kind {
    std::string_view path;
    std::string_view uuid_field;
    std::string_view media_type;
    std::string_view depth_type;
    std::chrono::seconds timeout;
    std::string_view failure;  // followed by " upload failed ({}): {}"
};

constexpr Kind kSnapshot{kSnapshotPath, "snapshot_uuid",  "image/jpeg",
                         "image/png",   kSnapshotTimeout, "snapshot"};
constexpr Kind kRecording{kRecordingPath,      "recording_uuid",  "video/mp4",
                          "application/x-tar", kRecordingTimeout, "recording"};

std::string file_name_of(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == ".." || !platform::text::is_valid_utf8(name))
        return "capture";
    return name;
}

// Opens the file to show that it can be read when the form is sent.
Result<void> check_readable(const std::filesystem::path& path) {
    const platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        const int err = errno;
        return platform::fail(fmt::format("{}: {}", path.string(), os_error_text(err)));
    }
    struct stat st;
    const bool ok = ::fstat(fd.get(), &st) == 0;
    const int err = errno;
    if (!ok)
        return platform::fail(fmt::format("{}: {}", path.string(), os_error_text(err)));
    if (!S_ISREG(st.st_mode))
        return platform::fail(fmt::format("{}: not a regular file", path.string()));
    return {};
}

// The file is opened, and so checked, when the form is sent: before anything goes out, on the
// engine that reads it.
Result<void> add_file(Form& form, std::string name, const std::filesystem::path& path,
                      std::string content_type) {
    return form.file(std::move(name), path, std::move(content_type), file_name_of(path));
}

// Sends with the current access token; the status of a 2xx answer, else "{failure} ({status}):
// {body}" or the HTTP client's error.
asio::awaitable<Result<std::uint16_t>> post_to_backend(platform::http::Request request,
                                                       std::chrono::seconds timeout,
                                                       std::string failure) {
    // Only the status is read, and a text for an error; no connection is shared between uploads.
    auto client = platform::http::Client::build(platform::http::ClientOptions{
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
        .max_body = platform::http::kStatusOnlyBody,
        .own_connection = true});
    if (!client)
        co_return std::unexpected(std::move(client.error()));
    request.bearer(config::access_token());
    auto response = co_await platform::http::send(std::move(*client), std::move(request));
    if (!response)
        co_return std::unexpected(std::move(response.error()));
    if (response->success())
        co_return response->status;
    // A long error text is cut to what the client kept of it.
    auto body = response->text();
    const std::string text = body ? *body : response->body_cut ? response->body : std::string();
    co_return platform::fail(fmt::format("{} ({}): {}", failure, response->status, text));
}

asio::awaitable<Result<std::uint16_t>> upload(const Kind& kind,
                                              std::optional<std::filesystem::path> media,
                                              std::optional<std::filesystem::path> depth,
                                              std::string uuid, std::string device_id,
                                              std::string status, std::optional<std::string> error,
                                              std::optional<std::string> camera_uuid,
                                              std::optional<std::uint64_t> duration_seconds) {
    const std::string url = backend_base_url() + std::string(kind.path);
    auto form = build_form(std::move(media), std::string(kind.media_type), std::move(error),
                           std::move(camera_uuid), std::string(kind.uuid_field), std::move(uuid),
                           std::move(device_id), std::move(status));
    if (!form)
        co_return std::unexpected(std::move(form.error()));
    form = attach_depth(std::move(*form), std::move(depth), std::string(kind.depth_type));
    if (!form)
        co_return std::unexpected(std::move(form.error()));
    if (duration_seconds)
        form->text("duration_seconds", std::to_string(*duration_seconds));

    platform::http::Request request = platform::http::Request::post(url);
    request.multipart(std::move(*form));
    co_return co_await post_to_backend(std::move(request), kind.timeout,
                                       fmt::format("{} upload failed", kind.failure));
}

}  // namespace

std::optional<std::uint16_t> refused_status(const platform::Error& error) {
    if (error.chain().size() != 1)
        return std::nullopt;
    for (const Kind* kind : {&kSnapshot, &kRecording}) {
        const std::string prefix = fmt::format("{} upload failed (", kind->failure);
        const std::string_view text = error.display();
        if (!text.starts_with(prefix))
            continue;
        const std::string_view rest = text.substr(prefix.size());
        std::uint16_t status = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
        if (ec == std::errc() && end != rest.data() && end < rest.data() + rest.size() &&
            *end == ')')
            return status;
    }
    return std::nullopt;
}

std::string backend_base_url() {
    return config::backend_base_url_from_env();
}

asio::awaitable<Result<FilePart>> build_file_part(std::filesystem::path path,
                                                  std::string content_type) {
    auto job = [path] { return check_readable(path); };
    auto readable = co_await platform::runtime::blocking(job);
    if (!readable)
        co_return std::unexpected(std::move(readable.error()));
    if (!platform::http::valid_media_type(content_type))
        co_return platform::fail(fmt::format("invalid content type `{}`", content_type));
    FilePart part{.path = path, .filename = file_name_of(path), .content_type = content_type};
    co_return part;
}

Result<Form> build_form(std::optional<std::filesystem::path> media, std::string content_type,
                        std::optional<std::string> error, std::optional<std::string> camera_uuid,
                        std::string uuid_field, std::string uuid, std::string device_id,
                        std::string status) {
    Form form;
    form.text(std::move(uuid_field), std::move(uuid));
    form.text("device_id", std::move(device_id));
    form.text("status", std::move(status));
    if (error)
        form.text("error", std::move(*error));
    if (camera_uuid)
        form.text("camera_uuid", std::move(*camera_uuid));
    if (media) {
        if (auto added = add_file(form, "file", *media, std::move(content_type)); !added)
            return std::unexpected(std::move(added.error()));
    }
    return form;
}

Result<Form> attach_depth(Form form, std::optional<std::filesystem::path> depth,
                          std::string content_type) {
    if (!depth)
        return form;
    if (auto added = add_file(form, "depth_file", *depth, std::move(content_type)); !added)
        return std::unexpected(std::move(added.error()));
    return form;
}

asio::awaitable<Result<std::uint16_t>> report_cameras(std::string device_id,
                                                      const nlohmann::ordered_json& cameras) {
    const std::string url = backend_base_url() + std::string(kCamerasPath);
    // Written directly, so the list is not copied into a second JSON tree.
    std::string body = "{\"device_id\":" + nlohmann::ordered_json(std::move(device_id)).dump() +
                       ",\"cameras\":" + cameras.dump() + "}";
    platform::http::Request request = platform::http::Request::post(url);
    request.json(std::move(body));
    co_return co_await post_to_backend(std::move(request), kCamerasReportTimeout,
                                       "cameras report failed");
}

asio::awaitable<Result<std::uint16_t>> upload_snapshot(std::optional<std::filesystem::path> media,
                                                       std::optional<std::filesystem::path> depth,
                                                       std::string snapshot_uuid,
                                                       std::string device_id, std::string status,
                                                       std::optional<std::string> error,
                                                       std::optional<std::string> camera_uuid) {
    co_return co_await upload(kSnapshot, std::move(media), std::move(depth),
                              std::move(snapshot_uuid), std::move(device_id), std::move(status),
                              std::move(error), std::move(camera_uuid), std::nullopt);
}

asio::awaitable<Result<std::uint16_t>> upload_recording(
    std::optional<std::filesystem::path> media, std::optional<std::filesystem::path> depth,
    std::string recording_uuid, std::string device_id, std::string status,
    std::optional<std::string> error, std::optional<std::string> camera_uuid,
    std::optional<std::uint64_t> duration_seconds) {
    co_return co_await upload(kRecording, std::move(media), std::move(depth),
                              std::move(recording_uuid), std::move(device_id), std::move(status),
                              std::move(error), std::move(camera_uuid), duration_seconds);
}

}  // namespace event::publishers::camera::uploader
