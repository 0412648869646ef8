// Device start-up admission; see DeviceStartupCoordinator.h.
#include "DeepLearning/Implementation/Training/DeviceStartupCoordinator.h"

#include "DeepLearning/Api/Network/PlacedNetwork.h"
#include "DeepLearning/Implementation/Tensor/SharedOwnership.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace VexaImplementation {

// Admits threads to a device's start-up one at a time, in ticket order, and counts the models that
// stay resident afterwards. A reservation takes a ticket, acquire waits for it to be served, and
// the resulting guard keeps this state's mutex locked until its turn ends. Completing a turn can
// leave a lease, whose destruction lowers the count and wakes a guard waiting for memory. All
// three objects share this state by shared_ptr, so it lives as long as any of them refers to it.
// The mutex is not recursive, so code that may run inside a turn asks heldByCallingThread before
// locking.
struct DeviceStartupState {
    /// Protects every field below except nextTicket and turnHolder; held by a guard for its turn.
    std::mutex mutex;
    /// Notified (all) when the serving ticket advances, a ticket is abandoned or a lease released.
    std::condition_variable stateChanged;
    // The next number to hand out; atomic, so reservations made at the same time get different
    // tickets without the mutex.
    std::atomic<uint64_t> nextTicket{0};
    // The ticket that may proceed. It keeps its value for the whole turn, even while the guard
    // gives up the mutex to wait, and so holds back later tickets.
    uint64_t servingTicket = 0;
    /// Abandoned tickets above servingTicket, skipped when the serving ticket reaches them.
    std::set<uint64_t> abandonedTickets;
    uint64_t loadedModelCount = 0;
    /// The resident models marked kept (DeviceModelResidencyLease::markKept); part of loadedModelCount.
    uint64_t keptModelCount = 0;
    // Rises by one per released lease and is never lowered, so a waiter detects a release by
    // comparing with an earlier reading.
    uint64_t releaseGeneration = 0;
    /// The thread whose guard holds the turn, or no thread. Written by that thread with the mutex
    /// held; read without it, which is sound because only the holder can ever find its own id here
    /// (Note [Start-up turns and the device mutex]).
    std::atomic<std::thread::id> turnHolder{};

    // The empty id stored between turns equals no running thread's id.
    bool heldByCallingThread() const { return turnHolder.load() == std::this_thread::get_id(); }

    /// Moves the serving ticket past `servedTicket` and every abandoned ticket that follows it. Call
    /// with the mutex held.
    void serveAfter(uint64_t servedTicket) {
        // The set is ordered, so its first entry is the lowest abandoned ticket. After ticket 4
        // with {5, 6, 8} abandoned, serving moves to 5, 6 and then 7, where it stops; 8 stays in
        // the set until 7 is done.
        servingTicket = servedTicket + 1;
        while (!abandonedTickets.empty() && *abandonedTickets.begin() == servingTicket) {
            abandonedTickets.erase(abandonedTickets.begin());
            ++servingTicket;
        }
    }
};

namespace {

/// The process-wide map from device number to its admission state. Its mutex guards only the map
/// and is never held together with a device's mutex.
class DeviceStartupCoordinator {
   public:
    static DeviceStartupCoordinator &instance() {
        static DeviceStartupCoordinator coordinator;
        return coordinator;
    }

    // Creates the state on first use and never removes it, so everyone who names the same device
    // number meets at the same mutex and ticket counter.
    std::shared_ptr<DeviceStartupState> stateOf(int32_t deviceNum) {
        std::lock_guard<std::mutex> guard(mutex);
        std::shared_ptr<DeviceStartupState> &state = states[deviceNum];
        if (!state)
            state = std::make_shared<DeviceStartupState>();
        return state;
    }

   private:
    std::mutex mutex;
    std::map<int32_t, std::shared_ptr<DeviceStartupState>> states;
};

/// Locks the state's mutex unless the calling thread already holds it through its turn.
std::unique_lock<std::mutex> lockUnlessHeldByCallingThread(DeviceStartupState &state) {
    // In this case the returned lock owns nothing: locking again would deadlock, and releasing it
    // would end the protection of the turn that is still running. Callers that unlock early must
    // test owns_lock first.
    if (state.heldByCallingThread())
        return std::unique_lock<std::mutex>(state.mutex, std::defer_lock);
    return std::unique_lock<std::mutex>(state.mutex);
}

}  // namespace

