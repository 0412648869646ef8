// The rules that make a dataset layout valid, the exact comparison against a stored layout, and the
// building of a packed layout from shapes.
#include "Utilities/Data/Storage/DatasetLayout.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

namespace {

using Mode = DatasetLayout::WindowedTensorReferenceMode;

// A half-open byte range [start, end) that one item takes up inside a record. validate() collects
// these to test for overlap and to find the record's size. The label names the item in error
// messages and breaks ties when sorting.
struct RecordEntry {
    uint64_t start;
    uint64_t end;
    std::string label;
};

// Being [[noreturn]], it tells the compiler that control stops here, so the checks below can go on
// to use a value they have just tested.
[[noreturn]] void failDatasetLayoutValidation(const std::string &message) { throw std::runtime_error(message); }

std::string quoted(const std::string &name) { return "'" + name + "'"; }

// Checks the sources on their own, before any tensor is matched to one. Each source needs a
// distinct, non-empty name and an integer key type. The sequence rules apply only to sources that
// describe storage.
void validateWindowSources(const std::vector<DatasetLayout::WindowedTensorSourceSpec> &sources) {
    std::set<std::string> names;
    for (const auto &source : sources) {
        if (source.name.empty())
            failDatasetLayoutValidation("DatasetLayout window source names must be non-empty.");
        if (!names.insert(source.name).second)
            failDatasetLayoutValidation("DatasetLayout duplicate window source name: " + source.name);
        const uint64_t stepBytes = source.stepNumBytes();
        const std::string prefix = "DatasetLayout window source " + quoted(source.name);
        if (!isDatasetIntegerDataType(source.key_data_type))
            failDatasetLayoutValidation(prefix + " key dtype must be integer.");
        // Any one of the three signs of storage puts the source under the full set of rules, so a
        // half-filled source fails instead of passing as empty. Sources built by
        // fromTensorShapes() have none of these fields filled in from a shape and describe just
        // the type and step shape.
        const bool hasStorage = source.num_bytes != 0 || !source.sequences.empty() || source.file.has_value();
        if (!hasStorage)
            continue;
        if (!source.file.has_value() || source.file->empty())
            failDatasetLayoutValidation(prefix + " storage is missing source file.");
        // A fresh set for each source: a key must be unique within its source, while two sources
        // may use the same key.
        std::set<std::string> keys;
        uint64_t largestEnd = 0;
        for (const auto &sequence : source.sequences) {
            if (sequence.key_hex.empty())
                failDatasetLayoutValidation(prefix + " sequence has empty key_hex.");
            if (!keys.insert(sequence.key_hex).second)
                failDatasetLayoutValidation(prefix + " has duplicate source key.");
            if (sequence.num_steps == 0)
                failDatasetLayoutValidation(prefix + " sequence has zero steps.");
            // The end is exclusive, so an empty or reversed range stops here. The difference taken
            // below is therefore positive, which makes its cast to uint64_t lossless. For example,
            // a start of -2 and an end of 3 give 5 steps.
            if (sequence.end_index_exclusive <= sequence.start_index)
                failDatasetLayoutValidation(prefix + " sequence has invalid index bounds.");
            // The bounds of a crafted manifest can lie further apart than int64 can count.
            const int64_t boundSteps = VexaImplementation::checkedSubSigned(
                sequence.end_index_exclusive, sequence.start_index, "window source sequence bounds",
                VexaImplementation::datasetLayoutOverflowMessage);
            if (sequence.num_steps != static_cast<uint64_t>(boundSteps))
                failDatasetLayoutValidation(prefix + " sequence num_steps does not match bounds.");
            // The stored byte count must follow from the step count. With 12-byte steps, 5 steps
            // must state 60 bytes. The checked product keeps a huge step count from wrapping round
            // to a matching small number.
            if (checkedMul(sequence.num_steps, stepBytes, "window source sequence bytes") != sequence.num_bytes)
                failDatasetLayoutValidation(prefix + " sequence num_bytes does not match step shape.");
            // Sequences may be listed in any order, because the source's size is compared with the
            // furthest end and not with the last entry's end.
            largestEnd = std::max(largestEnd, checkedAdd(sequence.offset_bytes, sequence.num_bytes,
                                                         "window source sequence end"));
        }
        // A source that names a file but lists no sequences has a largest end of 0, so it must
        // state 0 bytes.
        if (source.num_bytes != largestEnd)
            failDatasetLayoutValidation(prefix + " bytes do not match source sequences.");
    }
}

}  // namespace

