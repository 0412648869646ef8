// Sharing resident copies through a dataset's residency cache, the process-wide admission with its
// 2 GiB safety reserve, and the checks a constructed copy must pass before it is published.
#include "Data/CompactDatasetFixtures.h"
#include "Data/DataTestFolder.h"
#include "DeepLearning/Api/Data/DeviceDatasetResidency.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentNamedDataset.h"
#include "Support/DeviceTensors.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <thread>

namespace {

using namespace Vexa;
using namespace VexaImplementation;
using VexaTest::gpu0;
using VexaTest::TemporaryFolder;
using VexaTest::thrownText;

// Exercises the path of a residency request through the cache: a live copy is shared, a
// construction in flight is joined, and otherwise the request must pass admission before its
// callback builds a copy, which is checked before a lease is returned. Admission counts bytes per
// GPU for the whole process, apart from the cache, as reserved during a construction and committed
// while a finished copy lives. The tests state the available memory themselves, mostly to the
// exact byte, so this constant must equal the reserve that admission keeps back.
constexpr uint64_t reserve = 2147483648ull;

class DeviceDatasetResidencyCacheTest : public ::testing::Test {
   protected:
    // The reservation counters outlive a single test, so they are cleared on both sides of it;
    // otherwise bytes or peaks from one test would shift the exact limits of the next.
    void SetUp() override {
        resetDeviceDatasetMemoryReservationsForTesting();
        written.emplace(VexaTest::writeIndexed(folder.path() / "d"));
        // Builds a throwaway copy just to learn its allocated size, which a request must state
        // exactly. The copy is gone at the end of the statement and is not made through the cache,
        // so the cache's own counts still start at zero.
        storageBytes = DeviceResidentNamedDataset::fromCompactFileDataset(*written, gpu0(), {"w"})->deviceAllocationBytes();
    }
    void TearDown() override { resetDeviceDatasetMemoryReservationsForTesting(); }

    /// A request for the window field "w" (or the mask "m") that builds a fresh compact copy.
    DeviceDatasetResidencyRequest request(const std::string &field = "w") {
        DeviceDatasetResidencyRequest r;
        r.datasetId = description.datasetId.toString();
        r.numExamples = description.numExamples;
        r.placement = gpu0();
        r.fieldIds = {description.schema.getField(field).id};
        r.storageBytes = storageBytes;
        r.requiredBytes = storageBytes + 1000;
        // Exactly enough: one byte less is refused, as the admission test shows. Any bytes already
        // reserved or committed on the GPU must therefore be added by the test that expects
        // admission.
        r.availableBytes = r.requiredBytes + reserve;
        // The field name is captured by value, so a test may change the request afterwards without
        // changing what is built. Several refusals below rely on that mismatch.
        r.construct = [this, field] { return DeviceResidentNamedDataset::fromCompactFileDataset(*written, gpu0(), {field}); };
        return r;
    }