// ---- residency leases --------------------------------------------------------------------------

DeviceModelResidencyLease::DeviceModelResidencyLease(std::shared_ptr<DeviceStartupState> state)
    : state(std::move(state)) {}

// An inactive lease was never counted, so only an active one lowers the counts. This may run on
// the thread that holds the device's turn, for instance from the callback of waitForModelRelease.
DeviceModelResidencyLease::~DeviceModelResidencyLease() {
    if (state && active.load()) {
        SharedOwnership::releaseReportingFailure("DeviceModelResidencyLease", "release resident model", [this] {
            std::unique_lock<std::mutex> lock = lockUnlessHeldByCallingThread(*state);
            VEXA_CHECK(state->loadedModelCount > 0);
            --state->loadedModelCount;
            if (kept) {
                VEXA_CHECK(state->keptModelCount > 0);
                --state->keptModelCount;
            }
            ++state->releaseGeneration;
            active.store(false);
            // Unlocking before the notification lets a woken thread take the mutex at once. Within
            // a turn the lock is not owned, and unlocking it would throw.
            if (lock.owns_lock())
                lock.unlock();
            state->stateChanged.notify_all();
        });
    }
    state.reset();
}

// Takes the model out of the number that waiting can hope to free, while it still counts as
// loaded. A second call changes nothing, so the model is not counted as kept twice.
void DeviceModelResidencyLease::markKept() {
    if (!state || !active.load())
        return;
    std::unique_lock<std::mutex> lock = lockUnlessHeldByCallingThread(*state);
    if (kept)
        return;
    kept = true;
    ++state->keptModelCount;
}

// ---- reservations ------------------------------------------------------------------------------

DeviceStartupReservation::DeviceStartupReservation(int32_t deviceNum, std::shared_ptr<DeviceStartupState> state,
                                                   uint64_t ticket)
    : deviceNum(deviceNum), state(std::move(state)), ticket(ticket), pending(true) {}

// Leaves the source not pending, so the ticket has a single owner and is not abandoned by the
// emptied object.
DeviceStartupReservation::DeviceStartupReservation(DeviceStartupReservation &&other) noexcept
    : deviceNum(std::exchange(other.deviceNum, -1)),
      state(std::move(other.state)),
      ticket(std::exchange(other.ticket, 0)),
      pending(std::exchange(other.pending, false)) {}

DeviceStartupReservation &DeviceStartupReservation::operator=(DeviceStartupReservation &&other) {
    if (this == &other)
        return *this;
    // The old ticket must be given up before it is overwritten; a ticket that is neither served
    // nor abandoned would stop the queue at its number for good.
    abandon();
    deviceNum = std::exchange(other.deviceNum, -1);
    state = std::move(other.state);
    ticket = std::exchange(other.ticket, 0);
    pending = std::exchange(other.pending, false);
    return *this;
}

DeviceStartupReservation::~DeviceStartupReservation() {
    SharedOwnership::releaseReportingFailure("DeviceStartupReservation", "abandon start-up ticket", [this] { abandon(); });
    state.reset();
}

// Consumes the reservation: a second call throws, and so does a call on a moved-from one.
DeviceStartupGuard DeviceStartupReservation::acquire() {
    if (!pending || !state)
        throw std::logic_error("Device startup reservation has already been consumed.");
    if (state->heldByCallingThread())
        throw std::logic_error(
            "Device startup turn requested on a thread that already holds a startup turn of device " +
            std::to_string(deviceNum) +
            "; the new turn could only be served after the held one ends, so it would wait forever.");
    std::unique_lock<std::mutex> lock(state->mutex);
    // The mutex is free during the wait and locked again on return, and that same lock then passes
    // into the guard.
    state->stateChanged.wait(lock, [this] { return state->servingTicket == ticket; });
    // From here the guard is responsible for the ticket, so this object's destructor must no
    // longer abandon it.
    pending = false;
    std::shared_ptr<DeviceStartupState> servedState = std::move(state);
    return DeviceStartupGuard(deviceNum, std::move(servedState), ticket, std::move(lock));
}

