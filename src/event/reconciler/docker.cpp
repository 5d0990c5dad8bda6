#include "event/reconciler/docker.hpp"

#include <utility>

#include "event/subscribers/docker/run_cmd.hpp"
#include "platform/error.hpp"
#include "platform/json/reader.hpp"
#include "platform/log.hpp"
#include "platform/text/white_space.hpp"

namespace event::reconciler::docker {

namespace {

constexpr const char* kTarget = "event::reconciler::docker";

using event::subscribers::docker::run_cmd;

std::string string_member(const platform::json::Value& v, const char* key) {
    const auto it = v.find(key);
    if (it == v.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

asio::awaitable<platform::Expected<void, Error>> run_plain(std::vector<std::string> args) {
    auto out = co_await run_cmd(kProgram, std::move(args));
    if (!out)
        co_return std::unexpected(std::move(out.error()));
    co_return platform::Expected<void, Error>{};
}

}  // namespace

std::map<std::string, std::string> parse_labels(std::string_view text) {
    std::map<std::string, std::string> labels;
    if (text.empty())
        return labels;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (const std::size_t eq = piece.find('='); eq != std::string_view::npos)
            labels.insert_or_assign(std::string(piece.substr(0, eq)),
                                    std::string(piece.substr(eq + 1)));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return labels;
}

ContainerMap parse_listing(std::string_view output) {
    ContainerMap containers;
    while (!output.empty()) {
        const std::size_t nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto value = platform::json::read_value(line);
        if (!value || !value->is_object())
            continue;
        ActualContainer c;
        c.name = string_member(*value, "Names");
        if (c.name.empty())
            continue;
        c.labels = parse_labels(string_member(*value, "Labels"));
        c.id = string_member(*value, "ID");
        c.image = string_member(*value, "Image");
        c.running = string_member(*value, "State") == "running";
        std::string name = c.name;
        containers.insert_or_assign(std::move(name), std::move(c));
    }
    return containers;
}

std::vector<std::string> listing_args() {
    return {"ps", "-a", "--no-trunc", "--format", "{{json .}}"};
}

asio::awaitable<platform::Expected<ContainerMap, Error>> list_containers() {
    auto out = co_await run_cmd(kProgram, listing_args());
    if (!out)
        co_return std::unexpected(std::move(out.error()));
    co_return parse_listing(out->stdout_text);
}

std::string image_ref(const DesiredApp& app) {
    return event::subscribers::docker::full_image(app.image, app.tag);
}

std::vector<std::string> run_args(const DesiredApp& app) {
    std::vector<std::string> args{"run", "-d", "--name", app.container_name};
    for (const auto& [key, value] : app.labels) {
        args.emplace_back("--label");
        args.push_back(key + "=" + value);
    }
    if (app.gpus && !app.gpus->empty()) {
        args.emplace_back("--gpus");
        args.push_back(*app.gpus);
    }
    if (app.restart && !app.restart->empty()) {
        args.emplace_back("--restart");
        args.push_back(*app.restart);
    }
    const std::pair<const char*, const std::vector<std::string>*> lists[] = {
        {"-p", &app.ports}, {"-e", &app.env}, {"-v", &app.volumes}};
    for (const auto& [flag, entries] : lists) {
        for (const auto& entry : *entries) {
            args.emplace_back(flag);
            args.push_back(entry);
        }
    }
    args.push_back(image_ref(app));
    return args;
}

std::string container_id_of(std::string_view output) {
    std::string_view line = output.substr(0, output.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return std::string(platform::text::trim(line));
}

asio::awaitable<platform::Expected<void, Error>> pull(const DesiredApp& app) {
    const std::string ref = image_ref(app);
    LOG_INFO(kTarget, "pulling {}", ref);
    std::vector<std::string> args{"pull", ref};
    co_return co_await run_plain(std::move(args));
}

asio::awaitable<platform::Expected<std::string, Error>> run_once(const DesiredApp& app) {
    auto args = run_args(app);
    LOG_INFO(kTarget, "running {} from {}", app.container_name, args.back());
    auto out = co_await run_cmd(kProgram, std::move(args));
    if (!out)
        co_return std::unexpected(std::move(out.error()));
    co_return container_id_of(out->stdout_text);
}

asio::awaitable<platform::Expected<std::string, Error>> run(const DesiredApp& app) {
    auto first = co_await run_once(app);
    if (first)
        co_return first;
    const Error& e = first.error();
    if (!e.is<Error::CommandFailed>() || e.text().find("is already in use") == std::string::npos)
        co_return first;
    LOG_INFO(kTarget, "name conflict on {}, force-removing and retrying", app.container_name);
    std::vector<std::string> rm{"rm", "-f", app.container_name};
    if (auto removed = co_await run_plain(std::move(rm)); !removed)
        co_return std::unexpected(std::move(removed.error()));
    co_return co_await run_once(app);
}

asio::awaitable<platform::Expected<std::string, Error>> pull_and_run(const DesiredApp& app) {
    if (auto pulled = co_await pull(app); !pulled)
        co_return std::unexpected(std::move(pulled.error()));
    co_return co_await run(app);
}

asio::awaitable<platform::Expected<void, Error>> start(std::string name) {
    std::vector<std::string> args{"start", std::move(name)};
    co_return co_await run_plain(std::move(args));
}

asio::awaitable<platform::Expected<void, Error>> stop_rm(std::string name) {
    std::vector<std::string> stop{"stop", name};
    // A container that is not running fails to stop; "rm -f" below decides the outcome.
    const auto stopped = co_await run_plain(std::move(stop));
    stopped.discard();
    std::vector<std::string> rm{"rm", "-f", std::move(name)};
    co_return co_await run_plain(std::move(rm));
}

}  // namespace event::reconciler::docker
