// The emulation's settings, read once from the environment when the emulated runtime is first used.
//
// Note [Emulation settings]
// Every setting is an environment variable; docs/emulation-settings.md lists them for users.
//   VEXA_EMULATED_GPU_COUNT                     devices offered (0 to 16; default 1). With 0,
//                                               cudaGetDeviceCount fails with cudaErrorNoDevice.
//   VEXA_EMULATED_GPU_MEMORY_BYTES              totalGlobalMem of every device, in bytes (default
//                                               17179869184 = 16 GiB; at least 1 MiB). cudaMemGetInfo
//                                               and allocation failures follow it.
//   VEXA_EMULATED_GPU_SM_COUNT                  multiProcessorCount (default 16).
//   VEXA_EMULATED_GPU_COMPUTE_CAPABILITY        "major.minor" (default 8.9).
//   VEXA_EMULATED_GPU_L2_BYTES                  l2CacheSize (default 67108864 = 64 MiB).
//   VEXA_EMULATED_GPU_PERSISTING_L2_MAX_BYTES   persistingL2CacheMaxSize (default 50331648 = 48 MiB);
//                                               0 makes persisting L2 unsupported.
//   VEXA_EMULATED_GPU_ACCESS_POLICY_MAX_WINDOW_BYTES  accessPolicyMaxWindowSize (default 134213632).
//   VEXA_EMULATED_GPU_PCI_BUS_IDS               comma-separated pciBusID of each device (default
//                                               1, 2, 3, ...), one value per device.
//   VEXA_EMULATED_GPU_PEER_ACCESS               1 (default): every pair of devices supports peer
//                                               access; 0: none does.
//   VEXA_EMULATION_SUBMITTER_RUNS_BRIEF_WORK    1 (default): a thread submitting brief work to an idle
//                                               stream runs it itself; 0: runners run all work.
//   VEXA_EMULATION_RUNNERS_FOLLOW_WORK          1 (default): a runner runs the brief work of the
//                                               streams its work released itself; 0: it hands every
//                                               released stream but one to another runner.
// A value that does not parse, or lies outside its range, is reported once on standard error and
// makes every runtime call fail with cudaErrorInitializationError: a misconfigured emulation never
// runs with silently substituted values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace VexaEmulation {

struct EmulationSettings {
    int deviceCount = 1;
    uint64_t memoryBytes = 16ull << 30;
    int multiProcessorCount = 16;
    int computeMajor = 8;
    int computeMinor = 9;
    int l2CacheBytes = 64 << 20;
    int persistingL2MaxBytes = 48 << 20;
    int accessPolicyMaxWindowBytes = 134213632;
    std::vector<int> pciBusIds;  // one per device after parsing
    bool peerAccess = true;
    /// Whether a submitting thread runs brief ready work itself (Note [Work run by its submitter] in
    /// Streams.h).
    bool submitterRunsBriefWork = true;
    /// Whether a runner runs the brief work of the streams it released itself (Note [Runners follow
    /// the work] in Streams.h).
    bool runnersFollowWork = true;
    /// Empty when every variable parsed; otherwise the sentence naming the bad one.
    std::string error;
};

/// Parses the settings from `lookup` (a getenv-like function returning null for unset variables).
EmulationSettings parseEmulationSettings(const std::function<const char *(const char *)> &lookup);

/// The process's settings, parsed from the environment on first use.
const EmulationSettings &emulationSettings();

}  // namespace VexaEmulation
