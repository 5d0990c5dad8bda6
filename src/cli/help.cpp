#include "cli/help.hpp"

namespace cli::help {

std::string render() {
    return "qelvor-client - Qelvor edge fleet management client\n"
           "\n"
           "USAGE:\n"
           "    qelvor-client [OPTIONS]\n"
           "\n"
           "OPTIONS:\n"
           "    -h, --help      Print this help message\n"
           "    -V, --version   Print version and exit\n"
           "\n"
           "The client runs as a long-lived daemon. On start it enrolls with the backend\n"
           "using QELVOR_DEVICE_TOKEN (the device token issued by the platform), receives its\n"
           "device id + a short-lived access token, then connects to the MQTT broker and\n"
           "processes fleet commands. Configure via environment or /etc/qelvor-client.env.\n";
}

}  // namespace cli::help
