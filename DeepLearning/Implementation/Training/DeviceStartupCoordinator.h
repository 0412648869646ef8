// Device start-up admission: model start-ups on one GPU take turns in the order they reserved them,
// each ends with the start-up memory checks, and the models left resident are counted so that a
// start-up that ran out of memory can wait for one of them to be released.
//
// Note [Start-up turns and the device mutex]
// A guard holds its device's (non-recursive) state mutex for the whole turn, so everything else that
// changes the device's admission state waits while a start-up runs. The thread that holds a turn may
// still release a residency lease of the same device (say, the placement of an earlier attempt that
// its failure cleanup drops) or abandon a pending reservation of it: those paths see that the calling
// thread already holds the mutex and change the state under that hold instead of locking again.
// Acquiring a second turn of the same device on that thread could never be served and throws.
#pragma once

#include "DeepLearning/Implementation/Training/DeviceStartupMemoryChecks.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Vexa {
class PlacedNetwork;
}

namespace VexaImplementation {

/// The admission state of one device; private to the module, shared by every reservation, guard and
/// lease of that device.
struct DeviceStartupState;
class DeviceStartupGuard;

/// The record that one started model is resident on a device, always held through std::shared_ptr.
/// Destroying an active lease counts the model out and wakes start-ups waiting for memory.
class DeviceModelResidencyLease {
   public:
    /// An inactive lease of `state`; a completing guard counts it and makes it active.
    explicit DeviceModelResidencyLease(std::shared_ptr<DeviceStartupState> state);
    ~DeviceModelResidencyLease();

    DeviceModelResidencyLease(const DeviceModelResidencyLease &) = delete;
    DeviceModelResidencyLease &operator=(const DeviceModelResidencyLease &) = delete;

    /// The model stays resident for its owner after its run: a start-up that runs out of memory
    /// must not wait for its release, which will not come. Idempotent; nothing for an inactive lease.
    void markKept();

   private:
    friend class DeviceStartupGuard;

    std::shared_ptr<DeviceStartupState> state;
    std::atomic<bool> active{false};
    bool kept = false;
};

/// A reserved place (a ticket) in a device's start-up queue, not yet waited for. A pending
/// reservation that is destroyed or assigned over gives its ticket up.
class DeviceStartupReservation {
   public:
    DeviceStartupReservation(int32_t deviceNum, std::shared_ptr<DeviceStartupState> state, uint64_t ticket);
    DeviceStartupReservation(DeviceStartupReservation &&other) noexcept;
    DeviceStartupReservation &operator=(DeviceStartupReservation &&other);
    ~DeviceStartupReservation();

    DeviceStartupReservation(const DeviceStartupReservation &) = delete;
    DeviceStartupReservation &operator=(const DeviceStartupReservation &) = delete;

    /// Blocks, with no time limit, until the ticket is served and returns the held turn. Throws
    /// std::logic_error when the reservation was already acquired, abandoned or moved from.
    DeviceStartupGuard acquire();

    /// Gives the ticket up if the reservation is pending; otherwise does nothing. Blocks while another
    /// thread holds the device's turn (outside its wait for a model release).
    void abandon();

   private:
    int32_t deviceNum;
    std::shared_ptr<DeviceStartupState> state;
    uint64_t ticket;
    bool pending;
};

/// The held start-up turn of one device, with the device state's mutex held (Note [Start-up turns
/// and the device mutex]). Bound to the thread that acquired it. Destroying or assigning over a guard
/// that still owns its turn releases the turn.
class DeviceStartupGuard {
   public:
    /// Takes over `lock` (held on the state's mutex) for the turn of `ticket`.
    DeviceStartupGuard(int32_t deviceNum, std::shared_ptr<DeviceStartupState> state, uint64_t ticket,
                       std::unique_lock<std::mutex> &&lock);
    DeviceStartupGuard(DeviceStartupGuard &&other) noexcept;
    DeviceStartupGuard &operator=(DeviceStartupGuard &&other);
    ~DeviceStartupGuard();

    DeviceStartupGuard(const DeviceStartupGuard &) = delete;
    DeviceStartupGuard &operator=(const DeviceStartupGuard &) = delete;

    /// Ends the turn, so the next start-up of the device may begin; does nothing when not owned.
    void releaseTurn();

    /// The number of models resident on the device. Needs the active turn.
    uint64_t getLoadedModelCount() const;

    /// The resident models of the device other than the one `ownPlacement` (may be null) holds and
    /// the kept ones: the ones whose release can make room. Needs the active turn.
    uint64_t getRetryableLoadedModelCount(const Vexa::PlacedNetwork *ownPlacement) const;

    /// Whether `placement` holds an active residency lease of this guard's device. Needs no turn.
    bool tracksPlacement(const Vexa::PlacedNetwork &placement) const;

    /// Blocks until some resident model of the device other than `ownPlacement`'s is released,
    /// keeping the turn; the device mutex is free only while it sits in the condition wait. Calls
    /// `onWait` (may be empty) with the mutex held before every wait of at most 100 ms and once more
    /// before returning; an exception from it ends the wait with the turn still held.
    void waitForModelRelease(const std::function<void()> &onWait, const Vexa::PlacedNetwork *ownPlacement);

    /// Enforces the safety reserve (free bytes measured by the caller, or empty to query the device
    /// now) and releases the turn; records no model. A reserve failure keeps the turn.
    void complete(std::optional<uint64_t> availableBytes);

    /// As complete, and records one more resident model; returns its active lease.
    std::shared_ptr<DeviceModelResidencyLease> completeAndTrackModel(std::optional<uint64_t> availableBytes);

    /// As completeAndTrackModel, and stores the lease in `placement`, which must hold none yet.
    void complete(Vexa::PlacedNetwork &placement, std::optional<uint64_t> availableBytes);

   private:
    bool isActive() const;
    void requireActive(const char *message) const;
    void releaseOwnedTurn();
    bool holdsLeaseOfThisDevice(const Vexa::PlacedNetwork *placement) const;

    int32_t deviceNum;
    std::shared_ptr<DeviceStartupState> state;
    uint64_t ticket;
    bool ownsTurn;
    std::unique_lock<std::mutex> lock;
};

/// Reserves the next start-up ticket of `deviceNum` without waiting for any turn. Throws
/// std::invalid_argument for a negative device number.
DeviceStartupReservation reserveDeviceStartupTurn(int32_t deviceNum);

/// Reserves a ticket and waits for its turn (DeviceStartupReservation::acquire).
DeviceStartupGuard acquireDeviceStartupGuard(int32_t deviceNum);

}  // namespace VexaImplementation
