#pragma once
// The error of every command handler. Its display text is its only rendering: it is logged
// and put into replies.
#include <fmt/format.h>

#include <concepts>
#include <string>
#include <utility>
#include <variant>

namespace qelvor_core::error {

class Error {
  public:
    // The MQTT layer sits above the core, so its error arrives here as its display text,
    // shown unchanged. The MQTT layer converts its own error into this case.
    struct Mqtt {
        std::string text;
    };
    // "command execution failed: {}"
    struct CommandFailed {
        std::string text;
    };
    // "invalid payload: {}"
    struct InvalidPayload {
        std::string text;
    };
    // "serialization failed: {}", with the JSON writer's message.
    struct Serialization {
        std::string text;
    };
    // "unknown command: {}", with the action.
    struct UnknownCommand {
        std::string text;
    };
    using Case = std::variant<Mqtt, CommandFailed, InvalidPayload, Serialization, UnknownCommand>;

    Error(Mqtt c) : case_(std::move(c)) {}
    Error(CommandFailed c) : case_(std::move(c)) {}
    Error(InvalidPayload c) : case_(std::move(c)) {}
    Error(Serialization c) : case_(std::move(c)) {}
    Error(UnknownCommand c) : case_(std::move(c)) {}

    static Error mqtt(std::string text) { return Mqtt{std::move(text)}; }
    // Any MQTT-layer error with a display text (mqtt::error::MqttError).
    template <typename E>
    requires requires(const E& e) {
        { e.display() } -> std::convertible_to<std::string>;
    }
    static Error from_mqtt(const E& e) { return Mqtt{std::string(e.display())}; }
    static Error command_failed(std::string text) { return CommandFailed{std::move(text)}; }
    static Error invalid_payload(std::string text) { return InvalidPayload{std::move(text)}; }
    static Error serialization(std::string text) { return Serialization{std::move(text)}; }
    static Error unknown_command(std::string action) { return UnknownCommand{std::move(action)}; }

    template <typename C>
    bool is() const {
        return std::holds_alternative<C>(case_);
    }
    const Case& value() const { return case_; }
    // The text the case carries, without its prefix.
    const std::string& text() const;
    std::string display() const;

    friend bool operator==(const Error& a, const Error& b) {
        return a.case_.index() == b.case_.index() && a.text() == b.text();
    }

  private:
    Case case_;
};

}  // namespace qelvor_core::error

template <>
struct fmt::formatter<qelvor_core::error::Error> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const qelvor_core::error::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
