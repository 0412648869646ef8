// See SmallStackThread.h.
#include "Utilities/WorkQueue/SmallStackThread.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace VexaImplementation {

namespace {

void *runBody(void *argument) noexcept {
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()> *>(argument));
    (*body)();
    return nullptr;
}

/// Starts `body` with a stack of `stackBytes`, or the default stack when `stackBytes` is 0.
int startThread(pthread_t &handle, std::function<void()> *body, size_t stackBytes) {
    pthread_attr_t attributes;
    int status = pthread_attr_init(&attributes);
    if (status != 0)
        return status;
    if (stackBytes != 0)
        status = pthread_attr_setstacksize(&attributes, stackBytes);
    if (status == 0)
        status = pthread_create(&handle, &attributes, runBody, body);
    pthread_attr_destroy(&attributes);
    return status;
}

}  // namespace

SmallStackThread::SmallStackThread(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    int status = startThread(handle, owned.get(), kStackBytes);
    // The static thread-local storage is carved from the stack; should it ever outgrow the small
    // stack, the default one still starts the thread.
    if (status == EINVAL)
        status = startThread(handle, owned.get(), 0);
    if (status != 0)
        throw std::system_error(status, std::generic_category(), "SmallStackThread could not start a thread");
    owned.release();
    started = true;
}

SmallStackThread::~SmallStackThread() { joinIfStarted(); }

SmallStackThread::SmallStackThread(SmallStackThread &&other) noexcept
    : handle(other.handle), started(std::exchange(other.started, false)) {}

SmallStackThread &SmallStackThread::operator=(SmallStackThread &&other) noexcept {
    if (this != &other) {
        joinIfStarted();
        handle = other.handle;
        started = std::exchange(other.started, false);
    }
    return *this;
}

void SmallStackThread::join() {
    VEXA_CHECK(started);
    VEXA_CHECK(!isCurrentThread());
    const int status = pthread_join(handle, nullptr);
    VEXA_CHECK(status == 0);
    started = false;
}

void SmallStackThread::joinIfStarted() noexcept {
    // A thread that ends its own owner cannot wait for itself: it is left to end on its own.
    if (started)
        (void)(isCurrentThread() ? pthread_detach(handle) : pthread_join(handle, nullptr));
    started = false;
}

bool SmallStackThread::isCurrentThread() const { return started && pthread_equal(handle, pthread_self()) != 0; }

}  // namespace VexaImplementation
