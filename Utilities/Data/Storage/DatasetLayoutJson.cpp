// The layout layer of a dataset manifest: DatasetLayout to and from JSON, and layout-only manifest files.
#include "Utilities/Data/Storage/DatasetLayout.h"

#include "Utilities/Common/CheckedJsonInteger.h"
#include "Utilities/Data/Storage/AtomicFileWrite.h"
#include "Utilities/Data/Storage/DatasetFileNames.h"
#include "Utilities/Common/SavedJsonDocument.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>
#include <tuple>

using nlohmann::json;
using VexaImplementation::checkedJsonIntegerList;
using VexaImplementation::checkedJsonMember;
using VexaImplementation::checkedJsonMemberOr;

namespace {

// Passed to the checked JSON readers as their context argument for the fields outside sequences,
// together with a per-entry detail such as "of tensor 'x'".
constexpr const char *kLayoutContext = "DatasetLayout manifest";
constexpr const char *kSequenceContext = "DatasetLayout window source sequence";

using Mode = DatasetLayout::WindowedTensorReferenceMode;

// Throws std::runtime_error for the rules tested in this code. Keys read through at() and get()
// raise nlohmann's own exceptions instead, which do not derive from std::runtime_error, so a
// caller handling bad manifests has to expect both kinds.
[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }

// Gives the text stored under "reference_mode". fromJson maps the same two strings back, so a new
// mode needs a case here and a branch there, or written manifests cannot be read again.
const char *modeText(Mode mode) {
    switch (mode) {
        case Mode::Indexed: return "indexed";
        case Mode::Affine: return "affine";
    }
    // Reached only when the value is neither enumerator, for example a 2 cast to Mode. Because
    // fail never returns, the function needs no return statement here.
    fail("Unsupported DatasetLayout windowed reference mode.");
}

// Orders entries without copying them or touching the layout's own list, by sorting pointers into
// `specs`. The pointers hold only while that vector is alive and unchanged. `key` may return
// std::tie of members, since the references it holds point into the entries themselves and not
// into temporaries.
template <typename Spec, typename Key>
std::vector<const Spec *> sortedBy(const std::vector<Spec> &specs, Key key) {
    std::vector<const Spec *> sorted;
    for (const Spec &spec : specs)
        sorted.push_back(&spec);
    // std::sort is not stable, so entries with equal keys may come out in either order. The offset
    // keys therefore carry the name as a second part to settle ties.
    std::sort(sorted.begin(), sorted.end(), [&](const Spec *a, const Spec *b) { return key(*a) < key(*b); });
    return sorted;
}

// Writes the six keys that sequenceFromJson requires, so a key renamed or added has to change in
// both. nlohmann turns a brace list of pairs that each begin with a string into an object, which
// is what makes this an object and not an array.
json sequenceToJson(const DatasetLayout::WindowedTensorSourceSequence &sequence) {
    return json{{"key_hex", sequence.key_hex},           {"start_index", sequence.start_index},
                {"end_index_exclusive", sequence.end_index_exclusive}, {"offset_bytes", sequence.offset_bytes},
                {"num_steps", sequence.num_steps},       {"num_bytes", sequence.num_bytes}};
}

// Reads one sequence, with all six fields required. The two indices are signed, so a sequence may
// start below zero, while offsets and counts are unsigned. Nothing is derived or compared here:
// num_steps is taken as written, not computed from the index range.
DatasetLayout::WindowedTensorSourceSequence sequenceFromJson(const json &value) {
    DatasetLayout::WindowedTensorSourceSequence sequence;
    sequence.key_hex = value.at("key_hex").get<std::string>();
    sequence.start_index = checkedJsonMember<int64_t>(value, "start_index", kSequenceContext);
    sequence.end_index_exclusive = checkedJsonMember<int64_t>(value, "end_index_exclusive", kSequenceContext);
    sequence.offset_bytes = checkedJsonMember<uint64_t>(value, "offset_bytes", kSequenceContext);
    sequence.num_steps = checkedJsonMember<uint64_t>(value, "num_steps", kSequenceContext);
    sequence.num_bytes = checkedJsonMember<uint64_t>(value, "num_bytes", kSequenceContext);
    return sequence;
}

// Shared by ragged tensors and window sources, so the file names of both pass the same
// relative-name check before they reach a spec. A storage object without "file" throws.
std::string storageFileFromJson(const json &storage) {
    return VexaImplementation::checkedDatasetRelativeFileName(storage.at("file").get<std::string>(), "DatasetLayout");
}

}  // namespace

