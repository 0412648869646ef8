// The check after each kernel launch of the dense value reductions. A failure throws
// std::runtime_error "Utilities/TensorOperations/Cub/CubReductionOperation:<line>: cudaGetLastError()
// failed with <name> (<code>): <description>", where the line names the launcher, so a report
// tells which strategy failed to launch.
#pragma once

namespace VexaImplementation::CubReductionInternal {

/// The line each launcher puts into its failure text.
namespace ReductionLaunchSite {
constexpr int asyncNarrowRows = 1041;
constexpr int asyncWideRows = 1359;
constexpr int asyncGroupedRows = 1615;
constexpr int vectorizedDirectRows = 1969;
constexpr int vectorizedDirectGroupedRows = 2091;
constexpr int blockShardedRows = 2205;
constexpr int shardRange = 2339;
constexpr int rowLanes = 2671;
constexpr int pitchedRows = 2828;
constexpr int payloadTransposeRows = 2961;
constexpr int wideComponentTranspose = 3177;
constexpr int rowSplitFirstStage = 459;
constexpr int rowSplitFinalize = 478;
}  // namespace ReductionLaunchSite

/// Reads and clears the launch status; throws as above when the launch failed.
void checkReductionKernelLaunch(int line);

}  // namespace VexaImplementation::CubReductionInternal
