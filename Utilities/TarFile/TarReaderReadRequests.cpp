// Reads registered now and carried out later, so that many parameters can name their archive files
// while a network is stamped and be filled together afterwards.
#include "Utilities/TarFile/TarReader.h"

#include <stdexcept>

namespace vexa_file {

using VexaImplementation::Tensor;

// Holds reads as path and tensor pairs in a queue and matches sizes at registration, so a wrong
// destination surfaces before any I/O. Verifying and executing both go through readFile(), which
// reads the fragments and compares checksums. Verifying walks the queue without altering it, while
// executing consumes it from the front.
void TarReader::registerReadRequest(const std::string &path, Tensor &destination) {
    const uint64_t fileBytes = getFileSize(path);
    const std::string cleaned = cleanTarPath(path);
    if (!destination.isInitialized())
        throw std::invalid_argument("TarReader::registerReadRequest: the destination tensor for " + cleaned +
                                    " is not initialized");
    if (destination.getArraySizeInBytes() != fileBytes)
        throw std::runtime_error("TarReader::registerReadRequest: " + cleaned + " holds " + std::to_string(fileBytes) +
                                 " bytes but the destination tensor holds " +
                                 std::to_string(destination.getArraySizeInBytes()) + " bytes");
    readRequests.emplace_back(path, destination);
}

void TarReader::verifyReadRequests() const {
    for (const auto &[path, destination] : readRequests) {
        const uint64_t bytes = getFileSize(path);
        // Empty files are passed over here; readFile() still compares their checksum when the
        // queue is executed.
        if (bytes == 0)
            continue;
        // Allocated anew per iteration, so this loop holds at most one file's bytes.
        const Tensor scratch(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                             VexaImplementation::TensorDescriptor(VexaImplementation::DataType::UINT8, {bytes}));
        readFile(path, scratch);
    }
}

void TarReader::executeReadRequests() {
    while (!readRequests.empty()) {
        readFile(readRequests.front().first, readRequests.front().second);
        // Popped only after readFile() returns, so a read that throws stays at the front and the
        // next call starts with it again.
        readRequests.pop_front();
    }
}

}  // namespace vexa_file
