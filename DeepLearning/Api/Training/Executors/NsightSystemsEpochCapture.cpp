// Profiler captures of training epochs.
#include "DeepLearning/Api/Training/Executors/NsightSystemsEpochCapture.h"

#include "DeepLearning/Api/Training/TrainingRunRequest.h"

#include <cuda_profiler_api.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace Vexa {

namespace fs = std::filesystem;

// Switches CUDA profiler collection on and off around chosen training epochs and moves each
// finished raw report to its requested path. The constructor checks the requests and sorts them
// into windows that do not overlap. startForEpoch takes the process-wide claim, lists the raw
// reports already present and starts the profiler. stopNoThrow, reached through
// stopAfterEpochIfDue or the destructor, stops it, lists the directory again and gives the one new
// file to relocateReport. The claim stays held until the report has been dealt with, so no other
// run in the process can start a capture in between.
std::atomic<bool> &nsightSystemsCaptureClaimedForProcess() {
    static std::atomic<bool> claimed{false};
    return claimed;
}

namespace {

// The release store pairs with the acquiring exchange in startForEpoch, so the next holder of the
// claim sees everything done under the previous one.
void releaseClaim() { nsightSystemsCaptureClaimedForProcess().store(false, std::memory_order_release); }

// The length test comes first because the suffix offset is an unsigned subtraction that would wrap
// for a name shorter than the suffix. The shortest accepted name is "capture-.nsys-rep", 8 + 9 =
// 17 characters.
bool isRawReportName(const std::string &name) {
    const std::string prefix = "capture-";
    const std::string suffix = ".nsys-rep";
    return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::set<fs::path> listNsightSystemsRawReports(const fs::path &directory, std::error_code &error) {
    std::set<fs::path> reports;
    error.clear();
    // If the directory cannot be opened, the error is set here, the loop does not run and the
    // caller gets an empty set.
    fs::directory_iterator entry(directory, error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        bool regular = false;
        std::error_code typeError;
        // symlink_status does not follow links, so a plain file is recognised here without a
        // second status query.
        const fs::file_type cachedType = entry->symlink_status(typeError).type();
        if (!typeError && cachedType == fs::file_type::regular) {
            regular = true;
        } else if (typeError || cachedType == fs::file_type::symlink || cachedType == fs::file_type::unknown ||
                   cachedType == fs::file_type::none) {
            // A link or an undetermined type needs a query that follows the link. If that query
            // fails, for instance on a dangling link, only this entry is skipped and the caller's
            // error stays clear.
            std::error_code statusError;
            const fs::file_status status = fs::status(entry->path(), statusError);
            regular = !statusError && fs::is_regular_file(status);
        }
        // Normalised paths let the listings taken before the start and after the stop be compared
        // as plain set members.
        if (regular && isRawReportName(entry->path().filename().string()))
            reports.insert(entry->path().lexically_normal());
    }
    return reports;
}

NsightSystemsEpochCapture::NsightSystemsEpochCapture(const TrainingRunRequest &request, bool evaluationOnly, PathRenamer renamer)
    : epochBase(request.initialCompletedEpochs), renamer(std::move(renamer)) {
    // The parameter hides the member and has already been moved from, so the test and the
    // assignment must both go through this->.
    if (!this->renamer)
        this->renamer = [](const fs::path &from, const fs::path &to, std::error_code &error) { fs::rename(from, to, error); };
    const auto &profile = request.runtimeConfig.nsightSystemsProfile;
    // Leaving here keeps the capture list empty, so startForEpoch finds nothing to start and the
    // launcher's environment variable is not required.
    if (evaluationOnly || !profile.has_value())
        return;
    for (const NsightSystemsProfileCaptureConfig &requested : profile.value()) {
        if (requested.startEpoch == 0 || requested.epochCount == 0)
            throw std::runtime_error("Trainer Nsight profile capture startEpoch and epochCount must both be >= 1.");
        if (requested.outputPath.empty())
            throw std::runtime_error("Trainer Nsight profile capture outputPath must not be empty.");
        if (fs::path(requested.outputPath).extension() != ".nsys-rep")
            throw std::runtime_error("Trainer Nsight profile capture outputPath must end in '.nsys-rep'.");
        // Rearranged so that the check itself cannot overflow: both values are at least 1 here, so
        // neither subtraction wraps.
        if (requested.epochCount - 1 > UINT64_MAX - requested.startEpoch)
            throw std::runtime_error("Trainer Nsight profile capture epoch range overflows uint64_t.");
        // The end epoch is inclusive: a start of 5 with a count of 3 covers epochs 5, 6 and 7.
        const uint64_t endEpoch = requested.startEpoch + requested.epochCount - 1;
        if (endEpoch > request.epochs)
            throw std::runtime_error(
                "Trainer Nsight profile epoch range is relative to the current training phase and must be fully "
                "contained in this fit; requested phase epochs " +
                std::to_string(requested.startEpoch) + ".." + std::to_string(endEpoch) + ", current phase has " +
                std::to_string(request.epochs) + " epochs.");
        CaptureState capture;
        capture.phaseName = requested.phaseName;
        capture.startEpoch = requested.startEpoch;
        capture.epochCount = requested.epochCount;
        capture.outputPath = requested.outputPath;
        // Resolved once, so a later change of the working directory does not move the report's
        // destination.
        capture.reportPath = fs::absolute(fs::path(requested.outputPath)).lexically_normal();
        capture.endEpoch = endEpoch;
        // Refusing an occupied path now fails the run before training starts. relocateReport
        // checks again, since a file can appear while training runs.
        if (fs::exists(capture.reportPath))
            throw std::runtime_error("Trainer Nsight profile output already exists: '" + capture.reportPath.string() + "'.");
        captures.push_back(std::move(capture));
    }
    // Sorting by start epoch lets the overlap check below compare neighbours only.
    std::stable_sort(captures.begin(), captures.end(),
                     [](const CaptureState &a, const CaptureState &b) { return a.startEpoch < b.startEpoch; });
    // End epochs are inclusive, so windows 2..4 and 4..6 are rejected while 2..4 and 5..6 are
    // accepted. Two captures with the same start epoch are rejected as well.
    for (size_t i = 1; i < captures.size(); ++i)
        if (captures[i - 1].endEpoch >= captures[i].startEpoch)
            throw std::runtime_error("Trainer Nsight profile capture windows for one training phase must not overlap.");

    // Reached whenever a profile is set, even one with an empty capture list, so such a run also
    // needs the launcher.
    const char *controlDirText = std::getenv("VEXA_NSYS_CONTROL_DIR");
    if (controlDirText == nullptr || controlDirText[0] == '\0')
        throw std::runtime_error(std::string("Trainer Nsight profiling requires launching the process with `") +
                                 kNsightProfilingLauncher +
                                 "`; that launcher prepares Nsight Systems before CUDA work begins.");
    controlDir = controlDirText;
    std::error_code statusError;
    // The overload with an error code does not throw, so a missing path, a path that is no
    // directory and a failed query all end in the message below.
    if (!fs::is_directory(controlDir, statusError))
        throw std::runtime_error(std::string("Trainer Nsight profiling received an invalid VEXA_NSYS_CONTROL_DIR from `") +
                                 kNsightProfilingLauncher + "`.");
}

// A run that ends early, by exception or before the window's last epoch, still stops the profiler
// and gives the claim back here.
NsightSystemsEpochCapture::~NsightSystemsEpochCapture() { stopNoThrow(); }

// Windows are stated in epochs of the current training phase, so the cumulative number is first
// reduced by the epochs completed before the run. With a base of 10, cumulative epoch 11 is phase
// epoch 1.
void NsightSystemsEpochCapture::startForEpoch(uint64_t cumulativeEpoch) {
    if (active || cumulativeEpoch <= epochBase)
        return;
    const uint64_t phaseEpoch = cumulativeEpoch - epochBase;
    for (size_t index = 0; index < captures.size(); ++index) {
        CaptureState &capture = captures[index];
        if (capture.consumed || capture.startEpoch != phaseEpoch)
            continue;
        // Marked before any step that can fail, so each capture is attempted at most once and a
        // failed start is not retried.
        capture.consumed = true;
        const unsigned long epochText = static_cast<unsigned long>(phaseEpoch);
        bool unclaimed = false;
        // The exchange succeeds only when no run holds the claim. On failure this run owns
        // nothing, so it returns without releasing.
        if (!nsightSystemsCaptureClaimedForProcess().compare_exchange_strong(unclaimed, true, std::memory_order_acq_rel)) {
            std::fprintf(stderr,
                         "Vexa: Nsight profile request for training-phase epoch %lu ignored because another Trainer is "
                         "currently using the process-wide profiling session.\n",
                         epochText);
            return;
        }
        std::error_code scanError;
        // Must be listed before the profiler starts: stopNoThrow recognises the new report by its
        // absence from this set.
        capture.reportsBeforeStart = listNsightSystemsRawReports(controlDir, scanError);
        if (scanError) {
            std::fprintf(stderr,
                         "Vexa: Nsight profiling disabled before training-phase epoch %lu because the profiler control "
                         "directory could not be scanned: %s. Training will continue.\n",
                         epochText, scanError.message().c_str());
            releaseClaim();
            return;
        }
        if (const cudaError_t status = cudaProfilerStart(); status != cudaSuccess) {
            std::fprintf(stderr,
                         "Vexa: cudaProfilerStart() failed before training-phase epoch %lu: %s. Training will continue "
                         "without this profile capture.\n",
                         epochText, cudaGetErrorString(status));
            // From here back to the exchange the claim is held, so each failure exit must release
            // it or no later capture in the process could start.
            releaseClaim();
            return;
        }
        // Set only once the profiler is running. From now on stopNoThrow is responsible for
        // stopping it and releasing the claim.
        capture.started = true;
        activeIndex = index;
        active = true;
        std::fprintf(stderr,
                     "Vexa: Nsight Systems capture started at training-phase epoch %lu (cumulative epoch %lu); report "
                     "will be written to '%s'.\n",
                     epochText, static_cast<unsigned long>(cumulativeEpoch), capture.reportPath.string().c_str());
        return;
    }
}

void NsightSystemsEpochCapture::stopAfterEpochIfDue(uint64_t cumulativeEpoch) {
    // With a base of 10 and a window of phase epochs 2..4, the stop falls after cumulative epoch
    // 14. The match is exact, so this has to be called after every epoch.
    if (active && cumulativeEpoch > epochBase && cumulativeEpoch - epochBase == captures[activeIndex].endEpoch)
        stopNoThrow();
}

// Tries a plain rename first and falls back to copy, rename and delete when the destination is on
// another file system. An empty return means the complete report is at the destination.
std::string NsightSystemsEpochCapture::relocateReport(const fs::path &raw, const fs::path &destination) {
    std::error_code error;
    const fs::path parent = destination.parent_path();
    fs::create_directories(parent, error);
    if (error)
        return "could not create destination directory '" + parent.string() + "': " + error.message();
    // Checked explicitly because a POSIX rename silently replaces an existing file.
    const bool destinationExists = fs::exists(destination, error);
    if (error)
        return "could not inspect destination '" + destination.string() + "': " + error.message();
    if (destinationExists)
        return "refusing to overwrite existing destination '" + destination.string() + "'";
    renamer(raw, destination, error);
    if (!error)
        return "";
    // Only a cross-device failure goes on to the copy. Any other error ends here with the raw
    // report left where it was.
    if (error != std::error_code(EXDEV, std::generic_category()))
        return "could not move finalized report '" + raw.string() + "' to '" + destination.string() + "': " + error.message();

    // Another file system: copy beside the destination under a temporary name, then publish with a
    // rename there, so that the destination never holds a partial report.
    const fs::path temporary =
        parent / ("." + destination.filename().string() + ".vexa-nsys-tmp-" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    // Clean-up errors go into a separate variable so that they do not overwrite the error being
    // reported.
    std::error_code ignored;
    const bool temporaryExists = fs::exists(temporary, error);
    if (error)
        return "could not inspect temporary Nsight destination '" + temporary.string() + "': " + error.message();
    if (temporaryExists)
        return "temporary Nsight destination already exists: '" + temporary.string() + "'";
    // Without an overwrite option the copy fails if the temporary file already exists.
    fs::copy_file(raw, temporary, fs::copy_options::none, error);
    if (error) {
        fs::remove(temporary, ignored);
        return "could not copy finalized report across filesystems to '" + temporary.string() + "': " + error.message();
    }
    // Copying a large report can take a while, so the destination is checked again just before
    // publishing.
    const bool appeared = fs::exists(destination, error);
    if (error) {
        fs::remove(temporary, ignored);
        return "could not re-inspect destination '" + destination.string() + "': " + error.message();
    }
    if (appeared) {
        fs::remove(temporary, ignored);
        return "refusing to overwrite destination that appeared during Nsight relocation: '" + destination.string() + "'";
    }
    // Both paths share a directory, so this rename does not cross file systems.
    renamer(temporary, destination, error);
    if (error) {
        fs::remove(temporary, ignored);
        return "could not atomically publish copied Nsight report at '" + destination.string() + "': " + error.message();
    }
    // The report is already published, so a leftover raw file is only printed and still counts as
    // success.
    fs::remove(raw, error);
    if (error)
        std::fprintf(stderr,
                     "Vexa: finalized Nsight Systems report is ready at '%s', but the original raw report '%s' could not "
                     "be removed: %s.\n",
                     destination.string().c_str(), raw.string().c_str(), error.message().c_str());
    return "";
}

void NsightSystemsEpochCapture::stopNoThrow() noexcept {
    if (!active)
        return;
    // Cleared first, so a second call, such as the destructor's after a normal stop, returns at
    // once.
    active = false;
    CaptureState &capture = captures[activeIndex];
    if (!capture.started) {
        releaseClaim();
        return;
    }
    capture.started = false;
    const unsigned long epochText = static_cast<unsigned long>(capture.endEpoch);
    // The function is noexcept, so an exception escaping from the path, set or string work below
    // would terminate the process.
    try {
        if (const cudaError_t status = cudaProfilerStop(); status != cudaSuccess) {
            releaseClaim();
            std::fprintf(stderr,
                         "Vexa: cudaProfilerStop() failed: %s. Training will continue; the Nsight report may be "
                         "incomplete. Profiler files are preserved in '%s'.\n",
                         cudaGetErrorString(status), controlDir.string().c_str());
            return;
        }
        std::error_code scanError;
        const std::set<fs::path> reports = listNsightSystemsRawReports(controlDir, scanError);
        if (scanError) {
            releaseClaim();
            std::fprintf(stderr,
                         "Vexa: Nsight Systems finalized the capture after training-phase epoch %lu, but Vexa could not "
                         "scan the profiler control directory '%s': %s. Training will continue and the profiler files "
                         "will be preserved.\n",
                         epochText, controlDir.string().c_str(), scanError.message().c_str());
            return;
        }
        std::vector<fs::path> created;
        // The new reports are those in the second listing that were absent from the one taken
        // before the start.
        for (const fs::path &report : reports)
            if (capture.reportsBeforeStart.count(report) == 0)
                created.push_back(report);
        // With no new file there is nothing to move, and with several it is unclear which belongs
        // to this capture, so all are left in place.
        if (created.size() != 1) {
            releaseClaim();
            std::fprintf(stderr,
                         "Vexa: Nsight Systems finalized the capture after training-phase epoch %lu, but Vexa found %zu "
                         "newly created capture-*.nsys-rep files in '%s' instead of exactly one. Training will continue "
                         "and the profiler files will be preserved.\n",
                         epochText, created.size(), controlDir.string().c_str());
            return;
        }
        const std::string reason = relocateReport(created.front(), capture.reportPath);
        // Released only after the move, so no other run of the process starts a capture while this
        // report is being handled.
        releaseClaim();
        if (!reason.empty())
            std::fprintf(stderr,
                         "Vexa: Nsight Systems finalized the capture after training-phase epoch %lu, but Vexa could not "
                         "relocate the report to '%s': %s. Training will continue and the raw report will remain in "
                         "'%s'.\n",
                         epochText, capture.reportPath.string().c_str(), reason.c_str(), controlDir.string().c_str());
        else
            std::fprintf(stderr,
                         "Vexa: Nsight Systems capture stopped after training-phase epoch %lu and the finalized report is "
                         "ready at '%s'. Training continues normally.\n",
                         epochText, capture.reportPath.string().c_str());
    } catch (...) {
        // Allocation failure while building a message: the claim must still be given back.
        releaseClaim();
    }
}

}  // namespace Vexa
