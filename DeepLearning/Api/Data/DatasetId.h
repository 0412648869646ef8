// The identity of a dataset: a canonical lower-case UUID text.
#pragma once

#include <string>
#include <string_view>

namespace Vexa {

/// Carried by every dataset directory so that split manifests and caches made for one dataset are
/// never applied to another. The text is the identity: it is what is stored, compared and written.
class DatasetId {
   public:
    /// Throws std::runtime_error unless `text` is 36 characters of lower-case hexadecimal digits with
    /// "-" at positions 8, 13, 18 and 23.
    explicit DatasetId(std::string text);

    /// A fresh random identity (version 4) from the platform's non-deterministic source.
    static DatasetId generate();
    /// The identity derived from `material` by SHA-256 (version 8): the same bytes always give the
    /// same identity, on every machine.
    static DatasetId fromStableMaterial(std::string_view material);

    const std::string &toString() const { return text; }
    bool operator==(const DatasetId &other) const { return text == other.text; }

   private:
    std::string text;
};

}  // namespace Vexa
