// Parsing of the emulation's environment settings; see Note [Emulation settings].
#include "Runtime/EmulationSettings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace VexaEmulation {

namespace {

// Succeeds only when the whole text is a decimal number no larger than `maximum`; on failure
// `value` is left untouched. The first character must be a digit because strtoull would otherwise
// skip leading spaces and accept a sign, turning "-1" into a huge positive number.
bool parseUnsigned(const char *text, uint64_t maximum, uint64_t &value) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    // errno reveals a number too large for strtoull, which is why it is cleared first; the `*end`
    // test rejects trailing text such as the "k" in "64k".
    if (errno != 0 || *end != '\0' || parsed > maximum) return false;
    value = parsed;
    return true;
}

// Applies one variable at a time and keeps the first error: once `settings.error` is set, later
// reads leave their fields alone. Both members are references, so the lookup and the settings must
// outlive the reader.
struct Reader {
    const std::function<const char *(const char *)> &lookup;
    EmulationSettings &settings;

    // Reads `name` into `value` when set; a bad value records the error sentence.
    template <typename T>
    void read(const char *name, T &value, uint64_t minimum, uint64_t maximum) {
        const char *text = lookup(name);
        if (text == nullptr || !settings.error.empty()) return;
        uint64_t parsed = 0;
        // A variable set to an empty string is an error, unlike an unset one, which keeps the
        // field's default.
        if (!parseUnsigned(text, maximum, parsed) || parsed < minimum) {
            settings.error = std::string(name) + "=\"" + text + "\" is not an integer in [" +
                             std::to_string(minimum) + ", " + std::to_string(maximum) + "]";
            return;
        }
        // Lossless only while the caller's `maximum` fits in T, hence the `intMax` bound for the
        // int fields below.
        value = static_cast<T>(parsed);
    }
};

}  // namespace

EmulationSettings parseEmulationSettings(const std::function<const char *(const char *)> &lookup) {
    EmulationSettings settings;
    Reader reader{lookup, settings};
    constexpr uint64_t intMax = std::numeric_limits<int>::max();
    reader.read("VEXA_EMULATED_GPU_COUNT", settings.deviceCount, 0, 16);
    reader.read("VEXA_EMULATED_GPU_MEMORY_BYTES", settings.memoryBytes, 1ull << 20, 1ull << 44);
    reader.read("VEXA_EMULATED_GPU_SM_COUNT", settings.multiProcessorCount, 1, 1024);
    reader.read("VEXA_EMULATED_GPU_L2_BYTES", settings.l2CacheBytes, 0, intMax);
    reader.read("VEXA_EMULATED_GPU_PERSISTING_L2_MAX_BYTES", settings.persistingL2MaxBytes, 0, intMax);
    reader.read("VEXA_EMULATED_GPU_ACCESS_POLICY_MAX_WINDOW_BYTES", settings.accessPolicyMaxWindowBytes, 0,
                intMax);
    // Switches are read through an int that starts at the default, so an unset variable leaves 1
    // and the flag true.
    int peer = 1;
    reader.read("VEXA_EMULATED_GPU_PEER_ACCESS", peer, 0, 1);
    settings.peerAccess = peer == 1;
    int submitterRuns = 1;
    reader.read("VEXA_EMULATION_SUBMITTER_RUNS_BRIEF_WORK", submitterRuns, 0, 1);
    settings.submitterRunsBriefWork = submitterRuns == 1;
    int followWork = 1;
    reader.read("VEXA_EMULATION_RUNNERS_FOLLOW_WORK", followWork, 0, 1);
    settings.runnersFollowWork = followWork == 1;

    if (const char *text = lookup("VEXA_EMULATED_GPU_COMPUTE_CAPABILITY"); text != nullptr && settings.error.empty()) {
        int major = 0, minor = 0;
        char trailing = 0;
        // The extra %c detects trailing text: "8.9" converts two items and passes, "8.9x" converts
        // three and "8" only one, so both fail. "8.10" fails on the minor range.
        if (std::sscanf(text, "%d.%d%c", &major, &minor, &trailing) != 2 || major < 1 || major > 20 || minor < 0 ||
            minor > 9) {
            settings.error = std::string("VEXA_EMULATED_GPU_COMPUTE_CAPABILITY=\"") + text +
                             "\" is not of the form major.minor (for example 8.9)";
        } else {
            settings.computeMajor = major;
            settings.computeMinor = minor;
        }
    }

    if (const char *text = lookup("VEXA_EMULATED_GPU_PCI_BUS_IDS"); text != nullptr && settings.error.empty()) {
        std::string list(text);
        size_t start = 0;
        // Each pass takes the text up to the next comma. For "3," the second pass starts at the
        // end of the string, gets an empty item and reports an error.
        while (settings.error.empty()) {
            size_t comma = list.find(',', start);
            std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            uint64_t id = 0;
            if (!parseUnsigned(item.c_str(), 255, id)) {
                settings.error = "VEXA_EMULATED_GPU_PCI_BUS_IDS=\"" + list +
                                 "\" is not a comma-separated list of bus ids in [0, 255]";
                break;
            }
            settings.pciBusIds.push_back(static_cast<int>(id));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        // Relies on `deviceCount` having been read above.
        if (settings.error.empty() && static_cast<int>(settings.pciBusIds.size()) != settings.deviceCount)
            settings.error = "VEXA_EMULATED_GPU_PCI_BUS_IDS=\"" + list + "\" names " +
                             std::to_string(settings.pciBusIds.size()) + " bus ids for " +
                             std::to_string(settings.deviceCount) + " devices";
    }
    // Without a list, three devices get bus ids 1, 2 and 3.
    if (settings.pciBusIds.empty())
        for (int device = 0; device < settings.deviceCount; ++device) settings.pciBusIds.push_back(device + 1);
    // Compares final values, defaults included: lowering only the L2 size to 33554432 fails,
    // because the persisting default of 50331648 then exceeds it.
    if (settings.error.empty() && settings.persistingL2MaxBytes > settings.l2CacheBytes)
        settings.error = "VEXA_EMULATED_GPU_PERSISTING_L2_MAX_BYTES exceeds the L2 cache size";
    return settings;
}

// The static initializer runs once, even with concurrent first callers, so the message prints at
// most once and later environment changes have no effect. The object is never deleted, so the
// reference stays valid during process exit.
const EmulationSettings &emulationSettings() {
    static const EmulationSettings *settings = [] {
        auto *parsed = new EmulationSettings(parseEmulationSettings([](const char *name) { return std::getenv(name); }));
        if (!parsed->error.empty()) {
            std::fprintf(stderr, "Vexa emulated GPU: invalid setting: %s; every CUDA call fails with "
                                 "cudaErrorInitializationError\n", parsed->error.c_str());
            std::fflush(stderr);
        }
        return parsed;
    }();
    return *settings;
}

}  // namespace VexaEmulation
