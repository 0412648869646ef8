// Registration of runtime kernels with the emulated kernel engine, for code built against the
// emulated platform: the typed trampoline of a kernel signature, the thread loop of a kernel known
// at compile time, registration on first launch, and VEXA_EMULATION_REGISTER_KERNEL for
// registration when the library loads.
#pragma once

#include "VexaEmulation/BlockLoop.h"
#include "VexaEmulation/KernelDeviceInterface.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace VexaEmulation {

struct KernelEntry;

/// Same as KernelTrampoline in the engine's contract.
using KernelTrampolineFunction = void (*)(const void *function, void *const *kernelParams);

// Note [Thread loops of known kernels]: a block whose threads never wait runs them one after
// another on one stack. Through the trampoline every CUDA thread costs two indirect calls and the
// unpacking of its parameters. A kernel launched by name (vexaLaunch, or registered when the library
// loads) is a compile-time constant there, so its registration also hands the engine a thread loop
// instantiated for it, where each thread sets its built-ins and calls the kernel directly with the
// stored parameter values (small kernels are inlined). The loop keeps no exception handler of its
// own, so that each kernel adds little to compile: the engine catches around it.
// The loop runs only while nothing else of the block is under way (the engine enters it when every
// started thread has finished), and per thread it stores only what device code reads: threadIdx.x
// and the linear thread number. The engine's own record of the block (next thread, finished
// threads, exited lanes, the runner's thread) stays as it was when the loop began, and whatever
// needs it brings it up to date from the running thread's number: each call from device code into
// the engine (barriers, collectives, __activemask, traps, exits), the exception handler and the
// landing of a hardware fault. That call also clears the flag the loop tests after each kernel
// call; the loop then hands the thread back, as it may have waited and let others start, and the
// engine finishes it and re-enters the loop if the block is quiet again. The flag is a bool, which
// the kernel's stores of other types cannot alias: in a kernel without calls it is read once, and
// so are the built-ins it reads.
// Device code checks the alignment of every typed access (cmake/PlatformEmulated.cmake); in a small
// kernel those checks cost about as much as its arithmetic and keep the compiler from moving loads
// out of the way. The loop therefore checks each pointer argument once, on entry, against the
// alignment of the type it points to and passes it on marked as so aligned: the compiler then drops
// the checks it can prove, while an access of a wider type through it (a float4 read through a
// float *) keeps its own. A pointer that is not so aligned (its kernel faults at its first access
// through it) makes the loop decline the block, which then runs on the engine's general path, where
// every check stays and the fault is reported as it would be anyway. Pointers to void, to incomplete
// or volatile types and pointers inside structs pass unchanged.

/// What a thread loop reads of the block being run; the block executor fills it.
struct ThreadLoopState {
    /// Set while the loop runs; cleared when a thread it runs calls into the engine.
    const bool *attached;
    /// The first thread to run; every thread before it has finished.
    unsigned firstThread;
    unsigned threadCount;
    uint3 blockDimension;
};

/// Runs threads of the block from `state.firstThread` on, as described in Note [Thread loops of
/// known kernels]. Returns the thread that called into the engine, for the engine to finish, or
/// `noThreadToFinish` when every thread ran; an exception leaving a kernel leaves the loop as well,
/// for the engine to end its thread.
/// `threadLoopDeclined` when a pointer argument is not aligned for the type it points to: the loop ran
/// nothing, and the block runs on the engine's general path.
using KernelThreadLoopFunction = unsigned (*)(void *const *kernelParams, const ThreadLoopState &state);
inline constexpr unsigned noThreadToFinish = ~0u;
inline constexpr unsigned threadLoopDeclined = ~0u - 1;

/// Registers a runtime kernel (idempotent); returns its entry handle. `threadLoop` and `blockLoop`
/// may be null; a later registration with a thread loop adds it to the entry, with its block loop.
/// A block loop has the thread loop's form (Note [Block loops] in VexaEmulation/BlockLoop.h): it runs
/// the whole block and returns `noThreadToFinish`, or `blockLoopUnavailable` (the kernel is not
/// resumable) or `threadLoopDeclined` (a misaligned pointer argument) having run nothing.
const KernelEntry *registerRuntimeKernel(const void *function, KernelTrampolineFunction trampoline,
                                         const size_t *parameterSizes, const size_t *parameterAlignments,
                                         size_t parameterCount, const char *name,
                                         KernelThreadLoopFunction threadLoop = nullptr,
                                         KernelThreadLoopFunction blockLoop = nullptr);
