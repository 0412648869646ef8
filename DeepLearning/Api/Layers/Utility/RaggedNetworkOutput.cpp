// See RaggedNetworkOutput.h.
#include "DeepLearning/Api/Layers/Utility/RaggedNetworkOutput.h"

#include "DeepLearning/Api/Network/Network.h"

namespace Vexa {

// Exposes a ragged tensor as a network result by creating a plain network output for its values
// and registering that output, with the ragged tensor, under the requested name. Each setter
// accepts one call, and build() needs all three to have been made. The row partition gets no
// output of its own here; it travels inside the registered ragged tensor.
RaggedNetworkOutput::Builder &RaggedNetworkOutput::Builder::network(Network &network) {
    VEXA_CHECK(!network_.has_value());
    network_ = &network;
    return *this;
}

RaggedNetworkOutput::Builder &RaggedNetworkOutput::Builder::name(const std::string &name) {
    VEXA_CHECK(!name_.has_value());
    name_ = name;
    return *this;
}

RaggedNetworkOutput::Builder &RaggedNetworkOutput::Builder::input(const RaggedTensor &input) {
    VEXA_CHECK(!input_.has_value());
    input_ = input;
    return *this;
}

NetworkOutput RaggedNetworkOutput::Builder::build() {
    VEXA_CHECK(network_.has_value());
    VEXA_CHECK(name_.has_value());
    VEXA_CHECK(input_.has_value());
    Network &network = *network_.value();
    VEXA_CHECK(!network_.value()->hasRaggedNetworkOutput(name_.value()));
    // Ragged and plain external outputs share one set of names. A clash with either kind fails
    // here, before an output is added to the network.
    for (const std::string &externalOutputName : network.getExternalNetworkOutputNames())
        VEXA_CHECK(externalOutputName != name_.value());
    const std::string valuesOutputName = "__vexa_ragged_output." + name_.value() + ".values";
    NetworkOutput output = NetworkOutput::Builder()
                               .network(network)
                               .name(valuesOutputName)
                               .inputTensor(input_->getValues())
                               .dataType(input_->getValuesDataType())
                               .external(false)
                               .build();
    network.registerRaggedNetworkOutput(name_.value(), *input_, valuesOutputName);
    return output;
}

}  // namespace Vexa
