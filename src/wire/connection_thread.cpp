// Threads with a stack of a chosen size.
#include "wire/connection_thread.h"

#include <limits.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include "common/console.h"

namespace tarnix {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kStackScale = 4;
#else
constexpr size_t kStackScale = 1;
#endif
#else
constexpr size_t kStackScale = 1;
#endif

void* runBody(void* argument) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    // An exception leaving a thread would end the process; the bodies catch their own, this is the last stop.
    try {
        (*body)();
    } catch (const std::exception& error) {
        console::error(std::string("tarnixd: a connection thread failed: ") + error.what());
    } catch (...) {
        console::error("tarnixd: a connection thread failed");
    }
    return nullptr;
}

// Frees the attributes on every way out.
struct ThreadAttributes {
    pthread_attr_t value;
    ThreadAttributes() { ::pthread_attr_init(&value); }
    ~ThreadAttributes() { ::pthread_attr_destroy(&value); }
};

}  // namespace

pthread_t startThread(size_t stackSize, std::function<void()> body) {
    ThreadAttributes attributes;
    const size_t size = std::max<size_t>(stackSize * kStackScale, PTHREAD_STACK_MIN);
    if (int error = ::pthread_attr_setstacksize(&attributes.value, size)) {
        throw std::system_error(error, std::generic_category(), "pthread_attr_setstacksize");
    }
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread{};
    if (int error = ::pthread_create(&thread, &attributes.value, runBody, owned.get())) {
        throw std::system_error(error, std::generic_category(), "pthread_create");
    }
    owned.release();  // the thread owns it now
    return thread;
}

}  // namespace tarnix