// Builds one JSON object per list, keyed by entry name, with the name left out of the entry
// itself. The order of a list is not recorded: fromJson rebuilds it from offsets and names, so a
// layout whose lists were in another order comes back rearranged.
json DatasetLayout::toJson() const {
    // Runs before anything is built, so a layout that breaks a rule gives an exception and no
    // document.
    validate();
    json document = json::object();
    document["format"] = FORMAT;
    document["record_size_bytes"] = record_size_bytes;

    // Names become object keys, so names have to be unique within a list: a second tensor of the
    // same name would overwrite the first. This object is written even when there are no dense
    // tensors, because fromJson requires it.
    json tensorsJson = json::object();
    for (const TensorSpec *spec :
         sortedBy(tensorSpecs, [](const TensorSpec &s) { return std::tie(s.offset_bytes, s.name); }))
        tensorsJson[spec->name] = json{{"data_type", dataTypeToString(spec->data_type)},
                                       {"shape", spec->shape},
                                       {"offset_bytes", spec->offset_bytes},
                                       {"num_bytes", spec->num_bytes}};
    document["tensors"] = std::move(tensorsJson);

    // This list and the two window lists are left out when empty, and fromJson reads a missing key
    // as an empty list.
    if (!raggedTensorSpecs.empty()) {
        json raggedJson = json::object();
        for (const RaggedTensorSpec *spec : sortedBy(raggedTensorSpecs, [](const RaggedTensorSpec &s) {
                 return std::tie(s.reference_offset_bytes, s.name);
             })) {
            json entry = {{"data_type", dataTypeToString(spec->data_type)},
                          {"value_shape", spec->value_shape},
                          {"reference_offset_bytes", spec->reference_offset_bytes},
                          {"reference_num_bytes", spec->reference_num_bytes}};
            // The index type is written only beside a source. For a plain ragged tensor fromJson
            // leaves the member at its INT64 default.
            if (spec->source.has_value()) {
                entry["source"] = *spec->source;
                entry["index_data_type"] = dataTypeToString(spec->index_data_type);
            }
            // A spec without a file has no storage object, and its values_num_bytes is then not
            // written. num_values is derived, not stored in the spec: with 12 bytes per value and
            // 120 bytes of storage it is 10. fromJson repeats the calculation to check it.
            if (spec->file.has_value())
                entry["storage"] = json{{"file", *spec->file},
                                        {"num_bytes", spec->values_num_bytes},
                                        {"num_values", spec->storedValueCount()}};
            raggedJson[spec->name] = std::move(entry);
        }
        document["ragged_tensors"] = std::move(raggedJson);
    }

    if (!windowSourceSpecs.empty()) {
        json sourcesJson = json::object();
        for (const WindowedTensorSourceSpec *spec :
             sortedBy(windowSourceSpecs, [](const WindowedTensorSourceSpec &s) { return s.name; })) {
            json entry = {{"step_shape", spec->step_shape},
                          {"data_type", dataTypeToString(spec->data_type)},
                          {"key_data_type", dataTypeToString(spec->key_data_type)}};
            // Byte count and sequences go out only together with a file. A source without one
            // keeps just its step shape and types.
            if (spec->file.has_value()) {
                // An array keeps the sequences in the order of the spec, unlike the named entries
                // around it, and fromJson does not sort them either.
                json sequences = json::array();
                for (const WindowedTensorSourceSequence &sequence : spec->sequences)
                    sequences.push_back(sequenceToJson(sequence));
                entry["storage"] =
                    json{{"file", *spec->file}, {"num_bytes", spec->num_bytes}, {"sequences", std::move(sequences)}};
            }
            sourcesJson[spec->name] = std::move(entry);
        }
        document["window_sources"] = std::move(sourcesJson);
    }

    if (!windowedTensorSpecs.empty()) {
        json windowedJson = json::object();
        for (const WindowedTensorSpec *spec : sortedBy(windowedTensorSpecs, [](const WindowedTensorSpec &s) {
                 return std::tie(s.reference_offset_bytes, s.name);
             })) {
            // The window's data_type and key_data_type are not written. fromJson takes them from
            // the source named here, so they are stored once per source.
            json entry = {{"shape", spec->shape},
                          {"source", spec->source},
                          {"index_data_type", dataTypeToString(spec->index_data_type)},
                          {"reference_mode", modeText(spec->reference_mode)},
                          {"pad", json{{"mode", "constant"}, {"value", spec->pad_value}}}};
            // Only indexed windows have a reference inside the record. For an affine window both
            // keys are absent and read back as 0.
            if (spec->reference_mode == Mode::Indexed) {
                entry["reference_offset_bytes"] = spec->reference_offset_bytes;
                entry["reference_num_bytes"] = spec->reference_num_bytes;
            }
            if (spec->mask_name.has_value())
                entry["mask_name"] = *spec->mask_name;
            windowedJson[spec->name] = std::move(entry);
        }
        document["windowed_tensors"] = std::move(windowedJson);
    }
    return document;
}

