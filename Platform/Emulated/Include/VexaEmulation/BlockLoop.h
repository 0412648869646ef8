// The protocol between a kernel compiled as a block loop and the kernel engine: a kernel whose threads
// call into the engine (barriers, warp collectives, group barriers, yields) runs its whole block on
// one stack, as "phases" in which every runnable thread runs from where it stopped to its next engine
// call (or its end). The compiler's block-loop pass makes the kernel body resumable and matches the
// names declared here; the engine (Kernel/KernelBlockLoop.cpp) decides between phases who may go on.
#pragma once

namespace VexaEmulation {

// Note [Block loops]: a resumable kernel body runs one CUDA thread from its resume word to the next
// engine call, records the call with vexaBlockLoopArrive and returns "stopped at call site k, waiting".
// The skeleton (blockLoop in KernelRegistration.h) runs every runnable thread of the block in
// increasing linear order, then vexaScheduleBlockLoop releases what can go on (a barrier every thread
// reached, a complete warp collective, a full group, a yield) with each released thread's result, and
// the next phase resumes those threads. The semantics are the fiber engine's: exited threads count as
// arrived at a block barrier, a block that can never finish faults the launch with the same message,
// and faults from device code name the running thread as on the thread loop. Values a thread keeps
// across a call live in its frame, which the engine owns (arrays kept between blocks).

/// A warp collective a thread stopped at, as its body records it (the arguments of the call).
struct BlockLoopWarpRecord {
    unsigned long long value;
    int operand;
    unsigned mask;
    int operation;  // a Device::WarpOperation
    int width;
};

/// A block being run as a block loop: per-thread arrays of threadCount entries, owned by the executor
/// (kept between blocks, grown as needed), valid until the block ends.
struct BlockLoopContext {
    unsigned *resume;             // per thread: the resume word (below)
    unsigned char *frames;        // per thread frameBytes of private storage, 64-byte aligned base
    unsigned long long *results;  // per thread: the result of the engine call it resumes from
    int *predicates;              // per thread: the predicate result of a warp collective
    unsigned threadCount;
    unsigned frameBytes;          // a multiple of 64
    BlockLoopWarpRecord *warpRecords;  // per thread: the warp collective it stopped at, if it did
};

// Resume word: 0 = not started; k (1..) = stopped at engine-call site k of the kernel;
// | blockLoopWaiting = not runnable until the scheduler clears the bit; blockLoopFinished (~0u) = done.
// Two stops need no call into the engine: a body returns k | blockLoopWaiting | blockLoopAtPlainBarrier
// for a plain __syncthreads, and k | blockLoopWaiting | blockLoopAtWarpCollective for a warp
// collective whose arguments it wrote to its warpRecords entry. The scheduler takes such a stop as
// the arrival when it meets the word, in thread order, and clears the bit.
inline constexpr unsigned blockLoopWaiting = 0x80000000u;
inline constexpr unsigned blockLoopAtPlainBarrier = 0x40000000u;
inline constexpr unsigned blockLoopAtWarpCollective = 0x20000000u;
inline constexpr unsigned blockLoopFinished = ~0u;
/// What vexaBlockLoopFrameBytes returns for a kernel the pass did not make resumable.
inline constexpr unsigned blockLoopUnavailableFrame = ~0u;
/// Returned by a block loop that cannot run the kernel (the engine then forgets the entry's block loop).
inline constexpr unsigned blockLoopUnavailable = ~0u - 2;

/// Kinds of engine calls a stopped thread records (vexaBlockLoopArrive's `kind`).
enum class BlockLoopCall : unsigned { Barrier = 1, Group = 2, Warp = 3, Yield = 4 };

}  // namespace VexaEmulation

extern "C" {
/// Replaced by the pass: a constant, the per-thread frame bytes of `kernel`'s resumable body, or
/// blockLoopUnavailableFrame. Never defined.
unsigned vexaBlockLoopFrameBytes(const void *kernel);
/// Replaced by the pass: a constant, how many of the first resume words (0, 1, ...) of `kernel` the
/// skeleton may run a uniform phase from as a constant (each is a copy of the body's code from there
/// on, so large bodies get none). Never defined.
unsigned vexaBlockLoopKnownWords(const void *kernel);
/// Engine: sets up the running block (the executor knows it) for a block loop; all resume words 0.
VexaEmulation::BlockLoopContext *vexaBeginBlockLoop(unsigned frameBytes);
/// Engine: records that `thread` stopped at an engine call (arguments as the call had them):
///   Barrier: a0 = mode (0 plain, 1 count, 2 and, 3 or), a1 = predicate
///   Group:   a0 = key, a1 = count
///   Warp:    a0 = WarpOperation, a1 = mask, a2 = value, a3 = operand (int, sign-extended), a4 = width
///   Yield:   nothing
void vexaBlockLoopArrive(VexaEmulation::BlockLoopContext *context, unsigned thread, unsigned kind,
                         unsigned long long a0, unsigned long long a1, unsigned long long a2,
                         unsigned long long a3, unsigned long long a4);
/// Engine, after a phase in which every thread stopped at the same warp collective without recording
/// it with the engine: when each warp's lanes all called it alike (every lane, the same operation and
/// width), fills every thread's result and predicate and returns true, the whole block released;
/// otherwise changes nothing and returns false (vexaScheduleBlockLoop then takes the phase as usual).
bool vexaBlockLoopReleaseWarps(VexaEmulation::BlockLoopContext *context);
/// Engine, after each phase: releases what can go on (clears blockLoopWaiting, fills results and
/// predicates); true when some thread may run again, false when every thread finished. A block that
/// can never finish faults the launch exactly as the fiber path does (same message); faults leave by
/// the same exception as a fault from device code.
bool vexaScheduleBlockLoop(VexaEmulation::BlockLoopContext *context);
}

/// Replaced by the pass with the kernel's resumable body for `thread`, entered with resume word
/// `word`; returns the thread's next resume word. A template, so that the arguments are lowered
/// exactly as for a call of the kernel (the pass matches the mangled prefix "_Z16vexaBlockLoopRun").
/// It is defined, though never run, because a template only declared cannot be used with a kernel
/// whose parameter types are local to its file; it is kept out of line and seems to use every
/// argument and to return what it cannot know, and the skeleton lets its address escape
/// (blockLoopKeepsRunMarker), so that nothing rewrites the call before the pass replaces it.
template <typename T>
[[gnu::always_inline]] inline void vexaBlockLoopUse(T &value) {
    asm volatile("" ::"m"(value));
}
template <typename... A>
[[gnu::noinline]] unsigned vexaBlockLoopRun(VexaEmulation::BlockLoopContext *context, unsigned thread, unsigned word,
                                            void (*kernel)(A...), A... arguments) {
    asm volatile("" : "+r"(word) : "r"(context), "r"(thread), "r"(kernel));
    (vexaBlockLoopUse(arguments), ...);
    return word;
}
/// See vexaBlockLoopRun.
template <typename... A>
[[gnu::always_inline]] inline void blockLoopKeepsRunMarker() {
    asm volatile("" ::"r"(&vexaBlockLoopRun<A...>));
}
