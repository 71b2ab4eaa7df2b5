#pragma once
// The edge between the library and its C callers.
//
// Nothing thrown may reach a C caller or the Python wrappers: every extern
// "C" function runs its work through AtCBoundary, which answers a failure
// for whatever the work throws. The one thing let through is the forced
// unwind that ends a thread (pthread_exit, pthread_cancel, or a Python thread
// that takes the interpreter lock back while its interpreter finalizes): a
// catch-all that swallows it aborts the process.

#include <cxxabi.h>

#include <type_traits>

// What body() answers; on any exception, failed, or failed() where it is a
// callable (one that says a line first, say). A forced unwind passes on, after
// ended() where given: for the state that a thread ended in the middle of its
// call leaves stranded (see ZELDataFileInterface.cpp).
template <typename Failed, typename Body, typename Ended>
auto AtCBoundary(Failed&& failed, Body&& body, Ended&& ended) -> decltype(body()) {
  try {
    return body();
  } catch (const abi::__forced_unwind&) {
    ended();
    throw;
  } catch (...) {
    if constexpr (std::is_invocable_v<Failed>) {
      return failed();
    } else {
      return failed;
    }
  }
}

template <typename Failed, typename Body>
auto AtCBoundary(Failed&& failed, Body&& body) -> decltype(body()) {
  return AtCBoundary(static_cast<Failed&&>(failed), static_cast<Body&&>(body), [] {});
}
