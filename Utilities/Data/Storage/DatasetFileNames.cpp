// See DatasetFileNames.h.
#include "Utilities/Data/Storage/DatasetFileNames.h"

#include <stdexcept>

namespace VexaImplementation {

// Builds numbered dataset file names and joins manifest names to the dataset directory after
// checking their form.
std::string datasetNumberedFileName(std::string_view prefix, uint64_t index, std::string_view suffix) {
    std::string digits = std::to_string(index);
    // Longer numbers are kept whole: 1234567 stays seven digits.
    if (digits.size() < 6)
        digits.insert(0, 6 - digits.size(), '0');
    std::string name(prefix);
    name += digits;
    name += suffix;
    return name;
}

bool isDatasetRelativeFileName(std::string_view file) {
    if (file.empty() || file.front() == '/')
        return false;
    size_t componentStart = 0;
    // The bound includes size() so that a trailing slash yields one last empty component: "a/"
    // reaches start 2 and is refused.
    while (componentStart <= file.size()) {
        size_t componentEnd = file.find('/', componentStart);
        if (componentEnd == std::string_view::npos)
            componentEnd = file.size();
        const std::string_view component = file.substr(componentStart, componentEnd - componentStart);
        if (component.empty() || component == "." || component == "..")
            return false;
        componentStart = componentEnd + 1;
    }
    return file.find('\\') == std::string_view::npos && file.find('\0') == std::string_view::npos;
}

// Returns the very reference it was given, so the result lives only as long as the caller's
// string.
const std::string &checkedDatasetRelativeFileName(const std::string &file, std::string_view owner) {
    if (!isDatasetRelativeFileName(file))
        throw std::runtime_error(std::string(owner) + " manifest file name '" + file +
                                 "' must be a relative path inside the dataset directory.");
    return file;
}

std::filesystem::path resolveDatasetFile(const std::filesystem::path &directory, const std::string &file,
                                         std::string_view owner) {
    // The check must precede the join, because an absolute right-hand path would replace the
    // directory.
    return directory / checkedDatasetRelativeFileName(file, owner);
}

}  // namespace VexaImplementation
