// Atomics under contention: every thread of many blocks (running on several workers) hits the same
// few words; the totals must be exact.
#include "KernelTestSupport.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_bf16.h>
#include <cuda_fp16.h>

namespace {

struct Counters {
    int addInt;
    unsigned addUnsigned;
    unsigned long long addWide;
    float addFloat;
    double addDouble;
    int maxInt;
    unsigned minUnsigned;
    long long maxWide;
    unsigned orBits;
    unsigned andBits;
    unsigned xorBits;
    unsigned wrap;
    unsigned casCount;
    int exchanges;
    __half addHalf;
    __nv_bfloat16 addBfloat;
};

__global__ void contendedAtomicsKernel(Counters *c) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    atomicAdd(&c->addInt, 1);
    atomicSub(&c->addUnsigned, 2u);
    atomicAdd(&c->addWide, 1ull << 33);
    atomicAdd(&c->addFloat, 0.5f);
    atomicAdd(&c->addDouble, 0.25);
    atomicMax(&c->maxInt, int(i));
    atomicMin(&c->minUnsigned, 1000000u - i);
    atomicMax(&c->maxWide, -static_cast<long long>(i));
    atomicOr(&c->orBits, 1u << (i % 32));
    atomicAnd(&c->andBits, ~(1u << (i % 16)));
    atomicXor(&c->xorBits, 1u << (i % 8));
    atomicInc(&c->wrap, 99u);
    unsigned seen = atomicAdd(&c->casCount, 0u);  // other blocks change it meanwhile: read it atomically
    for (;;) {  // a hand-written CAS loop, as kernels use for their own atomic operations
        const unsigned previous = atomicCAS(&c->casCount, seen, seen + 3u);
        if (previous == seen) break;
        seen = previous;
    }
    atomicExch(&c->exchanges, 1);
    atomicAdd(&c->addHalf, __float2half(1.0f));
    atomicAdd(&c->addBfloat, __float2bfloat16(1.0f));
}

TEST(KernelAtomicTest, ContendedUpdatesAreExact) {
    const unsigned blocks = 64, threads = 256, total = blocks * threads;  // 16384
    Counters initial{};
    initial.addUnsigned = 3u * total;
    initial.maxInt = -5;
    initial.minUnsigned = ~0u;
    initial.maxWide = -(1ll << 40);
    initial.andBits = ~0u;
    KernelTest::GuardedBuffer<Counters> buffer(1, initial);
    vexaLaunch(contendedAtomicsKernel, dim3(blocks), dim3(threads), 0, nullptr, buffer.data());
    KernelTest::synchronize();
    const Counters c = buffer.download()[0];
    EXPECT_EQ(c.addInt, int(total));
    EXPECT_EQ(c.addUnsigned, total);
    EXPECT_EQ(c.addWide, (unsigned long long)total << 33);
    EXPECT_EQ(c.addFloat, 0.5f * total);  // every partial sum is exact in fp32
    EXPECT_EQ(c.addDouble, 0.25 * total);
    EXPECT_EQ(c.maxInt, int(total - 1));
    EXPECT_EQ(c.minUnsigned, 1000000u - (total - 1));
    EXPECT_EQ(c.maxWide, 0);
    EXPECT_EQ(c.orBits, ~0u);
    EXPECT_EQ(c.andBits, 0xffff0000u);
    EXPECT_EQ(c.xorBits, 0u);  // each bit flipped total / 8 (even) times
    EXPECT_EQ(c.wrap, total % 100);
    EXPECT_EQ(c.casCount, 3u * total);
    EXPECT_EQ(c.exchanges, 1);
    // fp16 counts exactly up to 2048 and then by twos; bf16 up to 256: the totals saturate there.
    EXPECT_EQ(__half2float(c.addHalf), 2048.0f);
    EXPECT_EQ(__bfloat162float(c.addBfloat), 256.0f);
    EXPECT_TRUE(buffer.guardsIntact());
}

}  // namespace
