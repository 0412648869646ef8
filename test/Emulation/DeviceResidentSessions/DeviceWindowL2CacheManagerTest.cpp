// The persisting-L2 registry of window sources: refusals that never throw, shared sources counted
// once, the one hit ratio that fits the budget, and leases that outlive a reset or are moved.
#include "DeepLearning/Implementation/Data/Residency/DeviceWindowL2CacheManager.h"
#include "Utilities/Common/PersistingL2.h"
#include "VexaEmulation/TestHooks.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cmath>

namespace {

using namespace Vexa;
using VexaImplementation::deviceWindowL2HitRatio;

const void *address(uintptr_t value) { return reinterpret_cast<const void *>(value); }

TEST(DeviceWindowL2HitRatio, FitsTheBudget) {
    struct Case {
        uint64_t active, budget;
        float ratio;
    };
    const Case cases[] = {
        {300, 100, 0.3333333134651184f},  // the nearest float to 1/3 would exceed the budget
        {80, 100, 1.0f},
        {100, 100, 1.0f},
        {3, 1, 0.3333333134651184f},
        {0, 100, 0.0f},
        {100, 0, 0.0f},
        {uint64_t(1) << 40, uint64_t(1) << 20, std::ldexp(1.0f, -20)},
    };
    for (const Case &c : cases) {
        const float ratio = deviceWindowL2HitRatio(c.active, c.budget);
        EXPECT_EQ(ratio, c.ratio) << c.active << " over " << c.budget;
        EXPECT_LE(static_cast<long double>(ratio) * c.active, static_cast<long double>(c.budget));
    }
}

TEST(DeviceWindowL2CacheManager, RefusalsNeverThrowAndRegisterNothing) {
    DeviceWindowL2CacheManager manager;
    struct Case {
        DeviceWindowL2CacheSource source;
        const char *message;
    };
    const Case cases[] = {
        {{-1, 0, nullptr, 0}, "window L2 cache source deviceNum must be non-negative"},
        {{0, 0, address(64), 8}, "window L2 cache source tensorId must be non-zero"},
        {{0, 7, nullptr, 8}, "window L2 cache source base must not be null"},
        {{0, 7, address(64), 0}, "window L2 cache source bytes must be greater than zero"},
    };
    for (const Case &c : cases) {
        DeviceWindowL2CacheLease lease = manager.acquire(c.source);
        EXPECT_FALSE(lease.holdsSource());
        EXPECT_EQ(lease.snapshot().status, DeviceWindowL2CacheStatus::InvalidArgument);
        EXPECT_EQ(lease.snapshot().message, c.message);
    }
    EXPECT_FALSE(manager.telemetry(0).queried);

    // Larger than the device's access-policy window: refused with the device's figures.
    const uint64_t maxWindow = VexaImplementation::queryPersistingL2Capabilities(0).maxWindowBytes;
    ASSERT_GT(maxWindow, 0u);
    DeviceWindowL2CacheLease tooLarge = manager.acquire({0, 9, address(4096), maxWindow + 1});
    EXPECT_EQ(tooLarge.snapshot().status, DeviceWindowL2CacheStatus::SourceTooLarge);
    EXPECT_EQ(tooLarge.snapshot().message, "window L2 cache source exceeds CUDA access-policy window limit");
    EXPECT_GT(tooLarge.snapshot().budgetBytes, 0u);
    EXPECT_EQ(manager.telemetry(0).sourceCount, 0u);
    EXPECT_EQ(deviceWindowL2CacheStatusReason(DeviceWindowL2CacheStatus::SourceTooLarge), "source_too_large");
}

// Leases of one source are counted, its bytes once; every source shares one ratio that fits the
// budget, and the generation moves only when a ratio or the hot bytes change.
TEST(DeviceWindowL2CacheManager, SharesTheBudgetBetweenSources) {
    DeviceWindowL2CacheManager manager;
    DeviceWindowL2CacheLease first = manager.acquire({0, 1, address(4096), 1024});
    ASSERT_TRUE(first.holdsSource()) << first.snapshot().message;
    const DeviceWindowL2CacheTelemetry queried = manager.telemetry(0);
    ASSERT_TRUE(queried.available);
    const uint64_t budget = queried.budgetBytes;
    DeviceWindowL2CacheLease again = manager.acquire({0, 1, address(4096), 1024});
    DeviceWindowL2CacheTelemetry telemetry = manager.telemetry(0);
    EXPECT_EQ(telemetry.activeLeases, 2u);
    EXPECT_EQ(telemetry.activeHotBytes, 1024u);
    EXPECT_EQ(telemetry.sourceCount, 1u);
    const uint64_t generation = telemetry.generation;
    again.release();
    EXPECT_EQ(manager.telemetry(0).generation, generation);
    EXPECT_EQ(manager.telemetry(0).activeLeases, 1u);
    EXPECT_EQ(first.snapshot().hitRatio, 1.0f);

    // Another allocation under the same id is refused while the first is registered.
    DeviceWindowL2CacheLease conflicting = manager.acquire({0, 1, address(8192), 1024});
    EXPECT_EQ(conflicting.snapshot().status, DeviceWindowL2CacheStatus::InvalidArgument);
    EXPECT_EQ(conflicting.snapshot().message,
              "window L2 cache tensorId was already registered with different allocation metadata");

    // Two sources over the budget share one ratio; the generation moves.
    DeviceWindowL2CacheLease big = manager.acquire({0, 2, address(1 << 20), budget});
    ASSERT_TRUE(big.holdsSource()) << big.snapshot().message;
    const float shared = deviceWindowL2HitRatio(budget + 1024, budget);
    EXPECT_LT(shared, 1.0f);
    EXPECT_EQ(first.snapshot().hitRatio, shared);
    EXPECT_EQ(big.snapshot().hitRatio, shared);
    EXPECT_GT(big.snapshot().generation, generation);

    // A moved-from lease releases nothing; the moved-to one holds the reference.
    DeviceWindowL2CacheLease moved = std::move(big);
    EXPECT_FALSE(big.holdsSource());
    { DeviceWindowL2CacheLease dropped = std::move(big); }
    EXPECT_EQ(manager.telemetry(0).sourceCount, 2u);
    moved.release();
    EXPECT_EQ(first.snapshot().hitRatio, 1.0f);

    // Once the last lease is gone the id may name another allocation.
    first.release();
    DeviceWindowL2CacheLease renamed = manager.acquire({0, 1, address(8192), 512});
    EXPECT_TRUE(renamed.holdsSource());

    // After a reset the lease only reports that its state is gone.
    manager.resetForTesting();
    EXPECT_EQ(renamed.snapshot().status, DeviceWindowL2CacheStatus::Unsupported);
    EXPECT_EQ(renamed.snapshot().message, "window L2 cache device state is no longer registered");
    renamed.release();
    EXPECT_FALSE(manager.telemetry(0).queried);
}

// A set-aside the GPU refuses is remembered: every acquisition on the device is refused alike.
TEST(DeviceWindowL2CacheManager, RemembersARefusedSetAside) {
    ASSERT_EQ(VexaImplementation::trySetPersistingL2SetAsideBytes(0, 0).status, VexaImplementation::PersistingL2Status::Applied);
    DeviceWindowL2CacheManager manager;
    VexaEmulation::injectFailure("cudaDeviceSetLimit", cudaErrorUnsupportedLimit);
    for (int attempt = 0; attempt < 2; ++attempt) {
        DeviceWindowL2CacheLease refused = manager.acquire({0, 3, address(4096), 64});
        EXPECT_FALSE(refused.holdsSource());
        EXPECT_EQ(refused.snapshot().status, DeviceWindowL2CacheStatus::Unsupported);
        EXPECT_NE(refused.snapshot().message.find("cudaErrorUnsupportedLimit"), std::string::npos)
            << refused.snapshot().message;
    }
    EXPECT_TRUE(manager.telemetry(0).queried);
    EXPECT_FALSE(manager.telemetry(0).available);
    VexaEmulation::clearInjectedFailures();
}

}  // namespace