// Throws on the first broken rule and changes nothing. Sources are checked first, since the
// tensors that refer to them are compared with them. Each tensor loop then adds the byte ranges it
// reserves to one shared list, and the end of the method judges that list as a whole: ranges must
// not overlap, and the furthest end must be the record size.
void DatasetLayout::validate() const {
    if (tensorSpecs.empty() && windowedTensorSpecs.empty() && raggedTensorSpecs.empty())
        failDatasetLayoutValidation(
            "DatasetLayout must contain at least one tensor, windowed tensor, or ragged tensor.");

    validateWindowSources(windowSourceSpecs);

    // One namespace is shared by tensors, windowed tensors, their masks and ragged tensors, so a
    // name used in one group cannot be used again in another. Window sources have a separate
    // namespace, checked above.
    std::set<std::string> names;
    // Filled by both the windowed and the ragged loop, and used near the end to find sources that
    // no tensor uses.
    std::set<std::string> referencedSources;
    std::set<std::string> maskNames;
    std::vector<RecordEntry> entries;

    for (const TensorSpec &spec : tensorSpecs) {
        if (spec.name.empty())
            failDatasetLayoutValidation("DatasetLayout tensor names must be non-empty.");
        if (!names.insert(spec.name).second)
            failDatasetLayoutValidation("DatasetLayout duplicate tensor name: " + spec.name);
        // The size is worked out again from shape and type, so a stored num_bytes that disagrees
        // with them is caught before it is used as a range.
        const uint64_t expected = expectedNumBytes(spec.shape, spec.data_type, spec.name);
        if (spec.num_bytes != expected)
            failDatasetLayoutValidation("DatasetLayout tensor " + quoted(spec.name) + " num_bytes " +
                                        std::to_string(spec.num_bytes) + " does not match shape " +
                                        shapeToString(spec.shape) + " and dtype " + dataTypeToString(spec.data_type) +
                                        " expected " + std::to_string(expected) + ".");
        // The addition is checked because an offset close to the uint64_t maximum could otherwise
        // wrap to a small end and pass the bounds test below.
        const uint64_t end =
            checkedAdd(spec.offset_bytes, spec.num_bytes, "offset and num_bytes for tensor " + quoted(spec.name));
        if (end > record_size_bytes)
            failDatasetLayoutValidation("DatasetLayout tensor " + quoted(spec.name) +
                                        " extends past record_size_bytes.");
        entries.push_back({spec.offset_bytes, end, "tensor " + quoted(spec.name)});
    }

    for (const WindowedTensorSpec &spec : windowedTensorSpecs) {
        if (spec.name.empty())
            failDatasetLayoutValidation("DatasetLayout windowed tensor names must be non-empty.");
        if (!names.insert(spec.name).second)
            failDatasetLayoutValidation("DatasetLayout duplicate tensor name: " + spec.name);
        const WindowedTensorSourceSpec &source = windowedTensorSource(spec.source);
        referencedSources.insert(source.name);
        const std::string prefix = "DatasetLayout windowed tensor " + quoted(spec.name);
        // A windowed tensor repeats its source's value type, key type and step shape. The copies
        // must agree, because the source is what describes the stored steps.
        if (spec.data_type != source.data_type || spec.key_data_type != source.key_data_type ||
            spec.sourceStepDimensions() != source.step_shape)
            failDatasetLayoutValidation(prefix + " does not match source " + quoted(source.name) + ".");
        if (!isDatasetIntegerDataType(spec.index_data_type))
            failDatasetLayoutValidation(prefix + " index dtype must be integer.");
        // The result is dropped because the window's values take no room in the record. The call
        // matters only for the shapes it rejects.
        expectedNumBytes(spec.shape, spec.data_type, spec.name);
        // An affine window reserves nothing in the record, so both reference fields must be zero
        // and no range is added to the list.
        if (spec.reference_mode == Mode::Affine) {
            if (spec.reference_offset_bytes != 0 || spec.reference_num_bytes != 0)
                failDatasetLayoutValidation("DatasetLayout affine windowed tensor " + quoted(spec.name) +
                                            " must not reserve indexed reference bytes.");
        } else {
            // An indexed window keeps a key and an index in the record. An 8-byte key and a 4-byte
            // index, for instance, need a reference of exactly 12 bytes.
            const uint64_t referenceBytes = checkedAdd(spec.keyNumBytes(), spec.indexNumBytes(),
                                                       "windowed tensor reference bytes for " + quoted(spec.name));
            if (spec.reference_num_bytes != referenceBytes)
                failDatasetLayoutValidation(prefix + " reference_num_bytes does not match metadata dtypes.");
            const uint64_t end = checkedAdd(spec.reference_offset_bytes, spec.reference_num_bytes,
                                            "windowed tensor reference for " + quoted(spec.name));
            if (end > record_size_bytes)
                failDatasetLayoutValidation("DatasetLayout windowed tensor reference " + quoted(spec.name) +
                                            " extends past record_size_bytes.");
            entries.push_back({spec.reference_offset_bytes, end, "windowed tensor reference " + quoted(spec.name)});
        }
        // A mask shares the tensor namespace. Adding its name here also makes a later windowed or
        // ragged tensor of the same name fail.
        if (spec.mask_name.has_value()) {
            if (spec.mask_name->empty())
                failDatasetLayoutValidation("DatasetLayout windowed mask names must be non-empty.");
            if (names.count(*spec.mask_name) != 0 || maskNames.count(*spec.mask_name) != 0)
                failDatasetLayoutValidation("DatasetLayout duplicate tensor or mask name: " + *spec.mask_name);
            names.insert(*spec.mask_name);
            maskNames.insert(*spec.mask_name);
        }
    }

    for (const RaggedTensorSpec &spec : raggedTensorSpecs) {
        if (spec.name.empty())
            failDatasetLayoutValidation("DatasetLayout ragged tensor names must be non-empty.");
        if (!names.insert(spec.name).second)
            failDatasetLayoutValidation("DatasetLayout duplicate tensor name: " + spec.name);
        const uint64_t valueBytes = spec.valueNumBytes();
        const std::string prefix = "DatasetLayout ragged tensor " + quoted(spec.name);
        // A ragged tensor with a source borrows that source's steps as its values, so type, value
        // shape and storage must all agree with the source. Without a source it stands alone and
        // these checks do not apply.
        if (spec.source.has_value()) {
            if (spec.source->empty())
                failDatasetLayoutValidation("DatasetLayout ragged window source name must be non-empty.");
            const WindowedTensorSourceSpec &source = windowedTensorSource(*spec.source);
            referencedSources.insert(source.name);
            if (spec.data_type != source.data_type || spec.value_shape != source.step_shape)
                failDatasetLayoutValidation(prefix + " does not match source " + quoted(source.name) + ".");
            if (!isDatasetIntegerDataType(spec.index_data_type))
                failDatasetLayoutValidation(prefix + " index dtype must be integer.");
            // There are two valid cases: neither side has a file, or both name the same file and
            // state the same byte count. A file on one side only, or a view of just part of the
            // source, is refused.
            const bool aliasesExactly = spec.file.has_value()
                                            ? source.file.has_value() && *source.file == *spec.file &&
                                                  spec.values_num_bytes == source.num_bytes
                                            : !source.file.has_value();
            if (!aliasesExactly)
                failDatasetLayoutValidation(prefix + " storage must alias its window source exactly.");
        }
        // The reference is two 8-byte integers, the first value's position and the number of
        // values, whatever the value type is.
        if (spec.reference_num_bytes != 16)
            failDatasetLayoutValidation(prefix +
                                        " reference_num_bytes must be 16 for UINT64 {start_value, value_count}.");
        const uint64_t end = checkedAdd(spec.reference_offset_bytes, spec.reference_num_bytes,
                                        "ragged tensor reference for " + quoted(spec.name));
        if (end > record_size_bytes)
            failDatasetLayoutValidation("DatasetLayout ragged tensor reference " + quoted(spec.name) +
                                        " extends past record_size_bytes.");
        entries.push_back({spec.reference_offset_bytes, end, "ragged tensor reference " + quoted(spec.name)});
        if (spec.file.has_value()) {
            if (spec.file->empty())
                failDatasetLayoutValidation(prefix + " storage file must be non-empty.");
            // The file must hold a whole number of values. With 12-byte values, 120 bytes pass and
            // 125 fail.
            if (spec.values_num_bytes % valueBytes != 0)
                failDatasetLayoutValidation(prefix + " storage byte count is not aligned to one logical value.");
        } else if (spec.values_num_bytes != 0) {
            // With no file there is nothing the bytes could refer to, so the count must be zero.
            failDatasetLayoutValidation(prefix + " has values_num_bytes without a storage file.");
        }
    }

    // The rule covers the layout as a whole: one affine and one indexed window are refused
    // together even when they use different sources.
    if (hasAffineWindowedTensors() && hasIndexedWindowedTensors())
        failDatasetLayoutValidation(
            "DatasetLayout does not support mixing indexed and affine window references in one layout.");

    // A source used only by a ragged tensor counts as referenced too, because the ragged loop adds
    // to the same set.
    for (const WindowedTensorSourceSpec &source : windowSourceSpecs)
        if (referencedSources.count(source.name) == 0)
            failDatasetLayoutValidation("DatasetLayout window source " + quoted(source.name) +
                                        " is not referenced by any windowed tensor.");

    // After sorting by start, comparing neighbours is enough to find an overlap among any of the
    // ranges. The label as second key gives a fixed order to ranges with equal starts, so the
    // error message does not depend on the sort.
    std::sort(entries.begin(), entries.end(), [](const RecordEntry &a, const RecordEntry &b) {
        return std::tie(a.start, a.label) < std::tie(b.start, b.label);
    });
    uint64_t largestEnd = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Touching ranges are fine: [0, 8) and [8, 24) pass, while [0, 8) and [4, 12) fail.
        if (i != 0 && entries[i].start < entries[i - 1].end)
            failDatasetLayoutValidation("DatasetLayout " + entries[i].label + " overlaps " + entries[i - 1].label +
                                        ".");
        largestEnd = std::max(largestEnd, entries[i].end);
    }
    // The record must end exactly where its last entry ends, though gaps between entries are
    // allowed: [0, 8) and [16, 24) need a record size of 24. A layout with only affine windows has
    // no entries, so its record size must be 0.
    if (largestEnd != record_size_bytes)
        failDatasetLayoutValidation("DatasetLayout max record entry end " + std::to_string(largestEnd) +
                                    " does not equal record_size_bytes " + std::to_string(record_size_bytes) + ".");
}

