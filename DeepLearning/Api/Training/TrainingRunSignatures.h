// The boundary of a training run's network, in a form that can be compared and printed: its named
// inputs and outputs with their shapes and element types. Runs trained and evaluated together must
// have compatible signatures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vexa {

class Network;

/// One network input.
struct TrainingRunInputSignature {
    std::string name;
    std::vector<uint64_t> dimensions;
    /// The element type's name ("fp32", ...).
    std::string dataType;
    bool dimensionsIncludeBatch = false;
};

/// One network output: the dimensions and element type of the tensor it consumes.
struct TrainingRunOutputSignature {
    std::string name;
    std::vector<uint64_t> dimensions;
    std::string dataType;
};

/// Every NetworkInput layer in layer order; empty for a null network.
std::vector<TrainingRunInputSignature> collectNetworkInputSignature(const std::shared_ptr<Network> &network);
/// Every external NetworkOutput layer in layer order, described by the tensor it exports (its
/// feature output, else its feature input); empty for a null network.
std::vector<TrainingRunOutputSignature> collectNetworkOutputSignature(const std::shared_ptr<Network> &network);

/// True when the lists hold the same names (each once) with equal dimensions, element types and
/// batch flags, in any order.
bool inputSignaturesCompatible(const std::vector<TrainingRunInputSignature> &a, const std::vector<TrainingRunInputSignature> &b);
/// The same, comparing dimensions and element types.
bool outputSignaturesCompatible(const std::vector<TrainingRunOutputSignature> &a,
                                const std::vector<TrainingRunOutputSignature> &b);

/// "{x:[2,3]:fp32:batch_excluded, ...}".
std::string inputSignatureToString(const std::vector<TrainingRunInputSignature> &signature);
/// "{y:[2,3]:fp32, ...}".
std::string outputSignatureToString(const std::vector<TrainingRunOutputSignature> &signature);

/// The first item named `name`, or null.
const TrainingRunInputSignature *findInputSignatureItem(const std::vector<TrainingRunInputSignature> &signature,
                                                        const std::string &name);
const TrainingRunOutputSignature *findOutputSignatureItem(const std::vector<TrainingRunOutputSignature> &signature,
                                                          const std::string &name);

/// The canonical form of a dimension list, without spaces: "[2,3]", "[]". (The spaced form of
/// messages is VexaImplementation::dimensionsText.)
std::string dimensionsToString(const std::vector<uint64_t> &dimensions);

}  // namespace Vexa
