#include "core/error.hpp"

namespace qelvor_core::error {

const std::string& Error::text() const {
    return std::visit([](const auto& c) -> const std::string& { return c.text; }, case_);
}

std::string Error::display() const {
    struct Visitor {
        std::string operator()(const Mqtt& c) const { return c.text; }
        std::string operator()(const CommandFailed& c) const {
            return "command execution failed: " + c.text;
        }
        std::string operator()(const InvalidPayload& c) const {
            return "invalid payload: " + c.text;
        }
        std::string operator()(const Serialization& c) const {
            return "serialization failed: " + c.text;
        }
        std::string operator()(const UnknownCommand& c) const {
            return "unknown command: " + c.text;
        }
    };
    return std::visit(Visitor{}, case_);
}

}  // namespace qelvor_core::error
