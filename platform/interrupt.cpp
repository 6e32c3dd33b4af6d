#include "platform/interrupt.h"

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

namespace wlctrace {

namespace {

struct Slot {
  std::atomic<InterruptAction> action{nullptr};
  std::atomic<void*> context{nullptr};
};
// The password read, the status line, and every trace file being written.
std::array<Slot, kMaxInterruptActions> g_slots;

// A slot being filled: taken, with no action yet.
void claimed(void*) noexcept {}

// Threads inside a hold (each counted once, however deep), and whether the program is ending.
std::atomic<int> g_holders{0};
std::atomic<bool> g_ending{false};
thread_local int g_depth = 0;

[[noreturn]] void parkForGood() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

namespace detail {

void runInterruptActions() noexcept {
  for (size_t i = g_slots.size(); i > 0; --i) {
    const Slot& s = g_slots[i - 1];
    if (InterruptAction action = s.action.load()) action(s.context.load());
  }
}

void lockInterrupts() noexcept {
  if (g_depth++ > 0) return;
  // Holds never wait for each other: only the hook waits for them. Once it has begun, a new hold
  // waits for the end of the process.
  if (g_ending.load()) parkForGood();
  ++g_holders;
  if (g_ending.load()) {
    --g_holders;
    parkForGood();
  }
}

void unlockInterrupts() noexcept {
  if (--g_depth == 0) --g_holders;
}

bool holdsInterrupts() noexcept { return g_depth > 0; }

void endHolds(bool stopped_holds) noexcept {
  g_ending = true;
  const int others = stopped_holds ? 1 : 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (g_holders.load() > others && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace detail

OnInterrupt::OnInterrupt(InterruptAction action, void* context) : slot_(-1) {
  detail::lockInterrupts();
  for (size_t i = 0; i < g_slots.size(); ++i) {
    InterruptAction none = nullptr;
    if (g_slots[i].action.compare_exchange_strong(none, claimed)) {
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
  g_slots[static_cast<size_t>(slot_)].context.store(nullptr);
  g_slots[static_cast<size_t>(slot_)].action.store(nullptr);
  detail::unlockInterrupts();
}

}  // namespace wlctrace
