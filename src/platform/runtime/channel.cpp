#include "platform/runtime/channel.hpp"

namespace platform::runtime {

std::string_view describe(TrySendError e) {
    switch (e) {
        case TrySendError::full:
            return "channel full";
        case TrySendError::closed:
            return "channel closed";
    }
    return "channel closed";
}

std::string_view describe(TryRecvError e) {
    switch (e) {
        case TryRecvError::empty:
            return "receiving from an empty channel";
        case TryRecvError::closed:
            return RecvError::message;
    }
    return RecvError::message;
}

}  // namespace platform::runtime
