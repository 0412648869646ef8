/*
 * Builds the JSON document holding a save's keys and puts it on disk so that either the old file
 * or the complete new one stands at the path. writeCudaKernelOutOfBandKeyFile examines the path
 * first, merges in the keys that readExistingKeys finds there, renders the text, and then writes,
 * flushes and renames a temporary file. Failures of these steps surface as exceptions carrying the
 * system's error text. The notice for the user is built separately and shows fingerprints in place
 * of keys.
 */
#include "Utilities/Expression/CustomKernel/CudaKernelOutOfBandKeyFile.h"

#include "Utilities/Expression/CustomKernel/CudaKernelCrypto.h"
#include "Utilities/Expression/CustomKernel/CudaKernelManifestSignature.h"
#include "Utilities/Expression/CustomKernel/CudaKernelSourceKeys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

namespace VexaImplementation {
namespace {

using nlohmann::json;

// Written into new files and demanded by readExistingKeys, so a changed value would make earlier
// key files be refused.
constexpr const char *kKeyFileType = "vexa.cuda_kernel_expression_out_of_band_keys";

[[noreturn]] void failIo(const std::string &what, const std::filesystem::path &path) {
    throw std::runtime_error("CudaKernelExpression key file " + what + " '" + path.string() + "': " + std::strerror(errno));
}

// The keys of an existing key file at `path`, read without following a link; throws for anything
// that is not a key file of `networkName`.
std::set<CudaKernelOutOfBandKeys> readExistingKeys(const std::filesystem::path &path, const std::string &networkName) {
    // O_NOFOLLOW makes the open itself fail on a link, which also covers a link that appears after
    // the caller's lstat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        failIo("cannot be read at", path);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            ::close(fd);
            failIo("cannot be read at", path);
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    // With exceptions off, malformed or empty text parses to a discarded value that is not an
    // object, so it ends in the same refusal as foreign JSON. The object test must come first
    // because value() throws on other JSON types.
    const json document = json::parse(text, nullptr, false);
    if (!document.is_object() || document.value("type", std::string()) != kKeyFileType ||
        !document.contains("keys") || !document.at("keys").is_array())
        throw std::runtime_error("CudaKernelExpression key file path '" + path.string() +
                                 "' holds a file that is not a key file; refusing to replace it.");
    // A missing name reads as empty and so matches just an empty networkName.
    if (document.value("network_name", std::string()) != networkName)
        throw std::runtime_error("CudaKernelExpression key file '" + path.string() + "' belongs to another network.");
    std::set<CudaKernelOutOfBandKeys> keys;
    // A member missing from an entry becomes an empty string, so a record with one key survives
    // the merge.
    for (const json &entry : document.at("keys"))
        keys.insert({entry.value("signing_public_key", std::string()), entry.value("source_decryption_key", std::string())});
    return keys;
}

// A single write may take fewer bytes than asked: if 4096 of 5000 are accepted, the next call
// starts at offset 4096 with 904 left. An interrupted call is repeated from the same offset.
void writeAll(int fd, const std::string &text, const std::filesystem::path &path) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            failIo("cannot be written at", path);
        }
        done += static_cast<size_t>(wrote);
    }
}

// Hashes the decoded key bytes, not the text, so prefix and letter case do not matter. For a
// source key this is the same digest that sourceKeyFromBytes records in the saved model, which
// lets a user match the two.
std::string keyFingerprint(const std::string &keyText) {
    return keyText.empty() ? std::string("-") : CudaKernelCrypto::sha256Hex(hexDecodeRaw(keyText));
}

}  // namespace

