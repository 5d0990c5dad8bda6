// The camera handlers of a build without camera capture (they go away with that build).
#include <gtest/gtest.h>

#include <string>

#include "event/subscribers/support.hpp"

namespace {

using subscribers_test::outcome_text;
using subscribers_test::run_execute;

TEST(CameraUnavailable, AnswersWithoutTouchingACamera) {
    struct Case {
        std::string action;
        std::string payload;
        std::string outcome;
    };
    const Case cases[] = {
        {"camera_recording", R"({"recording_uuid":"r1","duration_seconds":"5"})",
         "error: invalid payload: invalid type: string \"5\", expected u32 at line 1 column 45"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome_text(run_execute(c.action, c.payload)), c.outcome)
            << c.action << " " << c.payload;
}

}  // namespace
