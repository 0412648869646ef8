// Test helper: a saved network archive rewritten with an edited model document or without some of
// its files, as a damaged or hand-edited archive would reach a loader.
#pragma once

#include "Utilities/TarFile/TarReader.h"
#include "Utilities/TarFile/TarWriter.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace VexaTest {

/// Every file of the archive `name` in `directory`, as bytes.
inline std::map<std::string, std::string> readArchiveFiles(const std::filesystem::path &directory,
                                                           const std::string &name) {
    using VexaImplementation::Tensor;
    vexa_file::TarReader reader(name, directory);
    std::map<std::string, std::string> files;
    for (const auto &[path, fragments] : reader.getArchiveEntries()) {
        (void)fragments;
        const uint64_t size = reader.getFileSize(path);
        Tensor bytes(
            VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
            VexaImplementation::TensorDescriptor(VexaImplementation::DataType::UINT8, {std::max<uint64_t>(size, 1)}));
        if (size != 0)
            reader.readFile(path, bytes);
        files[path] = std::string(reinterpret_cast<const char *>(bytes.getMemPtr<uint8_t>()), size);
    }
    return files;
}

/// Writes `files` (none empty) as the single-shard archive `name` in `directory`, replacing what is there.
inline void writeArchiveFiles(const std::filesystem::path &directory, const std::string &name,
                              const std::map<std::string, std::string> &files) {
    using VexaImplementation::Tensor;
    std::filesystem::remove_all(directory);
    vexa_file::TarWriter writer(name, 1ull << 30, 1ull << 20);
    std::vector<Tensor> kept;
    for (const auto &[path, text] : files) {
        Tensor bytes(VexaImplementation::TensorPlacement(VexaImplementation::TensorPlacement::MemDevices::CPU),
                     VexaImplementation::TensorDescriptor(VexaImplementation::DataType::UINT8,
                                                          {std::max<size_t>(text.size(), 1)}));
        std::memcpy(bytes.getMemPtr<uint8_t>(), text.data(), text.size());
        writer.addArchiveFile(path, bytes);
        kept.push_back(bytes);
    }
    writer.createArchive(directory, true);
}

/// The first saved layer entry of `model` whose "layer_type" is `type`.
inline nlohmann::json &savedLayerOfType(nlohmann::json &model, const std::string &type) {
    for (nlohmann::json &layer : model.at("layers"))
        if (layer.value("layer_type", "") == type)
            return layer;
    throw std::logic_error("The saved model has no layer of type " + type + ".");
}

/// Sets `member` of every saved layer entry of `model` that has it to `value`, or erases it when
/// `value` is null.
inline void setLayerMember(nlohmann::json &model, const std::string &member, const nlohmann::json &value) {
    for (nlohmann::json &layer : model.at("layers"))
        if (layer.contains(member)) {
            if (value.is_null())
                layer.erase(member);
            else
                layer[member] = value;
        }
}

/// Rewrites the archive `name` in `directory` with its model document "<name>.vexa.json" passed
/// through `edit` and the files of `drop` left out.
inline void rewriteArchive(const std::filesystem::path &directory, const std::string &name,
                           const std::function<void(nlohmann::json &)> &edit, const std::set<std::string> &drop = {}) {
    std::map<std::string, std::string> files = readArchiveFiles(directory, name);
    nlohmann::json model = nlohmann::json::parse(files.at(name + ".vexa.json"));
    edit(model);
    files[name + ".vexa.json"] = model.dump();
    for (const std::string &file : drop)
        files.erase(file);
    writeArchiveFiles(directory, name, files);
}

}  // namespace VexaTest
