// The base of execution state that a backend keeps for one prepared operation (a materialised
// library kernel, a plan): stages hold it by this type and destroy it through the virtual destructor.
#pragma once

namespace VexaImplementation {

struct AcceleratorBackendLocalExecutionStateTag {
    virtual ~AcceleratorBackendLocalExecutionStateTag() = default;
};

}  // namespace VexaImplementation
