#include "platform/interrupt.h"

#include <array>
#include <atomic>

namespace wlctrace {

namespace {

struct Slot {
  std::atomic<InterruptAction> action{nullptr};
  std::atomic<void*> context{nullptr};
};
// The password read, the status line, and every trace file being written.
std::array<Slot, kMaxInterruptActions> g_slots;

}  // namespace

namespace detail {

void runInterruptActions() noexcept {
  for (size_t i = g_slots.size(); i > 0; --i) {
    const Slot& s = g_slots[i - 1];
    if (InterruptAction action = s.action.load()) action(s.context.load());
  }
}

}  // namespace detail

OnInterrupt::OnInterrupt(InterruptAction action, void* context) : slot_(-1) {
  detail::lockInterrupts();
  for (size_t i = 0; i < g_slots.size(); ++i) {
    if (g_slots[i].action.load() == nullptr) {
      g_slots[i].context.store(context);
      g_slots[i].action.store(action);
      slot_ = static_cast<int>(i);
      break;
    }
  }
  detail::unlockInterrupts();
}

OnInterrupt::~OnInterrupt() {
  if (slot_ < 0) return;
  detail::lockInterrupts();
  g_slots[static_cast<size_t>(slot_)].action.store(nullptr);
  g_slots[static_cast<size_t>(slot_)].context.store(nullptr);
  detail::unlockInterrupts();
}

}  // namespace wlctrace
