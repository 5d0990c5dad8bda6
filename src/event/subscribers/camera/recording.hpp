#pragma once
// The camera_recording command with its capture seam open: tests hand in their own frame
// source, clock and pauses. recording() in commands.hpp uses the camera's RTSP session.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "event/subscribers/camera/capture.hpp"
#include "event/subscribers/handler_result.hpp"

namespace event::subscribers::camera {

boost::asio::awaitable<HandlerResult> recording(std::string payload,
                                                const capture::CaptureSeam& seam);

}  // namespace event::subscribers::camera
