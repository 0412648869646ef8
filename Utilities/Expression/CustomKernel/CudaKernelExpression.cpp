#include "Utilities/Expression/CustomKernel/CudaKernelExpression.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Expression/CustomKernel/StableSourceHash.h"
#include "Utilities/Expression/Serialization/DataTypeJson.h"
#include "Utilities/Expression/Serialization/JsonFieldReaders.h"

#include <stdexcept>
#include <string_view>
#include <unordered_set>

namespace VexaImplementation {
namespace {

using nlohmann::json;

// Gives user sources the fixed-width integer types without any system header, and makes the first
// line of the user source line 1 of "fused.cu" in compiler messages.
constexpr std::string_view kCompiledSourcePrelude =
    "\n"
    "#ifndef VEXA_CUDA_KERNEL_EXPRESSION_FIXED_WIDTH_TYPES\n"
    "#define VEXA_CUDA_KERNEL_EXPRESSION_FIXED_WIDTH_TYPES\n"
    "typedef signed char int8_t;\n"
    "typedef unsigned char uint8_t;\n"
    "typedef signed short int16_t;\n"
    "typedef unsigned short uint16_t;\n"
    "typedef signed int int32_t;\n"
    "typedef unsigned int uint32_t;\n"
    "typedef signed long long int64_t;\n"
    "typedef unsigned long long uint64_t;\n"
    "#endif\n"
    "#line 1 \"fused.cu\"\n";
static_assert(kCompiledSourcePrelude.size() == 387);

void validateName(const std::string &name, const std::string &word) {
    if (name.empty())
        throw std::invalid_argument("CudaKernelExpression " + word + " name cannot be empty.");
    if (name.size() >= 2 && name.starts_with("__"))
        throw std::invalid_argument("CudaKernelExpression " + word + " name cannot start with reserved prefix '__': " +
                                    name);
}

uint8_t kindFromName(const std::string &kind) {
    if (kind == "tensor")
        return CudaKernelExpression::TensorParamSpec::TENSOR;
    if (kind == "tensor_runtime_scalar")
        return CudaKernelExpression::TensorParamSpec::TENSOR_RUNTIME_SCALAR;
    if (kind == "host_runtime_scalar")
        return CudaKernelExpression::TensorParamSpec::HOST_RUNTIME_SCALAR;
    throw std::runtime_error("Unknown CudaKernelExpression tensor param kind in serialized expression: " + kind);
}

const char *inputWord(uint8_t kind) {
    switch (kind) {
        case CudaKernelExpression::TensorParamSpec::TENSOR_RUNTIME_SCALAR: return "tensor runtime scalar input";
        case CudaKernelExpression::TensorParamSpec::HOST_RUNTIME_SCALAR: return "host runtime scalar input";
        default: return "input";
    }
}

[[noreturn]] void refuseUnheldMember(const std::string &kernel, const std::string &member) {
    throw std::runtime_error("CudaKernelExpression '" + kernel + "' uses '" + member +
                             "', which kernel declarations in this build cannot hold; it cannot be loaded.");
}

// The cross-field rules of a declaration: source, entry point, at least one input and output, one
// name space for all parameters, and outputs shaped like tensor inputs only.
void validateDeclaration(const std::string &source, const std::string &entry,
                         const std::vector<CudaKernelExpression::TensorParamSpec> &inputs,
                         const std::vector<CudaKernelExpression::OutputParamSpec> &outputs) {
    if (source.empty())
        throw std::invalid_argument("CudaKernelExpression requires CUDA source.");
    if (entry.empty())
        throw std::invalid_argument("CudaKernelExpression requires an entrypoint.");
    if (inputs.empty())
        throw std::invalid_argument("CudaKernelExpression requires at least one input.");
    if (outputs.empty())
        throw std::invalid_argument("CudaKernelExpression requires at least one output tensor.");
    std::unordered_set<std::string> names;
    std::unordered_set<std::string> tensorInputs;
    for (const auto &input : inputs) {
        if (!names.insert(input.name).second)
            throw std::invalid_argument("CudaKernelExpression duplicate parameter name for input: " + input.name);
        if (input.kind == CudaKernelExpression::TensorParamSpec::TENSOR)
            tensorInputs.insert(input.name);
    }
    for (const auto &output : outputs) {
        if (!names.insert(output.name).second)
            throw std::invalid_argument("CudaKernelExpression duplicate parameter name for output: " + output.name);
        if (!output.like.empty() && !tensorInputs.contains(output.like))
            throw std::invalid_argument("CudaKernelExpression output '" + output.name +
                                        "' must be declared like a tensor input, got unknown/non-tensor input '" +
                                        output.like + "'.");
    }
}

}  // namespace

const char *CudaKernelExpression::kindName(uint8_t kind) {
    switch (kind) {
        case TensorParamSpec::TENSOR: return "tensor";
        case TensorParamSpec::TENSOR_RUNTIME_SCALAR: return "tensor_runtime_scalar";
        case TensorParamSpec::HOST_RUNTIME_SCALAR: return "host_runtime_scalar";
        default: return "unknown";
    }
}

std::string CudaKernelExpression::compiledSource() const { return std::string(kCompiledSourcePrelude) + source_; }

std::string CudaKernelExpression::cacheSignature() const {
    std::string text = "name=" + name_ + "\n";
    text += "entry=" + entry_ + "\n";
    text += "source_hash=" + stableSourceHash(source_) + "\n";
    text += "inputs=";
    for (const TensorParamSpec &input : inputs_)
        text += input.name + ":" + kindName(input.kind) + ":" + TensorDescriptor::getElementTypeName(input.dtype) + ";";
    text += "\noutputs=";
    for (const OutputParamSpec &output : outputs_) {
        text += output.name + ":" + TensorDescriptor::getElementTypeName(output.dtype) + ":";
        text += output.like.empty() ? std::string("shape()") : "like(" + output.like + ")";
        text += ";";
    }
    // No by-value scalars and no serializable launch policy are held (Note [Kernel declaration subset]).
    text += "\nscalars=";
    text += "\nlaunch=<runtime_callback>";
    return text;
}

json CudaKernelExpression::architectureJson() const {
    json object = json::object();
    object["schema_version"] = 1;
    object["name"] = name_;
    object["source"] = source_;
    object["entry"] = entry_;
    object["compiled_source_hash"] = stableSourceHash(compiledSource());
    object["loaded_source_compilation_allowed"] = loadedSourceCompilationAllowed_;
    json inputs = json::array();
    for (const TensorParamSpec &input : inputs_) {
        if (input.kind > TensorParamSpec::HOST_RUNTIME_SCALAR)
            throw std::runtime_error("Unknown CudaKernelExpression tensor param kind.");
        inputs.push_back(json{{"name", input.name}, {"dtype", input.dtype}, {"kind", kindName(input.kind)}});
    }
    object["inputs"] = std::move(inputs);
    json outputs = json::array();
    for (const OutputParamSpec &output : outputs_) {
        json entry{{"name", output.name}, {"dtype", output.dtype}};
        if (output.like.empty())
            entry["shape"] = json::array();
        else
            entry["like_input_name"] = output.like;
        outputs.push_back(std::move(entry));
    }
    object["outputs"] = std::move(outputs);
    object["scalars"] = json::array();
    return object;
}

std::shared_ptr<const CudaKernelExpression> CudaKernelExpression::deserialize(const json &object,
                                                                              bool allowLoadedSourceCompilation) {
    const auto schemaVersion = readJsonIntegerOr<int64_t>(object, "schema_version", 1);
    if (schemaVersion != 1 && schemaVersion != 2)
        throw std::runtime_error("Unsupported CudaKernelExpression schema_version: " + std::to_string(schemaVersion));
    const std::string name = object.at("name").get<std::string>();
    validateName(name, "kernel");
    if (!object.is_object() || !object.contains("source"))
        throw std::runtime_error(
            "CudaKernelExpression serialized kernel does not contain plaintext CUDA source. Encrypted CUDA source must "
            "be verified and decrypted by ExpressionDefinition::deserialize before individual kernels are "
            "deserialized.");
    const std::string source = object.at("source").get<std::string>();
    const std::string entry = object.at("entry").get<std::string>();
    validateName(entry, "entrypoint");

    std::vector<TensorParamSpec> inputs;
    for (const json &element : object.at("inputs")) {
        TensorParamSpec input;
        input.name = element.at("name").get<std::string>();
        input.dtype = element.at("dtype").get<DataType>();
        input.kind = kindFromName(element.value("kind", std::string("tensor")));
        validateName(input.name, inputWord(input.kind));
        if (input.kind == TensorParamSpec::HOST_RUNTIME_SCALAR && input.dtype != DataType::FP32)
            throw std::invalid_argument("CudaKernelExpression host runtime scalar dtype '" +
                                        TensorDescriptor::getElementTypeName(input.dtype) +
                                        "' is not supported. Host runtime scalars are currently bound as fp32 values.");
        inputs.push_back(std::move(input));
    }

    std::vector<OutputParamSpec> outputs;
    for (const json &element : object.at("outputs")) {
        OutputParamSpec output;
        output.name = element.at("name").get<std::string>();
        output.dtype = element.at("dtype").get<DataType>();
        validateName(output.name, "output");
        if (element.contains("like_input_name")) {
            output.like = element.at("like_input_name").get<std::string>();
            validateName(output.like, "input");
        } else {
            const json &shape = element.at("shape");
            if (shape.empty())
                throw std::invalid_argument("CudaKernelExpression output '" + output.name +
                                            "' requires a non-empty shape. Use scalar outputs as shape {1}.");
            refuseUnheldMember(name, "outputs[].shape");
        }
        outputs.push_back(std::move(output));
    }

    if (!object.at("scalars").empty())
        refuseUnheldMember(name, "scalars");
    if (object.contains("launch"))
        refuseUnheldMember(name, "launch");
    if (schemaVersion == 2 && object.contains("backward"))
        refuseUnheldMember(name, "backward");

    validateDeclaration(source, entry, inputs, outputs);
    auto kernel = std::make_shared<const CudaKernelExpression>(name, source, entry, std::move(inputs),
                                                               std::move(outputs), allowLoadedSourceCompilation);
    const std::string storedHash = object.value("compiled_source_hash", std::string());
    if (!storedHash.empty() && storedHash != stableSourceHash(kernel->compiledSource()))
        throw std::runtime_error("CudaKernelExpression compiled_source_hash mismatch for loaded kernel '" + name + "'.");
    return kernel;
}

}  // namespace VexaImplementation
