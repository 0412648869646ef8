// Where a training step's wall time goes, from the emulated runtime's operation timeline: each step
// of a plain loop (submit, then wait) is split along its critical path, walked back from the
// host's wake-up at the end of its wait to the submission the path started from, into the
// operations' own run time (by class), the hand-offs (from the moment an operation could run to
// its start), the host's submission code and the operations the host ran itself while it
// submitted, and the host's wake-up after the last operation. Beside it, the totals over every
// operation of the step: counts and run times by class, hand-offs, threads.
#pragma once

#include <VexaEmulation/TestHooks.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace VexaBench {

/// The steady clock in nanoseconds, the timeline's time base.
inline uint64_t steadyNanoseconds() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

/// The class an operation's time is counted under: products, other library calls, kernels by
/// name, copies, sets, events, host functions.
inline std::string operationClass(const VexaEmulation::OperationTimelineEntry &entry) {
    const std::string kind = entry.kind;
    if (kind == "library call")
        return std::strcmp(entry.label, "cublasLtMatmul") == 0 ? "product" : std::string("library ") + entry.label;
    if (kind == "event record" || kind == "event wait")
        return "event";
    return kind;
}

/// A kernel's label without its template arguments and parameter list: "name (N threads)".
inline std::string shortKernelLabel(const std::string &label) {
    const size_t threads = label.rfind(" (");
    const std::string name = label.substr(0, threads);
    const size_t open = name.find_first_of("<(");
    return name.substr(0, open) + (threads == std::string::npos ? "" : label.substr(threads));
}

/// One step's host marks: submission began, the submission call returned, the wait returned.
struct StepMarks {
    uint64_t begin = 0, submitted = 0, done = 0;
    uint64_t submitProcessorTime = 0;
};

/// The calling thread's processor time in nanoseconds.
inline uint64_t threadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

/// Sums over the steps profiled, in nanoseconds unless said.
struct StepBreakdown {
    uint64_t steps = 0;
    uint64_t wall = 0, submitCall = 0, waitCall = 0;
    // Critical path.
    std::map<std::string, uint64_t> pathRun;
    uint64_t pathOperations = 0, pathSubmission = 0, pathRunBySubmitter = 0, pathWakeUp = 0;
    // Hand-offs on the path by what the operation waited for last: its stream's previous operation,
    // another stream's, its own submission.
    uint64_t pathHandOffSameStream = 0, pathHandOffOtherStream = 0, pathHandOffSubmission = 0;
    uint64_t pathCrossings = 0;
    // The part of those hand-offs where the operation ran on another thread than the one it waited for
    // last, and where that one ran on its submitter (which hands what follows to a runner).
    uint64_t pathHandOffSameStreamMoved = 0, pathHandOffOtherStreamMoved = 0, pathHandOffAfterSubmitterRan = 0;
    // The submitting thread's processor time in the submission call.
    uint64_t submitProcessorTime = 0;
    // Every operation of the steps.
    std::map<std::string, std::pair<uint64_t, uint64_t>> countAndRun;  // class -> (count, run time)
    std::map<std::string, std::pair<uint64_t, uint64_t>> kernels;      // kernel name -> (count, run time)
    uint64_t operations = 0, bySubmitter = 0, handOff = 0, handOffs = 0, busyUnion = 0;
    std::set<uint32_t> threads;
    std::set<uint64_t> streams;
};

/// The time `entry` could start: its stream's previous operation and every waited point done, and
/// it submitted; `cause` is set to the operation that held it last, or null when its submission did.
inline uint64_t readyTime(const VexaEmulation::OperationTimelineEntry &entry,
                          const std::map<std::pair<uint64_t, uint64_t>, const VexaEmulation::OperationTimelineEntry *> &byPoint,
                          uint64_t stepBegin, const VexaEmulation::OperationTimelineEntry *&cause) {
    uint64_t ready = std::max(entry.submitted, stepBegin);
    cause = nullptr;
    auto consider = [&](std::pair<uint64_t, uint64_t> point) {
        const auto found = byPoint.find(point);
        if (found != byPoint.end() && found->second->ended > ready && found->second->ended <= entry.started)
            ready = found->second->ended, cause = found->second;
    };
    consider({entry.stream, entry.sequence - 1});
    for (const std::pair<uint64_t, uint64_t> &point : entry.waits)
        consider(point);
    return ready;
}

