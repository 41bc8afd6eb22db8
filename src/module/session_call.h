// What runs around every call from Python into a session: the GIL released while the
// session works; on the main thread, a check for Python's signals between packets, so that
// Ctrl-C stops a long decode; and afterwards, with the GIL held again, FFmpeg's log lines
// handed to logging.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#include <unistd.h>

#include "python_compat.h"

#include <pybind11/pybind11.h>

#include "ffmpeg_log_forwarding.h"
#include "session/decoder_session.h"
#include "session/interrupt.h"

namespace morvane {

// The check the main thread runs between packets: every 20 ms it takes the GIL for
// as long as PyErr_CheckSignals runs, and a Python exception from a signal handler
// (KeyboardInterrupt) abandons the call; after a system call a signal interrupted, at once.
// Other threads get none: Python runs signal handlers on the main thread only, and taking
// the GIL there would only slow them.
std::optional<InterruptCheck> signal_check_for_this_thread();

// work()'s result, or the exception it threw, kept for get(), so that something can run in
// between. The unwinding that ends a daemon thread at interpreter exit (pthread_exit from
// taking the GIL back) is never kept: it passes on at once, since nothing may run on that
// thread any more, and its destructors must not stop it (std::terminate).
template <class Result>
class Outcome {
public:
    template <class Work>
    explicit Outcome(Work&& work) {
        try {
            if constexpr (std::is_void_v<Result>) {
                std::forward<Work>(work)();
            } else {
                result.emplace(std::forward<Work>(work)());
            }
#if defined(__GLIBCXX__)
        } catch (abi::__forced_unwind&) {
            throw;
#endif
        } catch (...) {
            error = std::current_exception();
        }
    }

    Result get() {
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<Result>) return std::move(*result);
    }

private:
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
};

// Takes the GIL back after work done without it. A daemon thread that does so while the
// interpreter exits is ended there by pthread_exit (Python before 3.14), and that
// unwinding would run the destructors of every frame above, pybind11's argument holders
// among them, which drop Python references without the GIL while the interpreter is torn
// down: a crash now and then at exit. The thread parks here for good instead, as Python
// 3.14 parks such threads itself, holding nothing, and the process's exit ends it.
inline void take_gil_back(PyThreadState* state) {
#if defined(__GLIBCXX__)
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // Leaving this handler would go on unwinding (or abort, were it swallowed).
        for (;;) pause();
    }
#else
    PyEval_RestoreThread(state);
#endif
}

// work() with the GIL released. Not with gil_scoped_release: its destructor takes the GIL
// back, and a daemon thread at interpreter exit must not unwind from there (see above).
template <class Work>
auto without_gil(Work&& work) {
    PyThreadState* state = PyEval_SaveThread();
    Outcome<decltype(work())> outcome(std::forward<Work>(work));
    take_gil_back(state);
    return outcome.get();
}

// work(), which needs the GIL, then FFmpeg's lines filed under source() handed to logging,
// whichever way work() ended. A KeyboardInterrupt or SystemExit that a logging handler
// raises replaces what work() threw or returned.
template <class Source, class Work>
auto forwarding_ffmpeg_log(Source&& source, Work&& work) {
    Outcome<decltype(work())> outcome(std::forward<Work>(work));
    forward_ffmpeg_log(source());
    return outcome.get();
}

template <class Work>
auto call_without_gil(const H264DecoderSession& session, Work&& work) {
    return forwarding_ffmpeg_log([&] { return &session.log_source; }, [&] {
        const std::optional<InterruptCheck> check = signal_check_for_this_thread();
        return without_gil(std::forward<Work>(work));
    });
}

}  // namespace morvane
