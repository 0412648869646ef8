// The run side of stamped fused kernels; see StampedEquation.h.
#include "Utilities/Expression/StampedEquation/StampedEquation.h"

#include "Utilities/Expression/EquationRunner.h"
#include "Utilities/Expression/LaunchScratch.h"

#include <stdexcept>

namespace VexaImplementation {

// Holds one launch's operands and feeds them to EquationRunner::run, with an extra array of floats
// when runtime scalars are given. The constructor scans the compiled slot kinds once and records
// which names and slots take a runtime scalar; launchWithScalars later uses those records to look
// values up in the caller's map. The run() overloads copy the stamping stream and go through the
// matching runOn().
StampedEquation::StampedEquation(std::shared_ptr<CompiledEquation> compiledEquation,
                                 std::vector<std::string> input_names, std::vector<RuntimeInput> arguments,
                                 std::vector<Tensor> outputs, const Stream &stream)
    : compiledEquation(std::move(compiledEquation)),
      input_names(std::move(input_names)),
      arguments(std::move(arguments)),
      outputs(std::move(outputs)),
      stamping_stream(stream) {
    if (this->compiledEquation == nullptr)
        throw std::invalid_argument("StampedEquation requires a compiled equation.");
    // Equal counts let the loop below use one index for names and compiled kinds.
    if (this->input_names.size() != this->compiledEquation->inputKinds.size())
        throw std::invalid_argument("StampedEquation input-name count does not match compiled equation input count.");
    for (size_t slot = 0; slot < this->input_names.size(); ++slot)
        if (isRuntimeScalarSlot(slot)) {
            // A name shared by two slots is stored once here, while both slots can be recorded
            // below. Slots named a, a and b thus give 2 names, which is the count
            // launchWithScalars compares with the caller's map.
            runtime_scalar_names.insert(this->input_names[slot]);
            // The values array of a launch has one entry per argument, so a slot without an
            // argument is kept out: with 2 arguments, slot 2 would index past the end.
            if (slot < this->arguments.size())
                runtime_scalar_slots.push_back(slot);
        }
}

bool StampedEquation::isRuntimeScalarSlot(size_t slot) const {
    return slot < compiledEquation->inputKinds.size() &&
           compiledEquation->inputKinds[slot] == NamedInput::Kind::RUNTIME_SCALAR;
}

void StampedEquation::requireLaunchable() const {
    // The constructor refuses a null equation, but moving from this object leaves the pointer
    // null.
    if (compiledEquation == nullptr)
        throw std::runtime_error("StampedEquation::runOn called with null compiled equation.");
    if (outputs.empty())
        throw std::runtime_error("StampedEquation::runOn called with no output tensors.");
}

void StampedEquation::runOn(Stream &stream) const {
    requireLaunchable();
    if (requiresRuntimeScalars())
        throw std::runtime_error("StampedEquation::runOn requires runtime scalar values. Call run(runtime_scalars).");
    EquationRunner::run(compiledEquation, arguments, outputs, stream);
}

void StampedEquation::runOn(Stream &stream, const RuntimeScalars &scalars) const { launchWithScalars(stream, scalars, true); }

void StampedEquation::runOnScalarsFrom(Stream &stream, const RuntimeScalars &scalars) const {
    launchWithScalars(stream, scalars, false);
}

// Lookup starts from the recorded slots, so extra caller names go unnoticed until the size test
// after the loop; runOnScalarsFrom passes false to skip that test.
void StampedEquation::launchWithScalars(Stream &stream, const RuntimeScalars &scalars, bool refuseOtherNames) const {
    requireLaunchable();
    // Without values, runOn(stream) either launches plainly or refuses because a scalar slot
    // exists.
    if (scalars.empty()) {
        runOn(stream);
        return;
    }
    // The values bind this one run only: the stamped arguments stay as they are.
    LaunchScratch<float, 24> values(arguments.size(), 0.0f);
    // Slots of other kinds keep 0.0f, and slots sharing a name receive the same float.
    for (size_t slot : runtime_scalar_slots) {
        const auto found = scalars.find(input_names[slot]);
        if (found == scalars.end())
            throwMissingRuntimeScalar(input_names[slot]);
        values[slot] = found->second;
    }
    // Every name of a runtime scalar slot was found, so any further name is one no slot uses.
    if (refuseOtherNames && scalars.size() != runtime_scalar_names.size())
        for (const auto &[name, value] : scalars)
            if (runtime_scalar_names.count(name) == 0)
                throwUnexpectedRuntimeScalar("stamped equation: ", name);
    EquationRunner::run(compiledEquation, arguments, outputs, stream, values.data());
}

void StampedEquation::run() const {
    Stream stream = stamping_stream;
    runOn(stream);
}

void StampedEquation::run(const RuntimeScalars &scalars) const {
    Stream stream = stamping_stream;
    runOn(stream, scalars);
}

bool StampedEquation::requiresRuntimeScalars() const {
    if (compiledEquation == nullptr)
        return false;
    // Reads the compiled kinds, not the recorded slots, so a scalar slot without an argument
    // counts too.
    for (size_t slot = 0; slot < compiledEquation->inputKinds.size(); ++slot)
        if (isRuntimeScalarSlot(slot))
            return true;
    return false;
}

const std::unordered_set<std::string> &StampedEquation::runtimeScalarNames() const { return runtime_scalar_names; }

uint32_t StampedEquation::gpuNum() const {
    // Uninitialized outputs are passed over: if the first is uninitialized and the second lies on
    // GPU 1, the result is 1.
    for (const Tensor &output : outputs)
        if (output.isInitialized())
            return static_cast<uint32_t>(output.getPlacement().getDeviceNum());
    // get_if yields null for an argument that holds something other than a Tensor, so such
    // arguments are skipped.
    for (const RuntimeInput &argument : arguments)
        if (const Tensor *tensor = std::get_if<Tensor>(&argument); tensor != nullptr && tensor->isInitialized())
            return static_cast<uint32_t>(tensor->getPlacement().getDeviceNum());
    throw std::runtime_error("StampedEquation::gpuNum() requires at least one input or output tensor.");
}

}  // namespace VexaImplementation
