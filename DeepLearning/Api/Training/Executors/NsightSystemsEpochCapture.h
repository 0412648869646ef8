// Profiler captures of chosen training epochs. The process runs under a profiling launcher that
// starts Nsight Systems before any CUDA work and names, in VEXA_NSYS_CONTROL_DIR, the directory where
// it writes its raw "capture-*.nsys-rep" reports; the run switches collection on and off around the
// requested epochs and moves the one new raw report to the requested path. Profiling problems during
// training are reported on standard error and never stop training.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace Vexa {

struct TrainingRunRequest;

/// The profiling launcher's command, named in the messages of a process not started under it.
inline constexpr const char *kNsightProfilingLauncher = "vexa-nsys-profile";

/// True while some run of the process holds an active capture (at most one at a time).
std::atomic<bool> &nsightSystemsCaptureClaimedForProcess();

/// The regular files (or links to regular files) directly in `directory` whose names start with
/// "capture-" and end with ".nsys-rep", lexically normalised. A directory error sets `error` and
/// returns what was found so far.
std::set<std::filesystem::path> listNsightSystemsRawReports(const std::filesystem::path &directory, std::error_code &error);

/// One run's captures; used on the run's thread only.
class NsightSystemsEpochCapture {
   public:
    /// Renames a path, reporting failure in `error` (the file system's rename unless a test
    /// injects failures).
    using PathRenamer =
        std::function<void(const std::filesystem::path &from, const std::filesystem::path &to, std::error_code &error)>;

    struct CaptureState {
        std::string phaseName;
        uint64_t startEpoch = 0;
        uint64_t epochCount = 0;
        std::string outputPath;
        /// outputPath made absolute and lexically normal: the report's final place.
        std::filesystem::path reportPath;
        std::set<std::filesystem::path> reportsBeforeStart;
        uint64_t endEpoch = 0;
        bool consumed = false;
        bool started = false;
    };

    /// Checks the requested captures of the request's runtime configuration (std::runtime_error on a
    /// bad request, before training starts). An evaluation, or a request without a profile, captures
    /// nothing and checks nothing.
    NsightSystemsEpochCapture(const TrainingRunRequest &request, bool evaluationOnly, PathRenamer renamer = {});
    /// stopNoThrow().
    ~NsightSystemsEpochCapture();

    NsightSystemsEpochCapture(const NsightSystemsEpochCapture &) = delete;
    NsightSystemsEpochCapture &operator=(const NsightSystemsEpochCapture &) = delete;

    /// At the start of cumulative epoch `cumulativeEpoch`: starts the first unconsumed capture that
    /// begins at this training-phase epoch, unless one is active. Failures are printed; never throws.
    void startForEpoch(uint64_t cumulativeEpoch);
    /// After cumulative epoch `cumulativeEpoch`: stops the active capture when this was its last epoch.
    void stopAfterEpochIfDue(uint64_t cumulativeEpoch);
    /// Stops the active capture, if any, and publishes its report. Failures are printed.
    void stopNoThrow() noexcept;

    bool isActive() const { return active; }
    const std::vector<CaptureState> &getCaptures() const { return captures; }

   private:
    /// Moves the raw report to `destination`; the reason of the first failing step, or empty.
    std::string relocateReport(const std::filesystem::path &raw, const std::filesystem::path &destination);

    std::vector<CaptureState> captures;
    std::filesystem::path controlDir;
    uint64_t epochBase = 0;
    uint64_t activeIndex = 0;
    bool active = false;
    PathRenamer renamer;
};

}  // namespace Vexa
