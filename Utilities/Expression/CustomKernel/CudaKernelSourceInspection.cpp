#include "Utilities/Expression/CustomKernel/CudaKernelSourceInspection.h"

namespace VexaImplementation {

nlohmann::json cudaKernelSourceInspectionToJson(const CudaKernelSourceInspection &inspection) {
    nlohmann::json object{
        {"name", inspection.name},
        {"entrypoint", inspection.entrypoint},
        {"source", inspection.source},
        {"compiled_source", inspection.compiled_source},
        {"compiled_source_hash", inspection.compiled_source_hash},
        {"loaded_source_compilation_allowed", inspection.loaded_source_compilation_allowed},
        {"source_encrypted", inspection.source_encrypted},
    };
    const auto addIfSet = [&object](const char *key, const std::string &value) {
        if (!value.empty())
            object[key] = value;
    };
    addIfSet("source_encryption_algorithm", inspection.source_encryption_algorithm);
    addIfSet("source_decryption_key_fingerprint", inspection.source_decryption_key_fingerprint);
    addIfSet("signature_algorithm", inspection.signature_algorithm);
    addIfSet("signing_public_key_fingerprint", inspection.signing_public_key_fingerprint);
    addIfSet("signature", inspection.signature);
    return object;
}

nlohmann::json cudaKernelSourceInspectionListToJson(const std::vector<CudaKernelSourceInspection> &inspections) {
    nlohmann::json list = nlohmann::json::array();
    for (const CudaKernelSourceInspection &inspection : inspections)
        list.push_back(cudaKernelSourceInspectionToJson(inspection));
    return list;
}

}  // namespace VexaImplementation
