// Runs a piece of work in a scope that frees what the platform's object runtime hands back for release at the
// end of the scope. Linux has no such runtime, so the work is simply run; the function stays so that callers
// written for both platforms need no conditional code.
#pragma once

#include <utility>

namespace tarnix {

template <class Body>
decltype(auto) drained(Body&& body) {
    return std::forward<Body>(body)();
}

}  // namespace tarnix