/// Validates and submits a launch of a registered kernel; records the launch error as the calling
/// thread's last error (cudaGetLastError), as the execution-configuration syntax does.
void launchRegisteredKernel(const KernelEntry *entry, dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream,
                            void **kernelParams);

namespace KernelRegistrationDetail {
template <typename T>
using Stored = std::remove_cv_t<std::remove_reference_t<T>>;

template <typename... P>
constexpr size_t parameterCountOf(void (*)(P...)) {
    return sizeof...(P);
}

template <typename... P, size_t... I>
inline void invoke(void (*kernel)(P...), void *const *params, std::index_sequence<I...>) {
    kernel(*static_cast<Stored<P> *>(params[I])...);
}

template <typename... P>
void trampoline(const void *function, void *const *kernelParams) {
    auto kernel = reinterpret_cast<void (*)(P...)>(const_cast<void *>(function));
    invoke(kernel, kernelParams, std::index_sequence_for<P...>{});
}

// A kernel's parameter values side by side (lighter to compile than a tuple).
template <size_t I, typename T>
struct ParameterValue {
    T value;
};
template <typename Indices, typename... T>
struct ParameterValues;
template <size_t... I, typename... T>
struct ParameterValues<std::index_sequence<I...>, T...> : ParameterValue<I, T>... {};

template <typename T, typename = void>
struct IsComplete : std::false_type {};
template <typename T>
struct IsComplete<T, std::void_t<decltype(sizeof(T))>> : std::true_type {};

/// The alignment a parameter of type T, a pointer, must have for the type it points to; 1 when there
/// is nothing to check or assume.
template <typename T>
constexpr size_t pointeeAlignment() {
    if constexpr (std::is_pointer_v<T>) {
        using Pointee = std::remove_pointer_t<T>;
        if constexpr (std::is_object_v<Pointee> && !std::is_volatile_v<Pointee> && IsComplete<Pointee>::value)
            return alignof(Pointee);
    }
    return 1;
}

template <typename T>
inline bool misalignedForPointee(const T &value) {
    if constexpr (pointeeAlignment<T>() > 1)
        return (reinterpret_cast<uintptr_t>(value) & (pointeeAlignment<T>() - 1)) != 0;
    else
        return false;
}

/// A pointer argument checked to be aligned for its pointee, marked as such; anything else unchanged.
/// The mark is a branch the compiler may take as never taken, not __builtin_assume_aligned: the
/// alignment check instruments that builtin with a check of its own, and the check it adds is not
/// one the compiler relates to the kernel's checks (Note [Alignment checks of element addresses]).
template <typename T>
[[gnu::always_inline]] inline T withCheckedAlignment(const T &value) {
    if (misalignedForPointee(value)) __builtin_unreachable();
    return value;
}

// Note [Threads of a thread loop are independent]
// A kernel's threads share no order between two synchronisations: a thread may read what another
// writes only after a barrier, a fence or through atomics, and a kernel without barriers has none of
// the first. So the loop over a row of threads carries no dependence through memory between its
// iterations, and it says so (clang's loop hint: every access of the body, the kernel's inlined code
// included, belongs to the loop's parallel access group). Without it the vectoriser must prove the
// kernel's pointers apart, and it cannot where an index is not an affine function of the thread,
// such as the row of a broadcast operand, in[(i >> 10) & 4095]. Within a thread nothing moves:
// each iteration's own accesses keep their order, as does its arithmetic. The hint also asks for
// vectorisation, which the kernel compiler takes back, leaving the choice to the cost model (Note
// [Splitting thread loops at the bounds test] in ThreadLoopSplitPass.cpp). Compilers other than clang
// (the sanitizer builds) ignore it.
#if defined(__clang__)
#define VEXA_THREADS_OF_A_ROW_ARE_INDEPENDENT _Pragma("clang loop vectorize(assume_safety)")
#else
#define VEXA_THREADS_OF_A_ROW_ARE_INDEPENDENT
#endif

template <auto kernel, typename... P, size_t... I>
unsigned threadLoop(void (*)(P...), void *const *kernelParams, const ThreadLoopState &state,
                    std::index_sequence<I...>) {
    // The values stay unchanged for the whole launch: read once into locals here (read for every
    // call, each through two loads behind the kernel's stores, they cost more than the kernel), as
    // is the state, which the kernel's stores could alias too.
    const ParameterValues<std::index_sequence<I...>, Stored<P>...> values{{*static_cast<const Stored<P> *>(kernelParams[I])}...};
    if ((misalignedForPointee(static_cast<const ParameterValue<I, Stored<P>> &>(values).value) || ...)) [[unlikely]]
        return threadLoopDeclined;
    const bool *const attached = state.attached;
    // The engine enters the loop attached. Told so, the compiler drops the test after each call of a
    // kernel that makes no calls into the engine (the flag cannot change then), and the loop over a
    // row becomes one it can vectorise.
    if (!*attached) __builtin_unreachable();
    const unsigned threadCount = state.threadCount;
    const uint3 dimension = state.blockDimension;
    unsigned thread = state.firstThread;
    // The threads run row by row: within a row only threadIdx.x changes.
    uint3 index{thread, 0, 0};
    if (dimension.y != 1 || dimension.z != 1) [[unlikely]]
        index = uint3{thread % dimension.x, thread / dimension.x % dimension.y, thread / dimension.x / dimension.y};
    ::threadIdx.y = index.y;
    ::threadIdx.z = index.z;
    for (;;) {
        // One induction per row, threadIdx.x: the kernel's index blockIdx.x * blockDim.x + threadIdx.x
        // is then one too, which the compiler's split at a bounds test needs (Note [Splitting thread
        // loops at the bounds test] in the kernel compiler's ThreadLoopSplitPass.cpp).
        const unsigned rowStart = thread - index.x;
        const unsigned rowEnd = dimension.x < threadCount - rowStart ? dimension.x : threadCount - rowStart;
        VEXA_THREADS_OF_A_ROW_ARE_INDEPENDENT
        for (unsigned x = index.x; x < rowEnd; ++x) {
            ::threadIdx.x = x;
            Device::currentThreadState.linearThread = rowStart + x;
            // Each call gets its own copies of the values, which the kernel may modify. A thread that
            // leaves by an exception leaves the loop too (the engine catches it: no handler here).
            kernel(withCheckedAlignment(static_cast<const ParameterValue<I, Stored<P>> &>(values).value)...);
            if (!*attached) [[unlikely]]
                return rowStart + x;
        }
        thread = rowStart + rowEnd;
        if (thread == threadCount) return noThreadToFinish;
        index.x = 0;
        if (++index.y == dimension.y) {
            index.y = 0;
            ::threadIdx.z = ++index.z;
        }
        ::threadIdx.y = index.y;
    }
}

#if __cplusplus >= 202002L
/// What the empty lambda type `KernelOf` returns, evaluated at compile time (see kernelRegistrationOf).
template <typename KernelOf>
    requires(sizeof(KernelOf) == 1)
constexpr auto constantOf() {
    return std::bit_cast<KernelOf>(static_cast<unsigned char>(0))();
}
#endif

template <auto kernel>
unsigned threadLoopOf(void *const *kernelParams, const ThreadLoopState &state) {
    return threadLoop<kernel>(kernel, kernelParams, state, std::make_index_sequence<parameterCountOf(kernel)>{});
}

/// The most resume words a uniform phase can run from as a compile-time constant.
inline constexpr unsigned blockLoopMostKnownWords = 8;

/// Calls `phase` with `word` (less than blockLoopMostKnownWords) as a compile-time constant.
template <typename Phase>
[[gnu::always_inline]] inline auto withKnownWord(unsigned word, Phase phase) {
    switch (word) {
    case 0: return phase(std::integral_constant<unsigned, 0>{});
    case 1: return phase(std::integral_constant<unsigned, 1>{});
    case 2: return phase(std::integral_constant<unsigned, 2>{});
    case 3: return phase(std::integral_constant<unsigned, 3>{});
    case 4: return phase(std::integral_constant<unsigned, 4>{});
    case 5: return phase(std::integral_constant<unsigned, 5>{});
    case 6: return phase(std::integral_constant<unsigned, 6>{});
    default: return phase(std::integral_constant<unsigned, 7>{});
    }
}

// Note [Uniform phases]: mostly every thread of a block runs from the same stop to the same plain
// __syncthreads or warp collective. Such a phase runs every thread from that one word, for a kernel
// with a small body as a loop of its own with the word a constant (the body shrinks to the code
// between the two stops), and when every thread stopped where the first did, the stop is released
// on the spot: nothing was recorded and no one else waits, so a barrier releases everyone, and a
// warp collective every warp whose lanes all called it alike (vexaBlockLoopReleaseWarps); the next
// phase is uniform again, from that stop. A thread that stops elsewhere ends the shortcut: the
// threads after it still go on from the phase's word, the phase ends as an ordinary one, and the
// engine takes up the unrecorded stops it meets (Note [Block loops]). After an ordinary phase the
// block is uniform again when the engine released every thread at one stop.

/// Calls `body(thread)` for the threads of a block from `first` (0 or 1) on, in increasing linear
/// order, with threadIdx and the engine's current thread set for each. The loops nest so that the
/// innermost changes only threadIdx.x: counting a three-part index up, or dividing it out, for every
/// thread costs more than a small phase does.
template <typename Body>
[[gnu::always_inline]] inline void forEachBlockThread(uint3 dimension, unsigned first, Body body) {
    unsigned rowStart = 0, x = first;
    for (unsigned z = 0; z < dimension.z; ++z) {
        ::threadIdx.z = z;
        for (unsigned y = 0; y < dimension.y; ++y) {
            ::threadIdx.y = y;
            for (; x < dimension.x; ++x) {
                ::threadIdx.x = x;
                Device::currentThreadState.linearThread = rowStart + x;
                body(rowStart + x);
            }
            rowStart += dimension.x;
            x = 0;
        }
    }
}

// The skeleton's own memory (the phase's copy of what it needs, the resume words) is the engine's,
// aligned by construction: the alignment check device code is compiled with would test it again
// around every thread's turn, and keep the body's call out of line. The kernel's body keeps its
// checks. Uniform phases keep them too: their loops already hold the body, and without the checks
// the ragged pack's came out slightly slower.
#define VEXA_SKELETON_UNCHECKED __attribute__((no_sanitize("alignment")))

/// What a block loop's phases need; each phase works on a copy of its own, which lives in registers
/// while the threads run (device code may write anywhere, so state behind a pointer would be read
/// again for every thread).
template <typename Run>
struct LoopPhase {
    Run run;
    BlockLoopContext *context;
    unsigned *resume;
    unsigned threadCount;
    uint3 dimension;
};

/// The stops a body returns without calling the engine (Note [Block loops]).
inline constexpr unsigned blockLoopUnrecordedStops = blockLoopAtPlainBarrier | blockLoopAtWarpCollective;
inline constexpr unsigned blockLoopStopBits = blockLoopWaiting | blockLoopUnrecordedStops;

/// Runs a phase: every runnable thread from its resume word, or, while `uniform`, every thread from
/// `uniformWord` (Note [Uniform phases]). Returns whether every thread ran and stopped where thread 0
/// did. A phase that began from different words may end so too (threads that took apart copies of
/// the same code meet again), and then no one waits and nothing is left to take up but that stop.
template <typename Run>
[[gnu::noinline]] VEXA_SKELETON_UNCHECKED bool runPhase(const LoopPhase<Run> &shared, bool uniform, unsigned uniformWord) {
    const LoopPhase<Run> phase = shared;
    unsigned firstStop = 0;
    bool alike = true;
    forEachBlockThread(phase.dimension, 0, [&](unsigned thread) VEXA_SKELETON_UNCHECKED {
        const unsigned word = uniform ? uniformWord : phase.resume[thread];
        if (word & blockLoopWaiting) {
            alike = false;
            return;
        }
        const unsigned next = phase.run(phase.context, thread, word);
        phase.resume[thread] = next;
        if (thread == 0) firstStop = next;
        if (next != firstStop) [[unlikely]] {
            alike = false;
            if (uniform) {
                // The threads not yet run go on from the phase's word, whatever an earlier uniform
                // phase left in their resume words.
                uniform = false;
                std::fill(phase.resume + thread + 1, phase.resume + phase.threadCount, uniformWord);
            }
        }
    });
    return alike;
}

/// A uniform phase from the known word `word`: every thread runs from it (a thread that stops
/// elsewhere changes nothing for the threads after it, which an ordinary phase would run from the
/// same word). Returns whether every thread stopped where thread 0 did. The loop has no early exit,
/// so the optimiser may treat it as a plain loop over the threads.
template <typename Run, unsigned word>
[[gnu::noinline]] bool runUniformPhase(const LoopPhase<Run> &shared, std::integral_constant<unsigned, word>) {
    const LoopPhase<Run> phase = shared;
    ::threadIdx.x = 0;
    ::threadIdx.y = 0;
    ::threadIdx.z = 0;
    Device::currentThreadState.linearThread = 0;
    const unsigned firstStop = phase.run(phase.context, 0, word);
    phase.resume[0] = firstStop;
    bool alike = true;
    forEachBlockThread(phase.dimension, 1, [&](unsigned thread) {
        const unsigned next = phase.run(phase.context, thread, word);
        phase.resume[thread] = next;
        alike &= next == firstStop;
    });
    return alike;
}

/// The phases of a block loop (Note [Block loops]): `run(context, thread, word)` runs `thread` from
/// resume word `word` to its next stop and returns its next word; each phase runs every runnable
/// thread in increasing linear order with its built-ins set, until the engine says the block finished.
/// `knownWords`: the first resume words a uniform phase may run from as constants.
template <typename Run>
[[gnu::always_inline]] inline unsigned runBlockLoop(const ThreadLoopState &state, unsigned frameBytes,
                                                    unsigned knownWords, Run run) {
    BlockLoopContext *const context = vexaBeginBlockLoop(frameBytes);
    const uint3 dimension = state.blockDimension;
    const LoopPhase<Run> phase{run, context, context->resume, state.threadCount, dimension};
    unsigned *const resume = phase.resume;
    const unsigned threadCount = phase.threadCount;
    bool uniform = true;
    unsigned uniformWord = 0;
    for (;;) {
        if (uniform && uniformWord < std::min(knownWords, blockLoopMostKnownWords)) {
            uniform = withKnownWord(uniformWord, [&](auto word) { return runUniformPhase(phase, word); });
        } else {
            uniform = runPhase(phase, uniform, uniformWord);
        }
        if (uniform) {
            // Every thread stopped at the same place: released on the spot when nothing was recorded,
            // and the block is over when that place is the end (no thread stopped anywhere in the
            // phase, so nothing waits and nothing is left to record).
            const unsigned stop = resume[0];
            if (stop == blockLoopFinished) return noThreadToFinish;
            if ((stop & blockLoopWaiting) && stop != blockLoopFinished &&
                ((stop & blockLoopAtPlainBarrier) ||
                 ((stop & blockLoopAtWarpCollective) && vexaBlockLoopReleaseWarps(context)))) {
                uniformWord = stop & ~blockLoopStopBits;
                continue;
            }
        }
        if (!vexaScheduleBlockLoop(context)) return noThreadToFinish;
        uniformWord = resume[0];
        uniform = !(uniformWord & blockLoopWaiting) &&
                  std::all_of(resume + 1, resume + threadCount, [&](unsigned word) { return word == uniformWord; });
    }
}

#if defined(VEXA_EMULATION_BLOCK_LOOPS)
// The block loop of a kernel known at compile time: the compiler's block-loop pass replaces
// vexaBlockLoopFrameBytes by the size of the kernel's per-thread frame and vexaBlockLoopRun by its
// resumable body, or the frame size by blockLoopUnavailableFrame when it cannot make the kernel
// resumable (the engine then keeps to the thread loop and fibers for it). Parameters are read and
// checked as in the thread loop.
template <auto kernel, typename... P, size_t... I>
unsigned blockLoop(void (*)(P...), void *const *kernelParams, const ThreadLoopState &state,
                   std::index_sequence<I...>) {
    const unsigned frameBytes = vexaBlockLoopFrameBytes(reinterpret_cast<const void *>(kernel));
    if (frameBytes == blockLoopUnavailableFrame) return blockLoopUnavailable;
    const ParameterValues<std::index_sequence<I...>, Stored<P>...> values{{*static_cast<const Stored<P> *>(kernelParams[I])}...};
    if ((misalignedForPointee(static_cast<const ParameterValue<I, Stored<P>> &>(values).value) || ...)) [[unlikely]]
        return threadLoopDeclined;
    blockLoopKeepsRunMarker<Stored<P>...>();
    const unsigned knownWords = vexaBlockLoopKnownWords(reinterpret_cast<const void *>(kernel));
    return runBlockLoop(state, frameBytes, knownWords, [values](BlockLoopContext *context, unsigned thread, unsigned word) {
        return vexaBlockLoopRun<Stored<P>...>(
            context, thread, word, kernel,
            withCheckedAlignment(static_cast<const ParameterValue<I, Stored<P>> &>(values).value)...);
    });
}

template <auto kernel>
unsigned blockLoopOf(void *const *kernelParams, const ThreadLoopState &state) {
    return blockLoop<kernel>(kernel, kernelParams, state, std::make_index_sequence<parameterCountOf(kernel)>{});
}

/// The block loop of `kernel` for its registration.
template <auto kernel>
inline constexpr KernelThreadLoopFunction blockLoopFor = &blockLoopOf<kernel>;
#else
template <auto kernel>
inline constexpr KernelThreadLoopFunction blockLoopFor = nullptr;
#endif
}  // namespace KernelRegistrationDetail

