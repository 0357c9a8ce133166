// The delivery attempt each thread runs.
#include "common/delivery_progress.h"

namespace tarnix {

namespace {
thread_local DeliveryProgress* running = nullptr;
}

DeliveryProgress* DeliveryProgress::current() noexcept { return running; }

DeliveryProgress::Scope::Scope(DeliveryProgress* progress) noexcept : previous_(running) { running = progress; }

DeliveryProgress::Scope::~Scope() { running = previous_; }

}  // namespace tarnix
