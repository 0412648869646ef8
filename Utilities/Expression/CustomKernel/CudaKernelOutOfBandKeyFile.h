// The file a save writes its out-of-band custom-kernel keys to, beside (never inside) the model.
#pragma once

#include "Utilities/Expression/CustomKernel/CudaKernelSourceProtection.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace VexaImplementation {

/// {"type": "vexa.cuda_kernel_expression_out_of_band_keys", "schema_version": 1, "network_name",
/// "status", "warning", "loaded_model_safety_disclaimer", "keys": [{"signing_public_key",
/// "source_decryption_key"}]}.
nlohmann::json cudaKernelOutOfBandKeyFileJson(const std::string &networkName, const std::string &status,
                                              const std::vector<CudaKernelOutOfBandKeys> &keys);

// Note [Key file writing]
// The key file holds secrets, so it is written owner-only (mode 0600) through a temporary file in the
// same folder that is renamed into place. A symbolic link at the path is refused, never followed. An
// existing key file keeps its earlier keys: the new ones are added (sorted, without duplicates), so a
// second save never loses the key of the first. Any other existing file is refused unless
// `overwrite` is set, which replaces it (and drops earlier keys).

/// Writes or extends the key file at `path` (see Note [Key file writing]). Throws std::runtime_error
/// for a symbolic link, an existing file that is not a key file (unless overwriting), a key file of
/// another network and any I/O failure; the file at `path` is then unchanged.
void writeCudaKernelOutOfBandKeyFile(const std::filesystem::path &path, const std::string &networkName,
                                     const std::string &status, const std::vector<CudaKernelOutOfBandKeys> &keys,
                                     bool overwrite);

/// What a save prints about its keys: their SHA-256 fingerprints and where the key file is; never a
/// key.
std::string cudaKernelOutOfBandKeysNotice(const std::vector<CudaKernelOutOfBandKeys> &keys,
                                          const std::filesystem::path &keyFilePath);

}  // namespace VexaImplementation