// This layout is the stored one and `requested` is what the caller expects. Both are validated
// first, which makes names unique on each side. With equal counts, looking up each stored name in
// the request then covers both directions, so no extra entry can hide there. Items are matched by
// name, so their order in the lists does not matter.
void DatasetLayout::validateRequestedLayoutExact(const DatasetLayout &requested) const {
    validate();
    requested.validate();
    if (record_size_bytes != requested.record_size_bytes)
        failDatasetLayoutValidation(
            "DatasetLayout requested record_size_bytes does not match manifest record_size_bytes.");
    if (tensorSpecs.size() != requested.tensorSpecs.size())
        failDatasetLayoutValidation("DatasetLayout requested tensor count does not match manifest tensor count.");
    if (windowSourceSpecs.size() != requested.windowSourceSpecs.size())
        failDatasetLayoutValidation(
            "DatasetLayout requested window source count does not match manifest window source count.");
    if (windowedTensorSpecs.size() != requested.windowedTensorSpecs.size())
        failDatasetLayoutValidation(
            "DatasetLayout requested windowed tensor count does not match manifest windowed tensor count.");
    if (raggedTensorSpecs.size() != requested.raggedTensorSpecs.size())
        failDatasetLayoutValidation(
            "DatasetLayout requested ragged tensor count does not match manifest ragged tensor count.");
    for (const TensorSpec &spec : tensorSpecs)
        if (!(requested.tensor(spec.name) == spec))
            failDatasetLayoutValidation("DatasetLayout requested tensor " + quoted(spec.name) +
                                        " does not match manifest.");
    // Sources, and ragged tensors below, are compared with contractEquals() and not with ==,
    // unlike plain and windowed tensors.
    for (const WindowedTensorSourceSpec &spec : windowSourceSpecs)
        if (!requested.windowedTensorSource(spec.name).contractEquals(spec))
            failDatasetLayoutValidation("DatasetLayout requested window source " + quoted(spec.name) +
                                        " does not match manifest.");
    for (const WindowedTensorSpec &spec : windowedTensorSpecs)
        if (!(requested.windowedTensor(spec.name) == spec))
            failDatasetLayoutValidation("DatasetLayout requested windowed tensor " + quoted(spec.name) +
                                        " does not match manifest.");
    for (const RaggedTensorSpec &spec : raggedTensorSpecs)
        if (!requested.raggedTensor(spec.name).contractEquals(spec))
            failDatasetLayoutValidation("DatasetLayout requested ragged tensor " + quoted(spec.name) +
                                        " does not match manifest.");
}

