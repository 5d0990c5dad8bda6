#include "cli/args.hpp"

#include <string_view>

namespace cli::args {

Choice scan(std::span<const char* const> args) {
    for (const char* arg : args) {
        if (arg == nullptr)
            continue;
        const std::string_view a(arg);
        if (a == "-h" || a == "--help")
            return Choice::help;
        if (a == "-V" || a == "--version")
            return Choice::version;
    }
    return Choice::run;
}

Choice scan(int argc, const char* const* argv) {
    if (argc <= 1 || argv == nullptr)
        return Choice::run;
    return scan(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
}

}  // namespace cli::args