void DeviceStartupReservation::abandon() {
    if (!pending)
        return;
    VEXA_CHECK(state != nullptr);
    {
        std::unique_lock<std::mutex> lock = lockUnlessHeldByCallingThread(*state);
        VEXA_CHECK(ticket >= state->servingTicket);
        VEXA_CHECK(!state->abandonedTickets.contains(ticket));
        // A ticket whose turn has come is passed over at once; a later one is only remembered.
        // With 3 being served, abandoning 5 records it, and the end of turn 4 moves serving
        // straight to 6.
        if (ticket == state->servingTicket)
            state->serveAfter(ticket);
        else
            state->abandonedTickets.insert(ticket);
        pending = false;
    }
    state->stateChanged.notify_all();
}

// ---- guards ------------------------------------------------------------------------------------

DeviceStartupGuard::DeviceStartupGuard(int32_t deviceNum, std::shared_ptr<DeviceStartupState> state, uint64_t ticket,
                                       std::unique_lock<std::mutex> &&lock)
    : deviceNum(deviceNum), state(std::move(state)), ticket(ticket), ownsTurn(true), lock(std::move(lock)) {
    // The parameters of the same names have been moved from, so the checks have to read the
    // members through this.
    VEXA_CHECK(this->state != nullptr);
    VEXA_CHECK(this->lock.owns_lock() && this->lock.mutex() == &this->state->mutex);
    this->state->turnHolder.store(std::this_thread::get_id());
}

DeviceStartupGuard::DeviceStartupGuard(DeviceStartupGuard &&other) noexcept
    : deviceNum(std::exchange(other.deviceNum, -1)),
      state(std::move(other.state)),
      ticket(std::exchange(other.ticket, 0)),
      ownsTurn(std::exchange(other.ownsTurn, false)),
      lock(std::move(other.lock)) {}

DeviceStartupGuard &DeviceStartupGuard::operator=(DeviceStartupGuard &&other) {
    if (this == &other)
        return *this;
    // Ending the old turn needs the old state, ticket and lock, so it comes before they are
    // replaced.
    if (ownsTurn)
        releaseOwnedTurn();
    if (lock.owns_lock())
        lock.unlock();
    deviceNum = std::exchange(other.deviceNum, -1);
    state = std::move(other.state);
    ticket = std::exchange(other.ticket, 0);
    ownsTurn = std::exchange(other.ownsTurn, false);
    lock = std::move(other.lock);
    return *this;
}

DeviceStartupGuard::~DeviceStartupGuard() {
    if (ownsTurn)
        SharedOwnership::releaseReportingFailure("DeviceStartupGuard", "release start-up turn", [this] { releaseOwnedTurn(); });
    // The lock is still owned here only if the turn's release did not reach its unlock. The holder
    // id is cleared first, so this thread is not taken for the holder of a mutex it has given up.
    if (lock.owns_lock()) {
        if (state)
            state->turnHolder.store(std::thread::id());
        lock.unlock();
    }
    state.reset();
}

bool DeviceStartupGuard::isActive() const { return ownsTurn && lock.owns_lock(); }

void DeviceStartupGuard::requireActive(const char *message) const {
    if (!isActive())
        throw std::logic_error(message);
}

void DeviceStartupGuard::releaseTurn() {
    if (ownsTurn)
        releaseOwnedTurn();
}

void DeviceStartupGuard::releaseOwnedTurn() {
    VEXA_CHECK(state != nullptr);
    VEXA_CHECK(lock.owns_lock());
    VEXA_CHECK(ticket == state->servingTicket);
    // Serving advances and the holder id is cleared while the mutex is still locked. Clearing the
    // id after the unlock could erase the id of the next holder. The notification wakes all
    // waiters, since each waits for a different ticket.
    state->serveAfter(ticket);
    ownsTurn = false;
    state->turnHolder.store(std::thread::id());
    lock.unlock();
    state->stateChanged.notify_all();
}

bool DeviceStartupGuard::holdsLeaseOfThisDevice(const Vexa::PlacedNetwork *placement) const {
    if (placement == nullptr)
        return false;
    const std::shared_ptr<DeviceModelResidencyLease> &lease = placement->deviceModelResidencyLease;
    // Comparing the state pointers also ties the lease to the device: a lease of another device
    // has another state.
    return lease != nullptr && lease->active.load() && lease->state != nullptr && lease->state == state;
}

uint64_t DeviceStartupGuard::getLoadedModelCount() const {
    requireActive("Loaded-model count requires an active device startup transaction.");
    return state->loadedModelCount;
}

