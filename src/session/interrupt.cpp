/*
 * Chains the checks installed on a thread through `previous`: poll runs just the newest, and
 * destroying it reinstates the one before.
 */
#include "interrupt.h"

#include <utility>

namespace morvane {
namespace {

thread_local const InterruptCheck* current = nullptr;

}  // namespace

InterruptCheck::InterruptCheck(std::function<void()> check_) : check(std::move(check_)), previous(current) {
    current = this;
}

InterruptCheck::~InterruptCheck() { current = previous; }

void InterruptCheck::poll() {
    if (current && current->check) current->check();
}

}  // namespace morvane