json cudaKernelOutOfBandKeyFileJson(const std::string &networkName, const std::string &status,
                                    const std::vector<CudaKernelOutOfBandKeys> &keys) {
    json list = json::array();
    for (const CudaKernelOutOfBandKeys &key : keys)
        list.push_back(json{{"signing_public_key", key.signingPublicKey}, {"source_decryption_key", key.sourceDecryptionKey}});
    return json{{"type", kKeyFileType},
                {"schema_version", 1},
                {"network_name", networkName},
                {"status", status},
                {"warning",
                 "Keep this file outside the saved model archive. A Vexa model containing CudaKernelExpression CUDA "
                 "source cannot be loaded or compiled from the saved artifact unless the Ed25519 public key and "
                 "AES-256-GCM source decryption key are preserved out of band."},
                {"loaded_model_safety_disclaimer", cudaKernelLoadedModelSafetyDisclaimer()},
                {"keys", std::move(list)}};
}

void writeCudaKernelOutOfBandKeyFile(const std::filesystem::path &path, const std::string &networkName,
                                     const std::string &status, const std::vector<CudaKernelOutOfBandKeys> &keys,
                                     bool overwrite) {
    // The set sorts the keys and drops duplicates, also when overwriting.
    std::set<CudaKernelOutOfBandKeys> merged(keys.begin(), keys.end());
    struct stat existing {};
    // lstat looks at the link itself, so even a link whose target is missing is found and refused.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (S_ISLNK(existing.st_mode))
            throw std::runtime_error("CudaKernelExpression key file path '" + path.string() +
                                     "' is a symbolic link; refusing to follow it.");
        // This holds with overwrite too: the flag permits replacing a regular file, not a folder
        // or a device.
        if (!S_ISREG(existing.st_mode))
            throw std::runtime_error("CudaKernelExpression key file path '" + path.string() +
                                     "' is not a regular file; refusing to replace it.");
        if (!overwrite) {
            const std::set<CudaKernelOutOfBandKeys> earlier = readExistingKeys(path, networkName);
            merged.insert(earlier.begin(), earlier.end());
        }
    } else if (errno != ENOENT) {
        // ENOENT is the normal first save; another error stops here, before anything has been
        // created.
        failIo("cannot be examined at", path);
    }

    const std::string text =
        cudaKernelOutOfBandKeyFileJson(networkName, status, {merged.begin(), merged.end()}).dump(2) + "\n";
    // The temporary file shares the target's folder because rename cannot cross file systems. For
    // "keys.json" the pattern is ".keys.json.XXXXXX", and mkstemp overwrites the six X in this
    // string, which the later unlink and rename rely on.
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkstemp creates the file with mode 0600 and O_EXCL, so nothing else can have opened it.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        failIo("cannot be created beside", path);
    const auto discard = [&] {
        ::close(fd);
        ::unlink(temporary.c_str());
    };
    try {
        if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
            failIo("permissions cannot be set for", path);
        writeAll(fd, text, path);
        // Flushed before the rename, so that a crash does not leave the final name on contents
        // that had not reached the disk.
        if (::fsync(fd) != 0)
            failIo("cannot be flushed at", path);
    } catch (...) {
        discard();
        throw;
    }
    // Kept outside the try block because discard would close the descriptor a second time. A
    // delayed write error can still show up here, so the file is not moved into place unless close
    // succeeds.
    if (::close(fd) != 0) {
        ::unlink(temporary.c_str());
        failIo("cannot be closed at", path);
    }
    // rename replaces an existing file in one step; if it fails, the earlier key file is still
    // there.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        failIo("cannot be moved into place at", path);
    }
}

std::string cudaKernelOutOfBandKeysNotice(const std::vector<CudaKernelOutOfBandKeys> &keys,
                                          const std::filesystem::path &keyFilePath) {
    std::string text = "CudaKernelExpression out-of-band keys were written to '" + keyFilePath.string() +
                       "' (keep that file outside the saved model archive).";
    for (const CudaKernelOutOfBandKeys &key : keys)
        text += "\n  signing public key fingerprint " + keyFingerprint(key.signingPublicKey) +
                ", source decryption key fingerprint " + keyFingerprint(key.sourceDecryptionKey);
    return text;
}

}  // namespace VexaImplementation
