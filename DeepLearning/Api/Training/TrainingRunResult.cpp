// Training-run results built from the exception that ended a run.
#include "DeepLearning/Api/Training/TrainingRunResult.h"

#include "DeepLearning/Api/Training/TrainingCancellation.h"

#include <array>
#include <cctype>
#include <new>
#include <string_view>
#include <typeinfo>

namespace Vexa {

namespace {

// Texts that mark a failure as out of memory, whichever layer raised it (allocators, CUDA, cuBLAS,
// cuSPARSE, cuDNN, device start-up admission), compared with the lower-cased message.
constexpr std::array<std::string_view, 11> outOfMemoryMarkers = {
    "out of memory",
    "gpu out of memory",
    "cudaerrormemoryallocation",
    "cuda_error_out_of_memory",
    "cublas_status_alloc_failed",
    "cusparse_status_alloc_failed",
    "cudnn_status_alloc_failed",
    "insufficient_device_memory",
    "insufficient device memory",
    "required gpu memory safety reserve",
    "required_unused_bytes",
};

// Searches for each marker anywhere in a lower-cased copy, so "Error: CUDA_ERROR_OUT_OF_MEMORY"
// matches. The markers themselves must stay lower case, or they would never be found. A null
// message is treated as empty text and matches nothing.
bool namesMemoryFailure(const char *message) {
    std::string lowered(message == nullptr ? "" : message);
    for (char &c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view marker : outOfMemoryMarkers)
        if (lowered.find(marker) != std::string::npos)
            return true;
    return false;
}

std::string encodedTypeName(const std::exception &error) {
    // std::exception is polymorphic, so typeid on the reference names the class actually thrown,
    // not the base class. The text is the implementation's own encoding of that name, less a
    // leading '*' when there is one.
    const char *name = typeid(error).name();
    return name[0] == '*' ? std::string(name + 1) : std::string(name);
}

void classify(const std::exception_ptr &exception, TrainingRunResult &result) {
    // A null pointer means the run ended without an exception. It has to be handled before the
    // rethrow, since std::rethrow_exception requires a non-null pointer.
    if (exception == nullptr) {
        result.status = TrainingRunStatus::COMPLETED;
        return;
    }
    // Rethrowing lets the handlers choose by type. The specific handlers must come before the one
    // for std::exception, which is a base of all three and would otherwise report a cancelled run
    // as FAILED.
    try {
        std::rethrow_exception(exception);
    } catch (const TrainingCancelled &cancelled) {
        result.status = TrainingRunStatus::CANCELLED;
        result.exceptionType = "TrainingCancelled";
        result.errorMessage = cancelled.what();
    } catch (const TrainingInterrupted &interrupted) {
        result.status = TrainingRunStatus::INTERRUPTED;
        result.exceptionType = "TrainingInterrupted";
        result.errorMessage = interrupted.what();
    } catch (const std::bad_alloc &badAlloc) {
        // Matched by type because the text of what() is up to the implementation and need not
        // contain a marker.
        result.status = TrainingRunStatus::OUT_OF_MEMORY;
        result.exceptionType = "std::bad_alloc";
        result.errorMessage = badAlloc.what();
    } catch (const std::exception &error) {
        // Other exceptions are sorted by their message alone: a std::runtime_error saying "GPU out
        // of memory" becomes OUT_OF_MEMORY, one saying "shape mismatch" becomes FAILED.
        result.status = namesMemoryFailure(error.what()) ? TrainingRunStatus::OUT_OF_MEMORY : TrainingRunStatus::FAILED;
        result.exceptionType = encodedTypeName(error);
        result.errorMessage = error.what();
    } catch (...) {
        // A thrown object outside the std::exception hierarchy offers no what(), so fixed texts
        // fill both fields.
        result.status = TrainingRunStatus::FAILED;
        result.exceptionType = "unknown";
        result.errorMessage = "Non-standard exception.";
    }
}

}  // namespace

TrainingRunResult TrainingRunResult::fromException(std::string runName, std::exception_ptr exception,
                                                   std::optional<TrainingStatsSnapshot> training,
                                                   std::optional<TrainingStatsSnapshot> validation,
                                                   std::optional<TrainingStatsSnapshot> test,
                                                   std::optional<std::string> artifactDirectory,
                                                   std::optional<std::string> trainedArtifactNetworkName,
                                                   std::map<std::string, TrainingStatsSnapshot> validationPhases) {
    TrainingRunResult result;
    result.runName = std::move(runName);
    classify(exception, result);
    // The statistics and artifact fields are taken over whatever the status, so a cancelled or
    // failed run still reports what the caller passed in.
    result.training = std::move(training);
    result.validation = std::move(validation);
    result.test = std::move(test);
    result.artifactDirectory = std::move(artifactDirectory);
    result.trainedArtifactNetworkName = std::move(trainedArtifactNetworkName);
    result.validationPhases = std::move(validationPhases);
    return result;
}

}  // namespace Vexa
