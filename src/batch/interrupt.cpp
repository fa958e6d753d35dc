#include "batch/interrupt.h"

#include <signal.h>

#include <atomic>

namespace dehaze::batch {

namespace {

std::atomic<int> interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "counted from a signal handler");

extern "C" void on_interrupt(int) {
  interrupts.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int interrupt_count() {
  return interrupts.load(std::memory_order_relaxed);
}

}  // namespace dehaze::batch