// Counts the models other than the caller's own that could still be released. With 3 loaded and 1
// kept the answer is 2, or 1 if ownPlacement holds an active lease here that is not kept. A kept
// own model is already left out and is not subtracted twice.
uint64_t DeviceStartupGuard::getRetryableLoadedModelCount(const Vexa::PlacedNetwork *ownPlacement) const {
    requireActive("Loaded-model count requires an active device startup transaction.");
    VEXA_CHECK(state->keptModelCount <= state->loadedModelCount);
    const uint64_t releasable = state->loadedModelCount - state->keptModelCount;
    if (!holdsLeaseOfThisDevice(ownPlacement) || ownPlacement->deviceModelResidencyLease->kept)
        return releasable;
    // Stops the unsigned subtraction below from wrapping; the caller's own unkept model should
    // make the number at least 1.
    if (releasable == 0)
        throw std::logic_error("Device startup loaded-model accounting is inconsistent.");
    return releasable - 1;
}

bool DeviceStartupGuard::tracksPlacement(const Vexa::PlacedNetwork &placement) const {
    return holdsLeaseOfThisDevice(&placement);
}

void DeviceStartupGuard::waitForModelRelease(const std::function<void()> &onWait,
                                             const Vexa::PlacedNetwork *ownPlacement) {
    requireActive("Device startup wait requires an active startup transaction.");
    // With nothing left to release, the loop below would have no event to end it.
    if (getRetryableLoadedModelCount(ownPlacement) == 0)
        throw std::logic_error("Device startup cannot wait because no retryable loaded model remains.");
    // Read under the held lock: no lease of this device can be released between here and the
    // condition wait, so no release is missed.
    const uint64_t generationAtStart = state->releaseGeneration;
    while (true) {
        if (onWait)
            onWait();
        // The callback may have released a lease of this device on this very thread.
        if (state->releaseGeneration != generationAtStart)
            break;
        // Waiting frees the mutex so that other threads can release their leases, while the turn
        // stays with this guard. The timeout lets onWait run about every 100 ms even if nothing is
        // notified.
        state->stateChanged.wait_for(lock, std::chrono::milliseconds(100));
        if (state->releaseGeneration != generationAtStart)
            break;
    }
    if (onWait)
        onWait();
}

void DeviceStartupGuard::complete(std::optional<uint64_t> availableBytes) {
    requireActive("Device startup transaction has already been released.");
    // Comes before the release, so if this call throws, the guard still owns its turn and gives it
    // up on destruction.
    enforceDeviceStartupSafetyReserve(deviceNum, availableBytes);
    releaseOwnedTurn();
}

std::shared_ptr<DeviceModelResidencyLease> DeviceStartupGuard::completeAndTrackModel(std::optional<uint64_t> availableBytes) {
    requireActive("Device startup transaction has already been released.");
    enforceDeviceStartupSafetyReserve(deviceNum, availableBytes);
    // Allocated before the count is raised, so a failed allocation leaves the count untouched. The
    // lease becomes active only once counted, and both happen within the turn, so the next ticket
    // already sees this model.
    auto lease = std::make_shared<DeviceModelResidencyLease>(state);
    ++state->loadedModelCount;
    lease->active.store(true);
    releaseOwnedTurn();
    return lease;
}

void DeviceStartupGuard::complete(Vexa::PlacedNetwork &placement, std::optional<uint64_t> availableBytes) {
    // Refused before the turn is touched, so the guard stays active after this exception.
    if (placement.deviceModelResidencyLease != nullptr)
        throw std::logic_error("PlacedNetwork already owns a device model residency lease.");
    placement.deviceModelResidencyLease = completeAndTrackModel(availableBytes);
}

// ---- free functions ----------------------------------------------------------------------------

DeviceStartupReservation reserveDeviceStartupTurn(int32_t deviceNum) {
    if (deviceNum < 0)
        throw std::invalid_argument("Device startup requires a non-negative CUDA device number.");
    std::shared_ptr<DeviceStartupState> state = DeviceStartupCoordinator::instance().stateOf(deviceNum);
    // Taken without any lock, so reserving never waits for a turn held on the device.
    const uint64_t ticket = state->nextTicket.fetch_add(1);
    return DeviceStartupReservation(deviceNum, std::move(state), ticket);
}

// The temporary reservation is already consumed when it is destroyed, so it abandons nothing. The
// call blocks until earlier tickets are served or abandoned.
DeviceStartupGuard acquireDeviceStartupGuard(int32_t deviceNum) { return reserveDeviceStartupTurn(deviceNum).acquire(); }

}  // namespace VexaImplementation
