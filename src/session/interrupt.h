// A check that a long call runs between packets, so that it can be abandoned midway. The
// binding installs one that raises KeyboardInterrupt when Python has a signal pending; the
// session knows nothing of Python: a check is any callable that throws to abandon a call.
#pragma once

#include <functional>

namespace morvane {

class InterruptCheck {
public:
    // Installs `check` for the calls made on this thread while the object lives.
    explicit InterruptCheck(std::function<void()> check);
    ~InterruptCheck();
    InterruptCheck(const InterruptCheck&) = delete;
    InterruptCheck& operator=(const InterruptCheck&) = delete;

    // Runs the check installed on this thread, if there is one; throws what it throws.
    static void poll();

private:
    std::function<void()> check;
    const InterruptCheck* previous;
};

}  // namespace morvane