/// Splits the steps `marks` delimit over the operations of `timeline`.
inline StepBreakdown breakDown(const std::vector<VexaEmulation::OperationTimelineEntry> &timeline,
                               const std::vector<StepMarks> &marks) {
    std::map<std::pair<uint64_t, uint64_t>, const VexaEmulation::OperationTimelineEntry *> byPoint;
    for (const VexaEmulation::OperationTimelineEntry &entry : timeline)
        byPoint[{entry.stream, entry.sequence}] = &entry;
    StepBreakdown result;
    for (const StepMarks &step : marks) {
        std::vector<const VexaEmulation::OperationTimelineEntry *> inStep;
        for (const VexaEmulation::OperationTimelineEntry &entry : timeline)
            if (entry.started >= step.begin && entry.ended <= step.done)
                inStep.push_back(&entry);
        if (inStep.empty())
            continue;
        ++result.steps;
        result.wall += step.done - step.begin;
        result.submitCall += step.submitted - step.begin;
        result.waitCall += step.done - step.submitted;
        result.submitProcessorTime += step.submitProcessorTime;
        // Totals over every operation; the union of their run times is what some thread worked on.
        std::vector<std::pair<uint64_t, uint64_t>> intervals;
        for (const VexaEmulation::OperationTimelineEntry *entry : inStep) {
            const std::string type = operationClass(*entry);
            auto &[count, run] = result.countAndRun[type];
            ++count, run += entry->ended - entry->started;
            if (type == "kernel") {
                auto &[kernelCount, kernelRun] = result.kernels[entry->label];
                ++kernelCount, kernelRun += entry->ended - entry->started;
            }
            ++result.operations;
            result.threads.insert(entry->thread);
            result.streams.insert(entry->stream);
            if (entry->bySubmitter) {
                ++result.bySubmitter;
            } else {
                const VexaEmulation::OperationTimelineEntry *cause = nullptr;
                result.handOff += entry->started - readyTime(*entry, byPoint, step.begin, cause);
                ++result.handOffs;
            }
            intervals.emplace_back(entry->started, entry->ended);
        }
        std::sort(intervals.begin(), intervals.end());
        uint64_t coveredTo = 0;
        for (const auto &[start, end] : intervals) {
            if (end > std::max(start, coveredTo))
                result.busyUnion += end - std::max(start, coveredTo);
            coveredTo = std::max(coveredTo, end);
        }
        // The critical path, from the operation that ended last back to the submission it started from.
        const VexaEmulation::OperationTimelineEntry *operation =
            *std::max_element(inStep.begin(), inStep.end(), [](const auto *a, const auto *b) { return a->ended < b->ended; });
        result.pathWakeUp += step.done - operation->ended;
        for (;;) {
            ++result.pathOperations;
            result.pathRun[operationClass(*operation)] += operation->ended - operation->started;
            const VexaEmulation::OperationTimelineEntry *cause = nullptr;
            const uint64_t ready = readyTime(*operation, byPoint, step.begin, cause);
            const uint64_t handOff = operation->started - ready;
            const bool moved = cause != nullptr && cause->thread != operation->thread;
            if (cause == nullptr) {
                result.pathHandOffSubmission += handOff;
            } else if (cause->stream == operation->stream) {
                result.pathHandOffSameStream += handOff;
                result.pathHandOffSameStreamMoved += moved ? handOff : 0;
            } else {
                result.pathHandOffOtherStream += handOff;
                result.pathHandOffOtherStreamMoved += moved ? handOff : 0;
                ++result.pathCrossings;
            }
            if (cause != nullptr && cause->bySubmitter)
                result.pathHandOffAfterSubmitterRan += handOff;
            if (cause != nullptr) {
                operation = cause;
                continue;
            }
            // Held by its submission: the host's time before it, less the operations the host ran itself.
            uint64_t ranByHost = 0;
            for (const VexaEmulation::OperationTimelineEntry *entry : inStep)
                if (entry->bySubmitter && entry->ended <= ready)
                    ranByHost += entry->ended - entry->started;
            result.pathRunBySubmitter += ranByHost;
            result.pathSubmission += ready - step.begin - std::min(ranByHost, ready - step.begin);
            break;
        }
    }
    return result;
}

