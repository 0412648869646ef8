// The kernel object of saved definitions: writing it, and rebuilding a kernel from it through the
// builder with every refusal on reading.
#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/CustomKernel/StableSourceHash.h"
#include "Utilities/Expression/Serialization/DataTypeJson.h"
#include "Utilities/Common/CheckedJsonInteger.h"
#include "Utilities/Expression/Serialization/JsonFieldReaders.h"

#include <stdexcept>

namespace VexaImplementation {
namespace {

using nlohmann::json;
using Spec = CudaKernelExpression::TensorParamSpec;

// Wraps the value with a tag that tells deserialize() how to read it: "dim_expr" for a formula
// over tensor shapes, "literal" for a number. The tag is needed because the variant's alternative
// is not otherwise recorded.
json scalarValueJson(const CudaKernelExpression::ScalarValue &value) {
    if (const auto *dim = std::get_if<CudaKernelDimExpr>(&value))
        return json{{"kind", "dim_expr"}, {"value", dim->architectureJson()}};
    // Widens each number to the signed, unsigned or floating type that JSON values hold. Float to
    // double is exact, so 0.1f is kept as about 0.10000000149 and still names the same float.
    json literal = std::visit(
        [](const auto &held) -> json {
            using Held = std::decay_t<decltype(held)>;
            // The visitor has to compile for every alternative, so the last branch covers the
            // dimension formula, which has already returned above.
            if constexpr (std::is_same_v<Held, int32_t> || std::is_same_v<Held, int64_t>)
                return static_cast<int64_t>(held);
            else if constexpr (std::is_same_v<Held, uint32_t> || std::is_same_v<Held, uint64_t>)
                return static_cast<uint64_t>(held);
            else if constexpr (std::is_same_v<Held, float> || std::is_same_v<Held, double>)
                return static_cast<double>(held);
            else
                return nullptr;
        },
        value);
    return json{{"kind", "literal"}, {"value", std::move(literal)}};
}

// Picks the variant alternative from the declared dtype, not from how the number looks in JSON. A
// literal 3 declared fp32 comes back as a float, and declared uint64 as a uint64_t.
CudaKernelExpression::ScalarValue literalByDataType(const json &number, DataType dtype) {
    switch (dtype) {
        case DataType::INT32: return readJsonInteger<int32_t>(number, "value");
        case DataType::UINT32: return readJsonInteger<uint32_t>(number, "value");
        case DataType::INT64: return readJsonInteger<int64_t>(number, "value");
        case DataType::UINT64: return readJsonInteger<uint64_t>(number, "value");
        case DataType::FP32: return checkedJsonReal<float>(number, "Serialized expression", "value");
        case DataType::FP64: return checkedJsonReal<double>(number, "Serialized expression", "value");
        default:
            throw std::runtime_error("Unsupported CudaKernelExpression scalar dtype in serialized expression: " +
                                     TensorDescriptor::getElementTypeName(dtype));
    }
}

}  // namespace

// Writes arrays in declaration order, because deserialize() replays them into a builder and that
// order becomes the kernel's argument order. A launch spec is required since a callback has no
// JSON form.
json CudaKernelExpression::architectureJson() const {
    if (!launchSpec_.has_value())
        throw std::runtime_error("CudaKernelExpression '" + name_ +
                                 "' was built with a non-serializable launch callback. Use launchGrid1D(...) for "
                                 "CudaKernelExpressions that may be saved/loaded.");
    json object = json::object();
    // The higher version is used just when backward kernels are present, so a plain kernel keeps
    // the version 1 layout.
    object["schema_version"] = backward_.empty() ? 1 : 2;
    object["name"] = name_;
    object["source"] = source_;
    object["entry"] = entry_;
    // The hash covers the prelude as well as the user source, so a change to either shows up when
    // the kernel is read.
    object["compiled_source_hash"] = stableSourceHash(compiledSource());
    object["loaded_source_compilation_allowed"] = loadedSourceCompilationAllowed_;

    json inputs = json::array();
    for (const Spec &input : inputs_) {
        // The kind is a plain byte and could hold a value outside the enum. Without this check it
        // would be written as "unknown", which the reader refuses, and the mistake would surface
        // at load instead of at save.
        if (input.kind > Spec::HOST_RUNTIME_SCALAR)
            throw std::runtime_error("Unknown CudaKernelExpression tensor param kind.");
        inputs.push_back(json{{"name", input.name}, {"dtype", input.dtype}, {"kind", cudaKernelInputKindName(input.kind)}});
    }
    object["inputs"] = std::move(inputs);

    json outputs = json::array();
    for (const OutputParamSpec &output : outputs_) {
        json entry{{"name", output.name}, {"dtype", output.dtype}};
        // Writes either the input's name or the dimensions, never both; the reader chooses its
        // path by the presence of "like_input_name".
        if (!output.like.empty()) {
            entry["like_input_name"] = output.like;
        } else {
            json shape = json::array();
            for (const DimExpr &dim : output.shape)
                shape.push_back(dim.architectureJson());
            entry["shape"] = std::move(shape);
        }
        outputs.push_back(std::move(entry));
    }
    object["outputs"] = std::move(outputs);

    json scalars = json::array();
    for (const ScalarParamSpec &scalar : scalars_)
        scalars.push_back(json{{"name", scalar.name}, {"dtype", scalar.dtype}, {"value", scalarValueJson(scalar.value)}});
    object["scalars"] = std::move(scalars);
    object["launch"] = launchSpec_->architectureJson();

    if (!backward_.empty()) {
        json backward = json::array();
        for (const BackwardSpec &spec : backward_) {
            if (spec.kernel == nullptr)
                throw std::runtime_error("CudaKernelExpression '" + name_ + "' contains a null backward kernel.");
            // The JSON object keeps its keys sorted, so the saved text does not depend on the
            // iteration order of the unordered map.
            json gradients = json::object();
            for (const auto &[backwardOutput, forwardInput] : spec.inputGradients)
                gradients[backwardOutput] = forwardInput;
            // Recurses into the backward kernel, which therefore needs a launch spec of its own:
            // one built with a callback makes saving the forward kernel throw too.
            backward.push_back(json{{"forward_output_name", spec.forwardOutput},
                                    {"upstream_gradient_input_name", spec.upstreamGradientInput},
                                    {"input_gradients", std::move(gradients)},
                                    {"kernel", spec.kernel->architectureJson()}});
        }
        object["backward"] = std::move(backward);
    }
    return object;
}

// Replays the stored fields through Builder, so a loaded kernel meets the same rules as one
// declared in code. Refusals raised here directly are std::runtime_error, while those from the
// builder are std::invalid_argument, so a caller has to expect both.
CudaKernelExpression CudaKernelExpression::deserialize(const json &object, bool allowLoadedSourceCompilation) {
    // An object without a version counts as version 1.
    const auto schemaVersion = readJsonIntegerOr<int64_t>(object, "schema_version", 1);
    if (schemaVersion != 1 && schemaVersion != 2)
        throw std::runtime_error("Unsupported CudaKernelExpression schema_version: " + std::to_string(schemaVersion));
    Builder builder(object.at("name").get<std::string>());
    if (!object.is_object() || !object.contains("source"))
        throw std::runtime_error(
            "CudaKernelExpression serialized kernel does not contain plaintext CUDA source. Encrypted CUDA source must "
            "be verified and decrypted by ExpressionDefinition::deserialize before individual kernels are "
            "deserialized.");
    // Kept as a local copy because the builder takes its own, and the text is needed again for the
    // hash comparison at the end.
    const std::string source = object.at("source").get<std::string>();
    builder.source(source);
    builder.entry(object.at("entry").get<std::string>());

    // Array order is preserved by appending as it goes; sorting or grouping by kind here would
    // change which argument the kernel receives in each position.
    for (const json &element : object.at("inputs")) {
        std::string name = element.at("name").get<std::string>();
        const DataType dtype = element.at("dtype").get<DataType>();
        // An input without a "kind" is read as an ordinary tensor.
        const std::string kind = element.value("kind", std::string("tensor"));
        if (kind == "tensor")
            builder.input(std::move(name), dtype);
        else if (kind == "tensor_runtime_scalar")
            builder.tensorRuntimeScalarInput(std::move(name), dtype);
        else if (kind == "host_runtime_scalar")
            builder.hostRuntimeScalarInput(std::move(name), dtype);
        else
            throw std::runtime_error("Unknown CudaKernelExpression tensor param kind in serialized expression: " + kind);
    }

    for (const json &element : object.at("outputs")) {
        std::string name = element.at("name").get<std::string>();
        const DataType dtype = element.at("dtype").get<DataType>();
        if (element.contains("like_input_name")) {
            builder.outputLike(std::move(name), dtype, element.at("like_input_name").get<std::string>());
        } else {
            std::vector<DimExpr> shape;
            for (const json &dim : element.at("shape"))
                shape.push_back(DimExpr::deserialize(dim));
            builder.output(std::move(name), dtype, std::move(shape));
        }
    }

    // The dtype is read before the value because a literal can be interpreted only once its dtype
    // is known.
    for (const json &element : object.at("scalars")) {
        std::string name = element.at("name").get<std::string>();
        const DataType dtype = element.at("dtype").get<DataType>();
        const json &value = element.at("value");
        const std::string kind = value.at("kind").get<std::string>();
        if (kind == "dim_expr")
            builder.scalar(std::move(name), dtype, DimExpr::deserialize(value.at("value")));
        else if (kind == "literal")
            builder.scalar(std::move(name), dtype, literalByDataType(value.at("value"), dtype));
        else
            throw std::runtime_error("Unknown CudaKernelExpression scalar value kind in serialized expression: " + kind);
    }

    // Goes through launchGrid1D() rather than setting the spec directly, so a stored block size of
    // zero is refused as it would be in code. A loaded kernel thus has a launch spec and no
    // callback, and can be saved again.
    const LaunchSpec launch = LaunchSpec::deserialize(object.at("launch"));
    builder.launchGrid1D(launch.elements, launch.blockSize, launch.dynamicSharedBytes);

    // The backward field is consulted for version 2 alone, matching what the writer produces.
    if (schemaVersion == 2 && object.contains("backward")) {
        const json &backward = object.at("backward");
        if (!backward.is_array())
            throw std::runtime_error("CudaKernelExpression serialized backward field must be an array.");
        for (const json &entry : backward) {
            std::unordered_map<std::string, std::string> gradients;
            for (const auto &[backwardOutput, forwardInput] : entry.at("input_gradients").items())
                gradients.emplace(backwardOutput, forwardInput.get<std::string>());
            std::string upstream = entry.at("upstream_gradient_input_name").get<std::string>();
            // Passes the same permission down, because the nested kernel becomes const once stored
            // and could not be adjusted afterwards. A nested kernel with backward kernels of its
            // own can be read here, but build() of the enclosing kernel then refuses it.
            CudaKernelExpression kernel = deserialize(entry.at("kernel"), allowLoadedSourceCompilation);
            builder.backward(entry.at("forward_output_name").get<std::string>(), std::move(kernel), std::move(upstream),
                             std::move(gradients));
        }
    }

    // The cross-field rules run here, after all fields are in place, so duplicate names or a
    // mismatched backward kernel in the stored object are refused at this point.
    CudaKernelExpression kernel = builder.build();
    // Has to follow build(), which grants permission to whatever it makes.
    kernel.loadedSourceCompilationAllowed_ = allowLoadedSourceCompilation;
    // Compares against the current prelude plus the loaded source. A kernel saved with a different
    // prelude is therefore refused even when its own source is unchanged.
    const std::string storedHash = object.value("compiled_source_hash", std::string());
    if (!storedHash.empty() && storedHash != stableSourceHash(cudaKernelExpressionCompiledSourceForInspection(source)))
        throw std::runtime_error("CudaKernelExpression compiled_source_hash mismatch for loaded kernel '" +
                                 kernel.name_ + "'.");
    return kernel;
}

}  // namespace VexaImplementation
