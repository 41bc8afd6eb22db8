// A check that a long call runs between packets, so that it can be abandoned midway. The
// binding installs one that raises KeyboardInterrupt when Python has a signal pending; the
// session knows nothing of Python: a check is any callable that throws to abandon a call.
//
// A blocking system call (opening a FIFO that no writer opens, reading a stalled pipe or
// network filesystem) ends with EINTR when a signal comes: `restarting` then runs the
// check at once, and makes the call again only when the check lets it, so that Ctrl-C ends
// the call instead of it blocking again for good.
#pragma once

#include <cerrno>
#include <functional>

namespace morvane {

class InterruptCheck {
public:
    // Installs `check` for the calls made on this thread while the object lives;
    // `after_signal`, if given, is what runs instead after a system call was interrupted
    // (a check that runs only now and then must look at once).
    explicit InterruptCheck(std::function<void()> check, std::function<void()> after_signal = {});
    ~InterruptCheck();
    InterruptCheck(const InterruptCheck&) = delete;
    InterruptCheck& operator=(const InterruptCheck&) = delete;

    // Runs the check installed on this thread, if there is one; throws what it throws.
    static void poll();
    // After a system call ended with EINTR: the installed check's after_signal, or the check.
    static void poll_after_signal();

private:
    std::function<void()> check;
    std::function<void()> after_signal;
    const InterruptCheck* previous;
};

// call() (a system call's wrapper: -1 and errno on failure) until it ends otherwise than by
// EINTR, with poll_after_signal() between: what the check throws ends it.
template <class Call>
auto restarting(Call&& call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
        InterruptCheck::poll_after_signal();
    }
}

}  // namespace morvane
