// Pad: the dispatch on the data type and the typed launch; see ExtractPad.h.
#include "Utilities/TensorOperations/Misc/ExtractPad.h"

#include "Utilities/TensorOperations/Misc/ExtractPadLaunch.cuh"

namespace {

using VexaImplementation::ExtractPadLaunch::ExtractPadArguments;

template <typename T>
void launchPadTyped(const ExtractPadArguments &arguments) {
    const void *dest_d = arguments.dest_d, *source_d = arguments.source_d;
    VEXA_CHECK(dest_d != source_d);
    VexaImplementation::ExtractPadLaunch::launchExtractPadTyped<true, T>(arguments);
}

struct LaunchPadFunctor {
    ExtractPadArguments arguments;
    template <typename T>
    void operator()() const {
        launchPadTyped<T>(arguments);
    }
};

}  // namespace

void launchPad(void *dest_d, void *source_d, unsigned long numDestElements, unsigned int numDimensions,
                   unsigned long *outerStrides_d, unsigned long *regionStrides_d, unsigned int *regionStart_d,
                   unsigned int *regionLast_d, VexaImplementation::DataType dataType, VexaImplementation::Stream stream) {
    LaunchPadFunctor functor{ExtractPadArguments{dest_d, source_d, numDestElements, numDimensions, outerStrides_d,
                                                     regionStrides_d, regionStart_d, regionLast_d, stream}};
    VexaImplementation::MiscTensorOperationSupport::dispatchTensorDataType(dataType, std::move(functor));
}