/// The engine entry of `kernel`, registering it on first use (cheap after the first call).
template <typename... P>
inline const KernelEntry *kernelRegistration(void (*kernel)(P...), const char *name = nullptr,
                                             KernelThreadLoopFunction threadLoop = nullptr,
                                             KernelThreadLoopFunction blockLoop = nullptr) {
    static constexpr size_t sizes[sizeof...(P) + 1] = {sizeof(KernelRegistrationDetail::Stored<P>)..., 0};
    static constexpr size_t alignments[sizeof...(P) + 1] = {alignof(KernelRegistrationDetail::Stored<P>)..., 0};
    return registerRuntimeKernel(reinterpret_cast<const void *>(kernel), &KernelRegistrationDetail::trampoline<P...>,
                                 sizes, alignments, sizeof...(P), name, threadLoop, blockLoop);
}

/// The engine entry of the kernel `kernelOf()` names. When that is a constant expression (a kernel
/// named at compile time), the registration includes the kernel's thread loop (Note [Thread loops
/// of known kernels]) and, in builds that compile kernels as block loops, its block loop (Note [Block
/// loops]); a kernel reached through a pointer variable is registered by its address.
/// (Generated modules may be compiled as C++17, without the test for a constant: they launch nothing
/// by name.)
template <typename KernelOf>
inline const KernelEntry *kernelRegistrationOf(KernelOf kernelOf, const char *name) {
#if __cplusplus >= 202002L
    // `kernelOf` is a lambda (capturing by reference, so that it may name a pointer variable): when it
    // captures nothing it is an empty object, and one made from its single byte in a constant
    // expression names the kernel at compile time. (Calling the parameter itself in a constant
    // expression is accepted by some compilers only.)
    if constexpr (requires { typename std::integral_constant<decltype(kernelOf()), KernelRegistrationDetail::constantOf<KernelOf>()>; })
        return kernelRegistration(kernelOf(), name,
                                  &KernelRegistrationDetail::threadLoopOf<KernelRegistrationDetail::constantOf<KernelOf>()>,
                                  KernelRegistrationDetail::blockLoopFor<KernelRegistrationDetail::constantOf<KernelOf>()>);
    else
#endif
        return kernelRegistration(kernelOf(), name);
}

}  // namespace VexaEmulation

#define VEXA_EMULATION_CONCAT_INNER(a, b) a##b
#define VEXA_EMULATION_CONCAT(a, b) VEXA_EMULATION_CONCAT_INNER(a, b)
/// Registers `kernel` (a function name or template-id) when the library loads, as a fatbin would:
/// cudaFuncGetAttributes, cudaFuncSetAttribute, occupancy queries and cudaLaunchKernel then know it
/// before its first launch. Use at namespace scope in the emulated build.
#define VEXA_EMULATION_REGISTER_KERNEL(...)                                                                  \
    [[maybe_unused]] static const ::VexaEmulation::KernelEntry *const VEXA_EMULATION_CONCAT(                 \
        vexaEmulationKernelRegistration, __COUNTER__) =                                                     \
        ::VexaEmulation::kernelRegistrationOf([] { return &__VA_ARGS__; }, #__VA_ARGS__)