// Reads the groups in dependency order, sources before the windows that look them up, then sorts
// each list and hands everything to the validating constructor. Checks made here concern the form
// of the document and facts the specs do not keep, such as num_values. Unknown keys are passed
// over without an error.
DatasetLayout DatasetLayout::fromJson(const json &document) {
    if (!document.is_object())
        fail("DatasetLayout manifest must be a JSON object.");
    const auto format = document.find("format");
    if (format == document.end() || !format->is_string())
        fail("DatasetLayout manifest is missing required string field 'format'.");
    // The match is exact, so a manifest with any other version text is refused before its
    // remaining fields are read.
    if (format->get<std::string>() != FORMAT)
        fail("DatasetLayout unsupported manifest format: " + format->get<std::string>());
    const uint64_t recordSize = checkedJsonMember<uint64_t>(document, "record_size_bytes", kLayoutContext);

    // The one list that must be present: at() throws when the key is missing, while the other
    // three are looked up with find.
    const json &tensorsJson = document.at("tensors");
    // Needed before items() is used: on an array, items() would yield the positions "0", "1" and
    // so on, and those would pass as tensor names. The other groups are checked for the same
    // reason.
    if (!tensorsJson.is_object())
        fail("DatasetLayout manifest tensors field must be an object.");
    std::vector<TensorSpec> tensors;
    for (const auto &[name, entry] : tensorsJson.items()) {
        TensorSpec spec;
        spec.name = name;
        spec.data_type = dataTypeFromString(entry.at("data_type").get<std::string>());
        const std::string detail = "of tensor '" + name + "'";
        spec.shape = checkedJsonIntegerList<uint64_t>(entry, "shape", kLayoutContext, detail);
        spec.offset_bytes = checkedJsonMember<uint64_t>(entry, "offset_bytes", kLayoutContext, detail);
        spec.num_bytes = checkedJsonMember<uint64_t>(entry, "num_bytes", kLayoutContext, detail);
        tensors.push_back(std::move(spec));
    }

    std::vector<RaggedTensorSpec> ragged;
    if (const auto raggedJson = document.find("ragged_tensors"); raggedJson != document.end()) {
        if (!raggedJson->is_object())
            fail("DatasetLayout manifest ragged_tensors field must be an object.");
        for (const auto &[name, entry] : raggedJson->items()) {
            RaggedTensorSpec spec;
            spec.name = name;
            spec.data_type = dataTypeFromString(entry.at("data_type").get<std::string>());
            const std::string detail = "of ragged tensor '" + name + "'";
            spec.value_shape = checkedJsonIntegerList<uint64_t>(entry, "value_shape", kLayoutContext, detail);
            spec.reference_offset_bytes = checkedJsonMember<uint64_t>(entry, "reference_offset_bytes", kLayoutContext, detail);
            spec.reference_num_bytes = checkedJsonMember<uint64_t>(entry, "reference_num_bytes", kLayoutContext, detail);
            // With a source, the index type must be given explicitly and does not fall back to
            // INT64. Without a source, an index_data_type in the entry is not looked at.
            if (entry.contains("source")) {
                spec.source = entry.at("source").get<std::string>();
                if (!entry.contains("index_data_type"))
                    fail("DatasetLayout ragged tensor '" + name + "' with a source is missing index_data_type.");
                spec.index_data_type = dataTypeFromString(entry.at("index_data_type").get<std::string>());
            }
            // Without a storage object the file stays unset and the byte count 0, which is the
            // form toJson writes for a spec that has no file.
            if (const auto storage = entry.find("storage"); storage != entry.end()) {
                spec.file = storageFileFromJson(*storage);
                spec.values_num_bytes = checkedJsonMember<uint64_t>(*storage, "num_bytes", kLayoutContext, detail + " storage");
                // storedValueCount works from data_type, value_shape and values_num_bytes, so all
                // three must be set before this line. For 12-byte values and num_bytes 120, only a
                // num_values of 10 is accepted; storage that does not divide into whole values
                // makes the call itself throw.
                if (checkedJsonMember<uint64_t>(*storage, "num_values", kLayoutContext, detail + " storage") !=
                    spec.storedValueCount())
                    fail("DatasetLayout ragged tensor '" + name + "' storage num_values does not match num_bytes.");
            }
            ragged.push_back(std::move(spec));
        }
    }

    std::vector<WindowedTensorSourceSpec> sources;
    if (const auto sourcesJson = document.find("window_sources"); sourcesJson != document.end()) {
        if (!sourcesJson->is_object())
            fail("DatasetLayout manifest window_sources field must be an object.");
        for (const auto &[name, entry] : sourcesJson->items()) {
            WindowedTensorSourceSpec spec;
            spec.name = name;
            spec.data_type = dataTypeFromString(entry.at("data_type").get<std::string>());
            const std::string detail = "of window source '" + name + "'";
            spec.step_shape = checkedJsonIntegerList<uint64_t>(entry, "step_shape", kLayoutContext, detail);
            spec.key_data_type = dataTypeFromString(entry.at("key_data_type").get<std::string>());
            if (const auto storage = entry.find("storage"); storage != entry.end()) {
                spec.file = storageFileFromJson(*storage);
                spec.num_bytes = checkedJsonMember<uint64_t>(*storage, "num_bytes", kLayoutContext, detail + " storage");
                const json &sequences = storage->at("sequences");
                // A range loop over a JSON object would walk its values and lose the keys, so the
                // type is tested first. An empty array passes this test and leaves the source with
                // no sequences.
                if (!sequences.is_array())
                    fail("DatasetLayout window source sequences must be an array.");
                for (const json &sequence : sequences)
                    spec.sequences.push_back(sequenceFromJson(sequence));
            }
            sources.push_back(std::move(spec));
        }
    }
    // Points into `sources`, so that vector must not grow or be sorted until the windows have been
    // read. This is why the sorting waits until the end of the function.
    std::map<std::string, const WindowedTensorSourceSpec *> sourcesByName;
    for (const WindowedTensorSourceSpec &source : sources)
        sourcesByName.emplace(source.name, &source);

    std::vector<WindowedTensorSpec> windowed;
    if (const auto windowedJson = document.find("windowed_tensors"); windowedJson != document.end()) {
        if (!windowedJson->is_object())
            fail("DatasetLayout manifest windowed_tensors field must be an object.");
        for (const auto &[name, entry] : windowedJson->items()) {
            WindowedTensorSpec spec;
            spec.name = name;
            spec.source = entry.at("source").get<std::string>();
            // Looked up early because the window takes its types from the source. An unknown name
            // has to stop here, as the iterator is dereferenced further down.
            const auto source = sourcesByName.find(spec.source);
            if (source == sourcesByName.end())
                fail("DatasetLayout windowed tensor '" + name + "' references unknown source '" + spec.source + "'.");
            // A missing pad object leaves pad_value at 0.0. When it is present, both "mode" and
            // "value" are required, and "constant" is the only mode accepted.
            if (const auto pad = entry.find("pad"); pad != entry.end()) {
                if (pad->at("mode").get<std::string>() != "constant")
                    fail("DatasetLayout windowed tensor '" + name + "' has unsupported pad mode.");
                spec.pad_value = checkedJsonMember<double>(*pad, "value", "DatasetLayout windowed tensor '" + name + "' pad");
            }
            if (entry.contains("mask_name"))
                spec.mask_name = entry.at("mask_name").get<std::string>();
            // There is no default mode: an entry without the field is refused rather than read as
            // indexed, although Indexed is the default of the spec member.
            const auto mode = entry.find("reference_mode");
            if (mode == entry.end() || !mode->is_string())
                fail("DatasetLayout windowed tensor '" + name +
                     "' is missing required string field 'reference_mode'. Retired windowed dataset manifests are "
                     "unsupported; rewrite the dataset using the current DatasetWriter.");
            // Copied from the source and not read from the entry, so a window loaded from a
            // manifest has the types of its source by construction.
            spec.data_type = source->second->data_type;
            spec.key_data_type = source->second->key_data_type;
            const std::string detail = "of windowed tensor '" + name + "'";
            spec.shape = checkedJsonIntegerList<uint64_t>(entry, "shape", kLayoutContext, detail);
            spec.index_data_type = dataTypeFromString(entry.at("index_data_type").get<std::string>());
            const std::string modeValue = mode->get<std::string>();
            // The inverse of modeText. The comparison is case-sensitive, so "Indexed" is rejected.
            if (modeValue == "indexed")
                spec.reference_mode = Mode::Indexed;
            else if (modeValue == "affine")
                spec.reference_mode = Mode::Affine;
            else
                fail("Unsupported DatasetLayout windowed reference mode: " + modeValue);
            // Both fields fall back to 0 because toJson omits them for affine windows.
            spec.reference_offset_bytes =
                checkedJsonMemberOr<uint64_t>(entry, "reference_offset_bytes", 0, kLayoutContext, detail);
            spec.reference_num_bytes = checkedJsonMemberOr<uint64_t>(entry, "reference_num_bytes", 0, kLayoutContext, detail);
            windowed.push_back(std::move(spec));
        }
    }

    // JSON objects are walked in key order, so the lists arrive sorted by name. Sorting by offset
    // restores record order: "a" at byte 8 and "b" at byte 0 arrive as a, b and end as b, a. It
    // matters because lookups and record packing follow list order.
    std::sort(tensors.begin(), tensors.end(), [](const TensorSpec &a, const TensorSpec &b) {
        return std::tie(a.offset_bytes, a.name) < std::tie(b.offset_bytes, b.name);
    });
    std::sort(ragged.begin(), ragged.end(), [](const RaggedTensorSpec &a, const RaggedTensorSpec &b) {
        return std::tie(a.reference_offset_bytes, a.name) < std::tie(b.reference_offset_bytes, b.name);
    });
    // Sources have no place in the record, so the name alone decides. From here on sourcesByName
    // must not be used, since its pointers may now refer to different entries.
    std::sort(sources.begin(), sources.end(),
              [](const WindowedTensorSourceSpec &a, const WindowedTensorSourceSpec &b) { return a.name < b.name; });
    // Affine windows written by toJson have offset 0 here, so several of them tie and are ordered
    // by name. They can also tie with an indexed window whose reference begins at byte 0.
    std::sort(windowed.begin(), windowed.end(), [](const WindowedTensorSpec &a, const WindowedTensorSpec &b) {
        return std::tie(a.reference_offset_bytes, a.name) < std::tie(b.reference_offset_bytes, b.name);
    });
    // The constructor runs validate() on the assembled layout, so rules spanning several lists are
    // applied only now, after every list is complete.
    return DatasetLayout(recordSize, std::move(tensors), std::move(sources), std::move(windowed), std::move(ragged));
}

void DatasetLayout::writeManifest(const std::filesystem::path &path) const {
    // The whole text is produced before the file is touched, so a layout that fails validation
    // leaves an existing manifest as it was. dump adds no final newline, hence the one appended
    // here.
    const std::string text = toJson().dump(2) + "\n";
    VexaImplementation::writeFileAtomically(path, text,
                                            "DatasetLayout failed to open manifest for writing: " + path.string(),
                                            "DatasetLayout failed while writing manifest: " + path.string());
}

DatasetLayout DatasetLayout::readManifest(const std::filesystem::path &path) {
    // Binary mode keeps the platform from translating line endings, so the parser gets the bytes
    // as stored.
    std::ifstream input(path, std::ios::binary);
    if (!input.is_open())
        fail("DatasetLayout failed to open manifest for reading: " + path.string());
    const json document = VexaImplementation::parseSavedJson("DatasetLayout manifest " + path.string(), input);
    // Having met the end of the file is the normal state after parsing, so eof alone is not an
    // error. A stream that failed without reaching the end means the read broke off. The test is
    // reached only if parseSavedJson returned normally.
    if (!input.good() && !input.eof())
        fail("DatasetLayout failed while reading manifest: " + path.string());
    return fromJson(document);
}