// Lays out a record without padding, in a fixed order: plain tensors, indexed window references,
// ragged references, then ragged references bound to a source. `offset` is the running end of the
// record. For example, a 12-byte tensor, a 12-byte window reference and one ragged tensor land at
// 0, 12 and 24 and give a 40-byte record. Changing the order of the loops would change the offsets
// of the layouts it builds.
DatasetLayout DatasetLayout::fromTensorShapes(const std::vector<TensorShape> &tensors,
                                              const std::vector<WindowedTensorSourceShape> &window_sources,
                                              const std::vector<WindowedTensorShape> &windowed_tensors,
                                              const std::vector<RaggedTensorShape> &ragged_tensors,
                                              const std::vector<RaggedWindowedTensorShape> &source_ragged_tensors) {
    DatasetLayout layout;
    uint64_t offset = 0;

    for (const TensorShape &shape : tensors) {
        // The initialiser is positional, so it depends on the field order of TensorSpec. It takes
        // the offset before this tensor's size is added.
        TensorSpec spec{shape.name, shape.data_type, shape.shape, offset,
                        expectedNumBytes(shape.shape, shape.data_type, shape.name)};
        offset = checkedAdd(offset, spec.num_bytes, "record size for tensor " + quoted(shape.name));
        layout.tensorSpecs.push_back(std::move(spec));
    }

    // Maps each name to an index into windowSourceSpecs, which stays correct even if the vector
    // moves its elements.
    std::map<std::string, size_t> sourcesByName;
    for (const WindowedTensorSourceShape &shape : window_sources) {
        // Only the description is copied from the shape. File, byte count and sequences are not
        // set here.
        WindowedTensorSourceSpec spec;
        spec.name = shape.name;
        spec.data_type = shape.data_type;
        spec.step_shape = shape.step_shape;
        spec.key_data_type = shape.key_data_type;
        layout.windowSourceSpecs.push_back(std::move(spec));
    }
    // Duplicates must be refused before the tensors below are resolved, as a repeated name would
    // leave it unclear which source is meant.
    for (size_t i = 0; i < layout.windowSourceSpecs.size(); ++i)
        if (!sourcesByName.emplace(layout.windowSourceSpecs[i].name, i).second)
            failDatasetLayoutValidation("DatasetLayout duplicate window source name: " +
                                        layout.windowSourceSpecs[i].name);

    for (const WindowedTensorShape &shape : windowed_tensors) {
        const auto found = sourcesByName.find(shape.source);
        if (found == sourcesByName.end())
            failDatasetLayoutValidation("DatasetLayout windowed tensor " + quoted(shape.name) +
                                        " references unknown source " + quoted(shape.source) + ".");
        // The reference stays valid because no source is added to the vector after the loop above.
        const WindowedTensorSourceSpec &source = layout.windowSourceSpecs[found->second];
        WindowedTensorSpec spec;
        spec.name = shape.name;
        spec.source = shape.source;
        // Value and key types come from the source, not from the caller, so validate() finds them
        // equal by construction. The window shape is the caller's and can still fail against the
        // step shape.
        spec.data_type = source.data_type;
        spec.shape = shape.shape;
        spec.key_data_type = source.key_data_type;
        spec.index_data_type = shape.index_data_type;
        spec.pad_value = shape.pad_value;
        spec.mask_name = shape.mask_name;
        spec.reference_mode = shape.reference_mode;
        // Only indexed windows advance the offset. An affine window leaves its reference fields
        // untouched and does not make the record larger.
        if (shape.reference_mode == Mode::Indexed) {
            spec.reference_offset_bytes = offset;
            spec.reference_num_bytes = checkedAdd(spec.keyNumBytes(), spec.indexNumBytes(),
                                                  "windowed tensor reference bytes for " + quoted(shape.name));
            offset = checkedAdd(offset, spec.reference_num_bytes,
                                "record size for windowed tensor reference " + quoted(shape.name));
        }
        layout.windowedTensorSpecs.push_back(std::move(spec));
    }

    for (const RaggedTensorShape &shape : ragged_tensors) {
        RaggedTensorSpec spec;
        spec.name = shape.name;
        spec.data_type = shape.data_type;
        spec.value_shape = shape.value_shape;
        spec.reference_offset_bytes = offset;
        // Called only to reject a bad value shape, since the values themselves are not part of the
        // record.
        expectedOptionalShapeNumBytes(shape.value_shape, shape.data_type, shape.name);
        // The offset grows by the same 16 bytes that validate() demands as reference_num_bytes.
        // The two numbers must change together, or the next entry would overlap this one or leave
        // a gap.
        offset = checkedAdd(offset, 16, "record size for ragged tensor reference " + quoted(shape.name));
        layout.raggedTensorSpecs.push_back(std::move(spec));
    }

    // These come last in the record but join the same list as the plain ragged tensors, so names
    // must be unique across both.
    for (const RaggedWindowedTensorShape &shape : source_ragged_tensors) {
        const auto found = sourcesByName.find(shape.source);
        if (found == sourcesByName.end())
            failDatasetLayoutValidation("DatasetLayout ragged tensor " + quoted(shape.name) +
                                        " references unknown source " + quoted(shape.source) + ".");
        const WindowedTensorSourceSpec &source = layout.windowSourceSpecs[found->second];
        RaggedTensorSpec spec;
        spec.name = shape.name;
        // Type and value shape are copied from the source, which satisfies the match that
        // validate() makes for ragged tensors with a source.
        spec.data_type = source.data_type;
        spec.value_shape = source.step_shape;
        spec.reference_offset_bytes = offset;
        spec.source = shape.source;
        spec.index_data_type = shape.index_data_type;
        expectedOptionalShapeNumBytes(spec.value_shape, spec.data_type, spec.name);
        offset = checkedAdd(offset, 16, "record size for ragged tensor reference " + quoted(shape.name));
        layout.raggedTensorSpecs.push_back(std::move(spec));
    }

    layout.record_size_bytes = offset;
    // Catches what the loops above do not test, such as empty or repeated tensor names, sources
    // that nothing uses, and a call with no tensors at all. A layout is returned only after
    // passing.
    layout.validate();
    return layout;
}