/// Runs `step` (which submits one step and returns a function that waits for it) `count` times with
/// the timeline recording, and prints the breakdown per step under `title`.
inline StepBreakdown printStepTimeline(const std::string &title, int count,
                                       const std::function<std::function<void()>()> &step) {
    std::vector<StepMarks> marks(static_cast<size_t>(count));
    VexaEmulation::startOperationTimeline();
    for (StepMarks &mark : marks) {
        const uint64_t processorBefore = threadCpuNanoseconds();
        mark.begin = steadyNanoseconds();
        const std::function<void()> wait = step();
        mark.submitted = steadyNanoseconds();
        mark.submitProcessorTime = threadCpuNanoseconds() - processorBefore;
        wait();
        mark.done = steadyNanoseconds();
    }
    VexaEmulation::stopOperationTimeline();
    const StepBreakdown b = breakDown(VexaEmulation::operationTimeline(), marks);
    const double per = double(std::max<uint64_t>(b.steps, 1)) * 1e3;  // ns summed over steps -> us per step
    std::fprintf(stderr,
                 "%s: timeline of %llu steps, %.1f us each (submission call %.1f, %.1f of it on a processor; wait %.1f)\n",
                 title.c_str(), static_cast<unsigned long long>(b.steps), b.wall / per, b.submitCall / per,
                 b.submitProcessorTime / per, b.waitCall / per);
    std::fprintf(stderr, "  critical path: %.1f operations; wake-up of the waiting host %.1f us\n",
                 b.pathOperations / (per / 1e3), b.pathWakeUp / per);
    for (const auto &[type, run] : b.pathRun)
        std::fprintf(stderr, "    run: %-28s %8.1f us\n", type.c_str(), run / per);
    std::fprintf(stderr, "    hand-offs after the stream's previous operation %8.1f us (%.1f to another thread)\n",
                 b.pathHandOffSameStream / per, b.pathHandOffSameStreamMoved / per);
    std::fprintf(stderr, "    hand-offs after another stream's operation      %8.1f us (%.1f crossings, %.1f us to another thread)\n",
                 b.pathHandOffOtherStream / per, b.pathCrossings / (per / 1e3), b.pathHandOffOtherStreamMoved / per);
    std::fprintf(stderr, "    hand-offs after an operation its submitter ran  %8.1f us\n", b.pathHandOffAfterSubmitterRan / per);
    std::fprintf(stderr, "    hand-offs after the submission                  %8.1f us\n", b.pathHandOffSubmission / per);
    std::fprintf(stderr, "    host: submission code            %8.1f us\n", b.pathSubmission / per);
    std::fprintf(stderr, "    host: operations it ran itself   %8.1f us\n", b.pathRunBySubmitter / per);
    std::fprintf(stderr, "  every operation: %.1f (%.1f run by the submitter), %zu streams, %zu threads; some thread "
                 "runs an operation %.1f us of the step\n",
                 b.operations / (per / 1e3), b.bySubmitter / (per / 1e3), b.streams.size(), b.threads.size(),
                 b.busyUnion / per);
    for (const auto &[type, countAndRun] : b.countAndRun)
        std::fprintf(stderr, "    %-30s %6.1f x, %8.1f us\n", type.c_str(), countAndRun.first / (per / 1e3),
                     countAndRun.second / per);
    for (const auto &[name, countAndRun] : b.kernels)
        std::fprintf(stderr, "      kernel %-72.72s %5.1f x, %7.1f us\n", shortKernelLabel(name).c_str(),
                     countAndRun.first / (per / 1e3),
                     countAndRun.second / per);
    std::fprintf(stderr, "    hand-offs to runners: %.1f per step, %.1f us each on average\n",
                 b.handOffs / (per / 1e3), b.handOffs == 0 ? 0.0 : double(b.handOff) / double(b.handOffs) / 1e3);
    return b;
}

}  // namespace VexaBench
