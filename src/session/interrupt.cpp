/*
 * Keeps each thread's checks as a stack linked through the objects themselves; a poll runs only
 * the innermost.
 */
#include "session/interrupt.h"

#include <utility>

namespace morvane {
namespace {

thread_local const InterruptCheck* current = nullptr;

}  // namespace

InterruptCheck::InterruptCheck(std::function<void()> check_, std::function<void()> after_signal_)
    : check(std::move(check_)), after_signal(std::move(after_signal_)), previous(current) {
    current = this;
}

// Relies on destruction in reverse order of construction, on the same thread; otherwise current
// could point at a dead object.
InterruptCheck::~InterruptCheck() { current = previous; }

void InterruptCheck::poll() {
    // An empty innermost check still hides the outer ones.
    if (current && current->check) current->check();
}

void InterruptCheck::poll_after_signal() {
    if (!current) return;
    if (current->after_signal) {
        current->after_signal();
    } else if (current->check) {
        current->check();
    }
}

}  // namespace morvane