// With the other groups empty, an empty `tensors` list fails in validate(), which needs at least
// one tensor of some kind.
DatasetLayout DatasetLayout::fromTensorShapes(const std::vector<TensorShape> &tensors) {
    return fromTensorShapes(tensors, {}, {}, {}, {});
}

// No sources are passed on, so the ragged tensors here are the kind that carry their own type and
// value shape.
DatasetLayout DatasetLayout::fromTensorShapes(const std::vector<TensorShape> &tensors,
                                              const std::vector<RaggedTensorShape> &ragged_tensors) {
    return fromTensorShapes(tensors, {}, {}, ragged_tensors, {});
}

// With no ragged tensors to use them, each source given here must be used by one of the windowed
// tensors, or validate() throws.
DatasetLayout DatasetLayout::fromTensorShapes(const std::vector<TensorShape> &tensors,
                                              const std::vector<WindowedTensorSourceShape> &window_sources,
                                              const std::vector<WindowedTensorShape> &windowed_tensors) {
    return fromTensorShapes(tensors, window_sources, windowed_tensors, {}, {});
}

// Ragged tensors bound to a source need the five-argument overload. The ones given here do not
// count as users of a source.
DatasetLayout DatasetLayout::fromTensorShapes(const std::vector<TensorShape> &tensors,
                                              const std::vector<WindowedTensorSourceShape> &window_sources,
                                              const std::vector<WindowedTensorShape> &windowed_tensors,
                                              const std::vector<RaggedTensorShape> &ragged_tensors) {
    return fromTensorShapes(tensors, window_sources, windowed_tensors, ragged_tensors, {});
}
