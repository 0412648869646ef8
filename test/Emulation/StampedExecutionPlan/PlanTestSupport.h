// Test helpers for stamped plans: stages over recording stand-in operations, and the event trace of
// a run as readable lines.
#pragma once

#include "Utilities/Expression/StampedEquation/StampedExecutionStage.h"
#include "Utilities/Expression/StampedEquation/StandInStageOperations.h"

#include <VexaEmulation/TestHooks.h>

#include <map>
#include <string>
#include <vector>

namespace VexaTest {

/// A PaddedRaggedPack stage over a stand-in that places marker `marker` in the event trace when it runs.
inline VexaImplementation::StampedExecutionStage markedStage(uint64_t marker, std::vector<uint32_t> dependencies,
                                                             uint32_t gpu = 0) {
    VexaImplementation::StampedExecutionStage stage;
    stage.kind = VexaImplementation::StampedExecutionStageKind::PaddedRaggedPack;
    stage.dependency_stage_indices = std::move(dependencies);
    stage.gpu_num = gpu;
    stage.padded_ragged_pack = std::make_shared<VexaImplementation::StampedPaddedRaggedPack>(gpu);
    stage.padded_ragged_pack->onRun = [marker](VexaImplementation::Stream &) { VexaEmulation::addEventTraceMarker(marker); };
    return stage;
}

/// The trace as lines "record <stream> <event>", "wait <stream> <event>" and "run <marker>": the
/// caller's stream is "caller", other streams "h1", "h2", ... and events "e1", "e2", ... in order of
/// first appearance.
inline std::vector<std::string> traceLines(const std::vector<VexaEmulation::EventTraceEntry> &trace,
                                           cudaStream_t caller) {
    std::map<const void *, std::string> streams{{caller, "caller"}};
    std::map<const void *, std::string> events;
    std::vector<std::string> lines;
    for (const VexaEmulation::EventTraceEntry &entry : trace) {
        if (entry.kind == VexaEmulation::EventTraceEntry::Kind::Marker) {
            lines.push_back("run " + std::to_string(entry.marker));
            continue;
        }
        if (streams.count(entry.stream) == 0)
            streams[entry.stream] = "h" + std::to_string(streams.size());
        if (events.count(entry.event) == 0)
            events[entry.event] = "e" + std::to_string(events.size() + 1);
        const char *verb = entry.kind == VexaEmulation::EventTraceEntry::Kind::Record ? "record " : "wait ";
        lines.push_back(verb + streams[entry.stream] + " " + events[entry.event]);
    }
    return lines;
}

}  // namespace VexaTest
