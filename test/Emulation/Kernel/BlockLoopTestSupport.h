// Block loops written out by hand: what the compiler's block-loop pass makes of a kernel (a body
// entered by a switch on the resume word, each engine call recorded with vexaBlockLoopArrive and
// left by returning its site with the waiting bit, its result read back on resume, values kept in the
// thread's frame), so that the engine's side can be tested against the fiber path with any compiler.
#pragma once

#include "Kernel/KernelLaunchEngine.h"

#include <VexaEmulation/BlockLoop.h>
#include <VexaPlatform/KernelLaunch.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace BlockLoopTest {

using VexaEmulation::BlockLoopCall;
using VexaEmulation::BlockLoopContext;
using VexaEmulation::blockLoopFinished;

template <typename Frame>
Frame &frameOf(BlockLoopContext *context, unsigned thread) {
    return *reinterpret_cast<Frame *>(context->frames + size_t(thread) * context->frameBytes);
}

/// Records that `thread` stops at engine-call site `site` and returns its resume word.
inline unsigned stopAt(BlockLoopContext *context, unsigned thread, unsigned site, BlockLoopCall kind,
                       unsigned long long a0 = 0, unsigned long long a1 = 0, unsigned long long a2 = 0,
                       unsigned long long a3 = 0, unsigned long long a4 = 0) {
    vexaBlockLoopArrive(context, thread, static_cast<unsigned>(kind), a0, a1, a2, a3, a4);
    return site | VexaEmulation::blockLoopWaiting;
}

/// Stops `thread` at a warp shuffle of the float `value` (site `site`).
inline unsigned stopAtShuffle(BlockLoopContext *context, unsigned thread, unsigned site,
                              VexaEmulation::Device::WarpOperation operation, unsigned mask, float value, int operand) {
    unsigned long long bits = 0;
    std::memcpy(&bits, &value, sizeof(value));
    return stopAt(context, thread, site, BlockLoopCall::Warp, static_cast<unsigned long long>(operation), mask, bits,
                  static_cast<unsigned long long>(static_cast<long long>(operand)), 32);
}

/// The float a resumed shuffle returned.
inline float shuffledFloat(BlockLoopContext *context, unsigned thread) {
    float value;
    std::memcpy(&value, &context->results[thread], sizeof(value));
    return value;
}

/// The block loop running `body(context, thread, word, parameters...)` with a frame of `Frame`; like
/// the compiled ones, it declines a pointer argument misaligned for its type.
template <typename Frame, auto body, typename... P, size_t... I>
unsigned blockLoopWith(void *const *parameters, const VexaEmulation::ThreadLoopState &state, std::index_sequence<I...>) {
    const std::tuple<P...> values{*static_cast<const P *>(parameters[I])...};
    if ((VexaEmulation::KernelRegistrationDetail::misalignedForPointee(std::get<I>(values)) || ...))
        return VexaEmulation::threadLoopDeclined;
    return VexaEmulation::KernelRegistrationDetail::runBlockLoop(
        state, (sizeof(Frame) + 63) / 64 * 64, VexaEmulation::KernelRegistrationDetail::blockLoopMostKnownWords,
        [&](BlockLoopContext *context, unsigned thread, unsigned word) {
            return body(context, thread, word, std::get<I>(values)...);
        });
}
template <typename Frame, auto body, typename... P>
unsigned blockLoop(void *const *parameters, const VexaEmulation::ThreadLoopState &state) {
    return blockLoopWith<Frame, body, P...>(parameters, state, std::index_sequence_for<P...>{});
}

/// Makes `kernel`, registered by its address (so that nothing else gives it a thread or block loop),
/// run as `loop`, or on fibers when `loop` is null.
template <typename... P>
void runAs(void (*kernel)(P...), VexaEmulation::KernelThreadLoopFunction loop) {
    VexaEmulation::kernelEntryOf(kernel).blockLoop.store(loop);
}

/// Launches `kernel` (registered by its address) on the legacy stream.
template <typename... P, typename... A>
void launch(void (*kernel)(P...), dim3 grid, dim3 block, A... arguments) {
    VexaPlatform::launchKernel(&VexaEmulation::kernelEntryOf(kernel), kernel, grid, block, 0, nullptr, arguments...);
}

template <typename T>
std::vector<uint32_t> bitsOf(const std::vector<T> &values) {
    static_assert(sizeof(T) == sizeof(uint32_t));
    std::vector<uint32_t> bits(values.size());
    std::memcpy(bits.data(), values.data(), values.size() * sizeof(T));
    return bits;
}

}  // namespace BlockLoopTest
