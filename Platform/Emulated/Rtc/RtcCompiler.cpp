// Module builds and the compile cache; see Note [Emulated run-time compilation].
#include "Rtc/RtcCompiler.h"

#include "Rtc/RtcEntryScanner.h"
#include "Rtc/RtcFiles.h"
#include "Rtc/RtcHash.h"
#include "Rtc/RtcImage.h"
#include "Rtc/RtcModuleSupport.h"
#include "Rtc/RtcOptions.h"
#include "Rtc/RtcProcess.h"
#include "Rtc/RtcToolchain.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <sys/stat.h>

namespace VexaEmulation {

namespace {

std::atomic<uint64_t> hostCompilations{0};

// Note [Compile cache entries]
// An entry is the magic, the size of the rest of the entry and its checksum (FNV-1a 64, both
// little-endian u64), then the sized key, log and image. Processes share the cache: an entry is
// published whole (written to a temporary file in the same directory, flushed to disk, renamed over
// the entry's name), and one whose size or checksum does not match what it records, or whose key is
// not the compile's, is a miss that is rebuilt and published again: what a damaged file holds is
// never handed out, the log included (the image also carries a checksum of its own). Entries of the
// earlier format, which recorded neither, have another magic and are rebuilt the same way.
constexpr char cacheEntryMagic[8] = {'V', 'E', 'X', 'A', 'R', 'T', 'C', '2'};
constexpr size_t cacheEntryHeaderSize = sizeof(cacheEntryMagic) + 2 * sizeof(uint64_t);
constexpr char programFileName[] = "vexa_rtc_program.cpp";
constexpr char moduleFileName[] = "vexa_rtc_module.so";

std::string hex64(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
    return text;
}

void appendSized(std::string &out, std::string_view part) {
    const uint64_t size = part.size();
    out.append(reinterpret_cast<const char *>(&size), sizeof(size));
    out.append(part);
}

bool readSized(std::string_view &in, std::string_view &part) {
    uint64_t size = 0;
    if (in.size() < sizeof(size)) return false;
    std::memcpy(&size, in.data(), sizeof(size));
    in.remove_prefix(sizeof(size));
    if (size > in.size()) return false;
    part = in.substr(0, size);
    in.remove_prefix(size);
    return true;
}

// The program name as it may appear in a #line directive (NVRTC's default when none was given).
std::string displayName(const std::string &programName) {
    std::string name;
    for (char c : programName) {
        if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) name += c;
    }
    return name.empty() ? std::string("default_program") : name;
}

// A header name may only name a file inside the scratch directory.
bool safeIncludeName(const std::string &name) {
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
    size_t start = 0;
    while (start <= name.size()) {
        const size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part(name.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string programText(const RtcCompileRequest &request, const std::vector<KernelEntryName> &entries) {
    std::string text = "#line 1 \"" + displayName(request.programName) + "\"\n";
    text += request.source;
    text += "\n#line 1 \"<vexa-rtc-entries>\"\n";
    text += "extern \"C\" __attribute__((visibility(\"default\"))) const ::VexaEmulation::RtcModuleEntry *";
    text += VexaEmulation::rtcModuleEntriesSymbol;
    text += "(unsigned *count) {\n";
    if (entries.empty()) {
        text += "    *count = 0;\n    return nullptr;\n}\n";
        return text;
    }
    text += "    static const ::VexaEmulation::RtcModuleEntry entries[] = {\n";
    for (const KernelEntryName &entry : entries) {
        text += "        ::VexaEmulation::makeRtcModuleEntry<&::" + entry.qualifiedName + ">(\"" + entry.name + "\"),\n";
    }
    text += "    };\n    *count = sizeof(entries) / sizeof(entries[0]);\n    return entries;\n}\n";
    return text;
}

// Scratch paths in compiler messages mean nothing to the caller.
std::string cleanLog(std::string log, const std::string &scratch) {
    const std::string prefix = scratch + "/";
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at)) log.erase(at, prefix.size());
    return log;
}

std::string cacheKey(const RtcCompileRequest &request, const RtcPrelude &prelude,
                     const std::vector<std::string> &arguments, uint32_t architecture) {
    std::string key;
    appendSized(key, rtcToolchain().compilerIdentity);
    appendSized(key, rtcToolchain().emulationLibrary);
    appendSized(key, prelude.version);
    for (const std::string &argument : arguments) appendSized(key, argument);
    appendSized(key, std::to_string(architecture));
    appendSized(key, displayName(request.programName));
    for (const RtcHeader &header : request.headers) {
        appendSized(key, header.includeName);
        appendSized(key, header.content);
    }
    appendSized(key, request.source);
    return key;
}

struct CachedBuild {
    std::string log;
    std::vector<char> image;
};

/// The entry for `key`, `log` and `image` (Note [Compile cache entries]).
std::string cacheEntry(const std::string &key, const std::string &log, const std::vector<char> &image) {
    std::string payload;
    appendSized(payload, key);
    appendSized(payload, log);
    appendSized(payload, std::string_view(image.data(), image.size()));
    std::string entry(cacheEntryMagic, sizeof(cacheEntryMagic));
    const uint64_t size = payload.size(), checksum = fnv1a64(payload);
    entry.append(reinterpret_cast<const char *>(&size), sizeof(size));
    entry.append(reinterpret_cast<const char *>(&checksum), sizeof(checksum));
    return entry + payload;
}

std::optional<CachedBuild> readCacheEntry(const std::string &path, const std::string &key) {
    const std::optional<std::string> content = readWholeFile(path);
    if (!content || content->size() < cacheEntryHeaderSize ||
        std::memcmp(content->data(), cacheEntryMagic, sizeof(cacheEntryMagic)) != 0) {
        return std::nullopt;
    }
    uint64_t size = 0, checksum = 0;
    std::memcpy(&size, content->data() + sizeof(cacheEntryMagic), sizeof(size));
    std::memcpy(&checksum, content->data() + sizeof(cacheEntryMagic) + sizeof(size), sizeof(checksum));
    std::string_view in(*content);
    in.remove_prefix(cacheEntryHeaderSize);
    if (size != in.size() || checksum != fnv1a64(in)) return std::nullopt;
    std::string_view storedKey, log, image;
    if (!readSized(in, storedKey) || !readSized(in, log) || !readSized(in, image) || !in.empty()) return std::nullopt;
    if (storedKey != key) return std::nullopt;
    // A damaged entry is rebuilt rather than handed out.
    std::string reason;
    if (!decodeRtcImage(image.data(), image.size(), reason)) return std::nullopt;
    return CachedBuild{std::string(log), std::vector<char>(image.begin(), image.end())};
}

RtcCompileOutcome finish(nvrtcResult status, std::string log) {
    RtcCompileOutcome outcome;
    outcome.status = status;
    outcome.log = std::move(log);
    return outcome;
}

}  // namespace

std::string rtcCacheDirectory() { return resolveRtcCacheRoot(); }

uint64_t rtcHostCompilationCount() { return hostCompilations.load(); }

RtcCompileOutcome compileRtcProgram(const RtcCompileRequest &request) {
    const RtcTranslatedOptions options = translateNvrtcOptions(request.options);
    if (!options.valid) return finish(NVRTC_ERROR_INVALID_OPTION, options.error);
    for (const RtcHeader &header : request.headers) {
        if (!safeIncludeName(header.includeName)) {
            return finish(NVRTC_ERROR_INVALID_INPUT,
                          "nvrtc: error: header include name \"" + header.includeName +
                              "\" must be a relative path inside the program\n");
        }
    }

    const std::string root = resolveRtcCacheRoot();
    std::string error;
    if (!ensurePrivateDirectory(root, error) || !ensurePrivateDirectory(root + "/tmp", error) ||
        !ensurePrivateDirectory(root + "/modules", error)) {
        return finish(NVRTC_ERROR_BUILTIN_OPERATION_FAILURE, "nvrtc: error: " + error + "\n");
    }
    static std::once_flag sweep;
    std::call_once(sweep, [&root] { removeStaleScratchDirectories(root + "/tmp"); });
    const std::vector<std::string> common = rtcCommonArguments(options.codeGenerationArguments);
    RtcPrelude prelude;
    if (!prepareRtcPrelude(root, common, prelude, error)) {
        return finish(NVRTC_ERROR_BUILTIN_OPERATION_FAILURE, "nvrtc: error: " + error + "\n");
    }

    std::vector<std::string> arguments = common;
    arguments.insert(arguments.end(), prelude.includeArguments.begin(), prelude.includeArguments.end());
    arguments.insert(arguments.end(), options.sourceArguments.begin(), options.sourceArguments.end());
    arguments.insert(arguments.end(), {"-shared", "-Wl,-z,defs", "-Wl,-z,now", programFileName, "-o", moduleFileName,
                                       rtcToolchain().emulationLibrary});

    const std::string key = cacheKey(request, prelude, arguments, options.architecture);
    const std::string entryPath = root + "/modules/" + hex64(fnv1a64(key)) + ".entry";
    const auto deliver = [&options](std::string log, std::vector<char> image) {
        RtcCompileOutcome outcome = finish(NVRTC_SUCCESS, std::move(log));
        if (options.linkTimeOptimization) outcome.ltoImage = std::move(image);
        return outcome;
    };
    if (std::optional<CachedBuild> cached = readCacheEntry(entryPath, key)) {
        return deliver(std::move(cached->log), std::move(cached->image));
    }

    ScratchDirectory scratch(root + "/tmp", error);
    if (!scratch.valid()) return finish(NVRTC_ERROR_BUILTIN_OPERATION_FAILURE, "nvrtc: error: " + error + "\n");
    for (const RtcHeader &header : request.headers) {
        const std::string path = scratch.path() + "/" + header.includeName;
        // Create the header's sub-directories inside the scratch directory.
        for (size_t slash = header.includeName.find('/'); slash != std::string::npos;
             slash = header.includeName.find('/', slash + 1)) {
            ::mkdir((scratch.path() + "/" + header.includeName.substr(0, slash)).c_str(), 0700);
        }
        if (!writeFileAtomically(path, header.content, error)) {
            return finish(NVRTC_ERROR_BUILTIN_OPERATION_FAILURE, "nvrtc: error: " + error + "\n");
        }
    }
    const std::vector<KernelEntryName> entries = findKernelEntries(request.source);
    if (!writeNewFile(scratch.path() + "/" + programFileName, programText(request, entries), error)) {
        return finish(NVRTC_ERROR_BUILTIN_OPERATION_FAILURE, "nvrtc: error: " + error + "\n");
    }

    hostCompilations.fetch_add(1);
    const ProcessResult result = runProcess(arguments, scratch.path());
    std::string log = cleanLog(result.output, scratch.path());
    if (!result.started) return finish(NVRTC_ERROR_BUILTIN_OPERATION_FAILURE, "nvrtc: error: " + log + "\n");
    if (result.exitStatus != 0) {
        if (log.empty() || log.back() != '\n') log += '\n';
        log += "compilation of \"" + displayName(request.programName) + "\" failed.\n";
        return finish(NVRTC_ERROR_COMPILATION, std::move(log));
    }
    const std::optional<std::string> object = readWholeFile(scratch.path() + "/" + moduleFileName);
    if (!object || object->empty()) {
        return finish(NVRTC_ERROR_BUILTIN_OPERATION_FAILURE, "nvrtc: error: the compiler produced no module\n");
    }

    RtcImage image;
    image.kind = RtcImageKind::CompiledProgram;
    image.architecture = options.architecture;
    for (const KernelEntryName &entry : entries) image.entryNames.push_back(entry.name);
    image.sharedObject.assign(object->begin(), object->end());
    std::vector<char> encoded = encodeRtcImage(image);

    // A cache that cannot be written costs the next build its speed, never its result.
    std::string ignored;
    writeFileAtomically(entryPath, cacheEntry(key, log, encoded), ignored);
    return deliver(std::move(log), std::move(encoded));
}

}  // namespace VexaEmulation
