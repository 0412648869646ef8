// Persisting L2 on a GPU older than compute capability 8.0: queried but unsupported, and every
// operation that queries first reports Unsupported with the capability message.
#include "Utilities/Common/PersistingL2.h"
#include "Utilities/Common/Stream.h"

#include <gtest/gtest.h>

using namespace VexaImplementation;

namespace {

// Checks that a GPU without the feature yields an ordinary answer rather than an error: the
// capability query succeeds and explains why, and the set-aside and window requests pass that
// explanation on. Clearing a stream that has no recorded window still succeeds.
const char *const ccMessage = "persisting L2 cache access policy requires CUDA compute capability 8.0 or newer";

TEST(PersistingL2OnTuring, QueriedButUnsupported) {
    const PersistingL2Capabilities capabilities = queryPersistingL2Capabilities(0);
    // A successful query and support are separate facts. Here the device answered, and the answer
    // is no.
    EXPECT_TRUE(capabilities.queried);
    EXPECT_FALSE(capabilities.supported);
    EXPECT_EQ(capabilities.computeCapabilityMajor, 7);
    EXPECT_EQ(capabilities.computeCapabilityMinor, 5);
    EXPECT_EQ(capabilities.message, ccMessage);

    const PersistingL2Result setAside = trySetPersistingL2SetAsideBytes(0, 1 << 20);
    EXPECT_EQ(setAside.status, PersistingL2Status::Unsupported);
    EXPECT_EQ(setAside.message, ccMessage);
    EXPECT_EQ(tryResetPersistingL2Cache(0).status, PersistingL2Status::Unsupported);

    Stream stream(0);
    void *buffer = nullptr;
    ASSERT_EQ(cudaMalloc(&buffer, 64), cudaSuccess);
    // The arguments are valid, so the refusal can come only from the capability. It is not
    // recorded, which is why the clear that follows finds nothing to do.
    const PersistingL2Result window = stream.trySetPersistingL2AccessPolicyWindow(buffer, 64, 0.5f, 1, 1);
    EXPECT_EQ(window.status, PersistingL2Status::Unsupported);
    EXPECT_EQ(window.message, ccMessage);
    EXPECT_EQ(stream.tryClearPersistingL2AccessPolicyWindow().status, PersistingL2Status::Applied)
        << "nothing was recorded, so nothing is cleared";
    EXPECT_EQ(cudaFree(buffer), cudaSuccess);
}

}  // namespace
