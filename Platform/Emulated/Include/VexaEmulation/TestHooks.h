// Test hooks of the emulated platform: how often each emulated entry point was called, and one-shot
// failures injected by entry-point name. Tests use them to show that a path makes no CUDA call, or to
// drive a failure path (a failing cudnnCreate, an allocation that runs out) that a healthy emulated
// GPU would never take.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct CUstream_st;
struct CUevent_st;

namespace VexaEmulation {

/// Calls of the emulated entry point `entryPoint` (its C name, e.g. "cudaMalloc", "cublasCreate_v2",
/// "cuLaunchKernelEx"; the driver's entry points and the device-side graph calls count too)
/// since the last resetCallCounts(); 0 for a name never called. Calls that were refused or that
/// returned an injected failure count too.
uint64_t callCount(const char *entryPoint);

/// Sets every call counter to 0.
void resetCallCounts();
/// Every entry point called since the last resetCallCounts(), by name, with its count (what a profile
/// of a piece of work reads: which calls it made, how many of each).
std::vector<std::pair<std::string, uint64_t>> callCounts();

/// Makes the next call of `entryPoint`, on any thread, return `status` at once without doing
/// anything (converted to the entry point's own status type: cudaError_t, cublasStatus_t,
/// cudnnStatus_t, CUresult, ...). One-shot: the call after it behaves normally again. Injecting twice before
/// the call keeps the later status. A CUDA runtime status is also recorded as the calling thread's
/// last error, as a real failure would be.
void injectFailure(const char *entryPoint, int status);

/// Drops every failure injected and not yet consumed.
void clearInjectedFailures();

/// Whether a failure injected for `entryPoint` is still waiting for its call.
bool failureArmed(const char *entryPoint);

/// Finished kernel launches since the last resetKernelPathCounts(), by the path their threads took:
/// every thread on its kernel's thread loop, some on the engine's fibers (a thread waited at a
/// barrier or in a collective, or the kernel has no thread loop), or every block as its kernel's
/// block loop (a kernel whose threads wait, compiled to run its block on one stack).
struct KernelPathCounts {
    uint64_t threadLoop = 0;
    uint64_t fibers = 0;
    uint64_t blockLoop = 0;
};
KernelPathCounts kernelPathCounts();
/// Sets every path count to 0.
void resetKernelPathCounts();

/// How the emulated streams' work moved between threads since the last resetStreamRunCounts():
/// streams handed to a runner thread (each a wake-up or a new thread), streams whose next operation
/// became ready when another stream's operation finished and that the thread that finished it took
/// over (no hand-off; one it hands on later counts as handed to a runner too), and streams set aside until another stream's work reaches their next operation's
/// wait. `runners` is the number of runner threads started since the process began.
/// `ranBySubmitter` counts brief operations their submitting thread ran itself, in the stream call.
struct StreamRunCounts {
    uint64_t dispatched = 0;
    uint64_t inherited = 0;
    uint64_t parked = 0;
    uint64_t runners = 0;
    uint64_t ranBySubmitter = 0;
};
StreamRunCounts streamRunCounts();
/// Sets every count but `runners` to 0.
void resetStreamRunCounts();
/// Makes submitting threads run brief work themselves (true, the default unless
/// VEXA_EMULATION_SUBMITTER_RUNS_BRIEF_WORK=0) or hand every operation to a runner; returns the
/// previous choice.
bool setSubmittersRunBriefWork(bool enabled);
/// Makes runners run the brief work of the streams their work released themselves (true, the default
/// unless VEXA_EMULATION_RUNNERS_FOLLOW_WORK=0) or hand each such stream but one to another runner;
/// returns the previous choice.
bool setRunnersFollowWork(bool enabled);

/// One entry of the event trace: an event recorded on a stream, a stream made to wait for an event,
/// or a marker a test placed between them.
struct EventTraceEntry {
    enum class Kind { Record, Wait, Marker };
    Kind kind;
    /// Record and Wait: the stream and event of the call, as the caller passed them.
    CUstream_st *stream = nullptr;
    CUevent_st *event = nullptr;
    /// Marker: the test's tag.
    uint64_t marker = 0;
};

/// Starts recording every successful cudaEventRecord, cudaEventRecordWithFlags and
/// cudaStreamWaitEvent call, on any thread, in call order; drops what an earlier trace held.
void startEventTrace();
/// Stops recording; the trace stays readable.
void stopEventTrace();
/// The trace so far.
std::vector<EventTraceEntry> eventTrace();
/// Appends a marker to the trace while it records (tests mark where their own work ran).
void addEventTraceMarker(uint64_t marker);

/// One stream operation that ran while the operation timeline recorded. Times are the steady clock
/// in nanoseconds. The operation was submitted at `submitted`, could run once the stream's earlier
/// operation and every point in `waits` were done, and ran from `started` to `ended` on `thread` (a
/// small number per thread, in the order threads first ran recorded work).
struct OperationTimelineEntry {
    /// "kernel", "copy", "set", "host function", "event record", "event wait", "library call" (a graph
    /// launch is one, without a label; its nodes are not recorded apart), "empty".
    const char *kind = "";
    /// A kernel's name and thread count ("name (N threads)"), a library call's name, else empty;
    /// lives as long as the process.
    const char *label = "";
    uint64_t stream = 0;
    /// The operation's place in its stream's order, from 1.
    uint64_t sequence = 0;
    /// The points of other streams' (or this stream's) orders it waited for: stream and sequence.
    std::vector<std::pair<uint64_t, uint64_t>> waits;
    uint64_t submitted = 0;
    uint64_t started = 0;
    uint64_t ended = 0;
    uint32_t thread = 0;
    /// Run by the thread that submitted it, in the stream call (Note [Work run by its submitter]).
    bool bySubmitter = false;
};

/// Starts recording every stream operation that runs, on any device; drops what an earlier timeline
/// held. Work submitted before the start and run after it is recorded without its submission time (0).
void startOperationTimeline();
/// Stops recording; the timeline stays readable.
void stopOperationTimeline();
/// The timeline so far, in the order operations ended.
std::vector<OperationTimelineEntry> operationTimeline();

/// Faults the emulated graph library can be told to give one engine: its plans fail to build, or
/// they build and run but every output element comes out off by one (a wrong engine that a
/// result check must catch).
enum class FrontendEngineFault { None, FailsToBuild, WrongResults };

/// Gives engine `engineId` of the emulated graph library `fault` (None restores it).
void setFrontendEngineFault(int64_t engineId, FrontendEngineFault fault);

/// Restores every engine of the emulated graph library.
void clearFrontendEngineFaults();

/// Makes the emulated graph library's small convolution products run as its own chains of
/// multiply-adds where they give the library product's bits (true, the default) or send every product
/// to the library (false, the path the chains must match); returns the previous choice.
bool setFrontendChainedProducts(bool enabled);

/// Makes the emulated cuBLASLt heuristic list every configuration of its algorithms that can run a
/// problem (true: tiles, swizzles, custom options and algorithm ids that compute alike, up to some
/// hundred candidates, as a large library gives for a large problem) rather than one per distinct
/// computation (false, the default); returns the previous choice.
bool setLtHeuristicListsEveryConfiguration(bool enabled);

}  // namespace VexaEmulation
