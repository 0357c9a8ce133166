// The error of one type a call throws, for tests of what a failure says.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>

namespace tarnix::test {

// The `Error` that `call` throws; fails the test when it throws nothing or something else.
template <class Error>
std::optional<Error> thrownError(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected error: " << e.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "no error thrown";
    return std::nullopt;
}

}  // namespace tarnix::test
