#pragma once
// Captures the process's log lines for the tests of this folder.
#include "support/log_capture.hpp"

namespace mqtt_test {

using test_support::LogCapture;

}  // namespace mqtt_test
