#include "session_call.h"

#include <unistd.h>

#include <chrono>

namespace morvane {
namespace {

// Often enough that Ctrl-C stops a decode at once to a person, seldom enough that taking
// the GIL, which waits up to the interpreter's switch interval (5 ms) while another thread
// runs Python code, costs little against decoding.
constexpr std::chrono::milliseconds kCheckInterval{20};

// Python's main thread is the process's first one, whose thread id is the process id: in
// a child forked from another thread too, where the forking thread is both.
bool on_main_thread() { return gettid() == getpid(); }

}  // namespace

std::optional<InterruptCheck> signal_check_for_this_thread() {
    if (!on_main_thread()) return std::nullopt;
    using Clock = std::chrono::steady_clock;
    const auto check_signals = [] {
        pybind11::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    };
    return std::optional<InterruptCheck>(
        std::in_place,
        [check_signals, last = Clock::now()]() mutable {
            const Clock::time_point now = Clock::now();
            if (now - last < kCheckInterval) return;
            last = now;
            check_signals();
        },
        // A system call a signal interrupted: the handler has run in C, and Python's runs now.
        check_signals);
}

}  // namespace morvane