    // Declared first and so destroyed last, after the cache and whatever it refers to.
    TemporaryFolder folder;
    std::optional<DatasetMaterializationDescription> written;
    const DatasetMaterializationDescription &description = *written;
    uint64_t storageBytes = 0;
    DeviceDatasetResidencyCache cache;
};

TEST_F(DeviceDatasetResidencyCacheTest, SharesALiveCopyAndRebuildsAnExpiredOne) {
    DeviceDatasetLease first = cache.acquire(request());
    EXPECT_TRUE(first.constructed);
    EXPECT_EQ(first.availableBytes, storageBytes + 1000 + reserve);
    const DeviceDatasetLease second = cache.acquire(request());
    EXPECT_TRUE(second.cacheHit);
    EXPECT_EQ(second.get(), first.get());
    // What is committed is the size of the copy, without the 1000 extra bytes the request
    // required.
    EXPECT_EQ(getDeviceDatasetMemoryReservationTelemetryForTesting(0).committedBytes, storageBytes);
    EXPECT_EQ(getDeviceDatasetMemoryReservationTelemetryForTesting(0).reservedBytes, 0u);

    first = DeviceDatasetLease();
    EXPECT_EQ(thrownText([&] { first.get(); }), "DeviceDatasetLease is empty.");
    const_cast<DeviceDatasetLease &>(second) = DeviceDatasetLease();
    EXPECT_EQ(getDeviceDatasetMemoryReservationTelemetryForTesting(0).committedBytes, 0u) << "an expired copy stops counting";
    // The limit is exact, so this request can pass only because the expired copy no longer counts.
    EXPECT_TRUE(cache.acquire(request()).constructed);
    const auto telemetry = cache.getTelemetry();
    EXPECT_EQ(telemetry.hits, 1u);
    EXPECT_EQ(telemetry.constructionsStarted, 2u);
    EXPECT_EQ(telemetry.constructionsSucceeded, 2u);
}

TEST_F(DeviceDatasetResidencyCacheTest, ConcurrentRequestsShareOneConstruction) {
    DeviceDatasetResidencyRequest slow = request();
    // Keeps the original callback, since the replacement below must still build a real copy once
    // it has finished waiting.
    const auto build = slow.construct;
    // The builder waits until the second request has joined it.
    slow.construct = [&] {
        while (cache.getTelemetry().joins == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return build();
    };
    DeviceDatasetLease built, joined;
    std::thread builder([&] { built = cache.acquire(slow); });
    while (cache.getTelemetry().constructionsStarted == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above has seen the construction start, so this request can't become the builder
    // itself. The two waits together force the order: start, join, finish.
    joined = cache.acquire(slow);
    // The other thread writes the lease, so it may be read only after this join.
    builder.join();
    EXPECT_TRUE(built.constructed);
    EXPECT_TRUE(joined.joinedConstruction);
    EXPECT_EQ(built.get(), joined.get());
    EXPECT_EQ(cache.getTelemetry().constructionsStarted, 1u);
    EXPECT_EQ(cache.getTelemetry().joins, 1u);

    // A failed construction reaches the waiting request unchanged and leaves nothing reserved.
    DeviceDatasetResidencyRequest failing = request("m");
    // The stated size can't match a copy of zero bytes, so the construction passes admission,
    // runs, and then fails the size check.
    failing.storageBytes = storageBytes + 256;  // the mask's copy holds nothing on the GPU
    failing.requiredBytes = failing.storageBytes;
    failing.availableBytes = failing.requiredBytes + reserve + storageBytes;  // the live copy of "w" is committed
    const auto buildMask = failing.construct;
    // The counters add up over the test. One join and one start remain from the first half, so the
    // waits here look for the second of each.
    failing.construct = [&] {
        while (cache.getTelemetry().joins == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return buildMask();
    };
    // Both requests catch the one exception object of the failed construction. The last handler to
    // end destroys it, ordered after the other's reads by a reference count inside the C++ runtime,
    // which ThreadSanitizer does not see (the runtime is not built with it). The waiter therefore
    // keeps a reference until the builder has been joined, so the destruction is visibly ordered.
    std::string builderError;
    std::thread failingBuilder([&] { builderError = thrownText([&] { cache.acquire(failing); }); });
    while (cache.getTelemetry().constructionsStarted == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::exception_ptr waiterFailure;
    std::string waiterError = "<no exception>";
    try {
        cache.acquire(failing);
    } catch (const std::exception &error) {
        waiterFailure = std::current_exception();
        waiterError = error.what();
    }
    failingBuilder.join();
    waiterFailure = nullptr;
    EXPECT_EQ(builderError, "Device dataset residency construction returned an unexpected byte size.");
    EXPECT_EQ(waiterError, builderError);
    EXPECT_EQ(cache.getTelemetry().constructionsFailed, 1u);
    // The failed reservation is given back, while the peak keeps its trace.
    EXPECT_EQ(getDeviceDatasetMemoryReservationTelemetryForTesting(0).reservedBytes, 0u);
    // The peak shows that a reservation holds the storage bytes and not the required bytes: the
    // first construction required storageBytes + 1000, which would otherwise be the higher peak.
    EXPECT_EQ(getDeviceDatasetMemoryReservationTelemetryForTesting(0).peakReservedBytes, storageBytes + 256);
}

TEST_F(DeviceDatasetResidencyCacheTest, AdmissionKeepsTheSafetyReserveAndSeesConstructionsInFlight) {
    DeviceDatasetResidencyRequest tight = request();
    // With the reserve taken off, requiredBytes - 1 bytes are usable, one short of the request.
    tight.availableBytes = tight.requiredBytes + reserve - 1;
    try {
        cache.acquire(tight);
        FAIL() << "admitted";
    } catch (const DeviceDatasetResidencyAdmissionError &error) {
        EXPECT_EQ(std::string(error.what()),
                  "Insufficient device memory for device dataset residency required_bytes=" + std::to_string(tight.requiredBytes) +
                      " available_bytes=" + std::to_string(tight.requiredBytes + reserve - 1) +
                      " safety_reserve_bytes=2147483648 usable_bytes_after_reserve=" + std::to_string(tight.requiredBytes - 1));
        EXPECT_EQ(error.requiredBytes, tight.requiredBytes);
    }
    EXPECT_EQ(getDeviceDatasetMemoryReservationTelemetryForTesting(0).admissionRejections, 1u);

    // While "w" is being built, a request for "m" on the same GPU sees its reservation.
    DeviceDatasetResidencyRequest outer = request();
    outer.availableBytes.reset();  // measured free memory of the emulated GPU
    std::string innerError;
    const auto build = outer.construct;
    // The callback calls acquire on the same cache, so a construction must run without blocking
    // requests for other fields.
    outer.construct = [&] {
        DeviceDatasetResidencyRequest inner = request("m");
        inner.storageBytes = 1;
        inner.requiredBytes = 1;
        // The outer reservation takes storageBytes and the reserve takes the rest, leaving 0
        // usable bytes for a request of 1. Without the reservation storageBytes would be usable
        // and the request would pass.
        inner.availableBytes = storageBytes + reserve;  // one byte short once the reservation counts
        innerError = thrownText([&] { cache.acquire(inner); });
        return build();
    };
    EXPECT_TRUE(cache.acquire(outer).constructed);
    EXPECT_TRUE(VexaTest::startsWith(innerError, "Insufficient device memory for device dataset residency required_bytes=1 "));
    // The three attempts are the tight request, the outer and the inner one; refused attempts
    // count too.
    EXPECT_EQ(getDeviceDatasetMemoryReservationTelemetryForTesting(0).admissionAttempts, 3u);
    resetDeviceDatasetMemoryReservationsForTesting();
    const auto cleared = getDeviceDatasetMemoryReservationTelemetryForTesting(0);
    EXPECT_EQ(cleared.admissionAttempts + cleared.admissionRejections + cleared.reservedBytes + cleared.peakReservedBytes +
                  cleared.committedBytes,
              0u);
}

TEST_F(DeviceDatasetResidencyCacheTest, RefusedRequestsAndCopies) {
    // Each case starts from a request that would succeed and spoils one thing, so the message can
    // come from that change alone.
    auto refusal = [&](const std::function<void(DeviceDatasetResidencyRequest &)> &edit) {
        DeviceDatasetResidencyRequest r = request();
        edit(r);
        return thrownText([&] { cache.acquire(r); });
    };
    EXPECT_EQ(refusal([](auto &r) { r.numExamples = 0; }), "Device dataset residency requires at least one example.");
    EXPECT_EQ(refusal([](auto &r) { r.fieldIds.clear(); }), "Device dataset residency requires at least one field.");
    EXPECT_EQ(refusal([](auto &r) { r.construct = nullptr; }), "Device dataset residency requires a construction callback.");
    EXPECT_EQ(refusal([](auto &r) { r.placement = TensorPlacement(TensorPlacement::MemDevices::CPU, 0); }),
              "Device dataset residency requires a GPU placement.");
    EXPECT_EQ(refusal([](auto &r) { r.requiredBytes = r.storageBytes - 1; }),
              "Device dataset residency request has an invalid byte estimate.");
    // From here on the request itself is acceptable and the result of the callback is at fault:
    // nothing returned, another dataset, 4 rows stated against 5 built, or a field that was asked
    // for but not built.
    EXPECT_EQ(refusal([](auto &r) { r.construct = [] { return std::shared_ptr<const DeviceResidentNamedDataset>(); }; }),
              "Device dataset residency construction returned null.");
    EXPECT_EQ(refusal([](auto &r) { r.datasetId = "other"; }),
              "Device dataset residency construction returned the wrong dataset identity.");
    EXPECT_EQ(refusal([](auto &r) { r.numExamples = 4; }),
              "Device dataset residency construction returned the wrong dataset generation.");
    EXPECT_EQ(refusal([&](auto &r) { r.fieldIds.insert(description.schema.getField("a").id); }),
              "Device dataset residency construction omitted a required field.");
    // Four of the nine refusals concern what the callback returned, so the six counted here also
    // include two that were refused for the request itself.
    EXPECT_EQ(cache.getTelemetry().constructionsFailed, 6u);
    EXPECT_EQ(getDeviceDatasetMemoryReservationTelemetryForTesting(0).reservedBytes, 0u);
    cache.clearExpired();
    EXPECT_TRUE(cache.acquire(request()).constructed) << "a failure leaves no entry behind";
}

}  // namespace
