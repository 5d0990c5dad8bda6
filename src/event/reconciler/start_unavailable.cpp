// Stand-in until the reconciler lands: starts nothing; triggers sent to it are dropped.
#include "event/reconciler/reconciler.hpp"

namespace event::reconciler {

platform::runtime::Sender<Trigger> start_reconciler(mqtt::publisher::MqttPublisher,
                                                    std::string) {
    auto [sender, receiver] = platform::runtime::channel<Trigger>(kTriggerCapacity);
    return sender;
}

}  // namespace event::reconciler
