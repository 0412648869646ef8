/*
 * Checks the description of how one dataset record is laid out and which files stand behind it.
 * Small builders make specs that are valid on their own, and the tests combine them or spoil one
 * property to see which rule answers. The constructor validates a layout whose offsets are given,
 * while fromTensorShapes works out the offsets first. The rest covers type names, size arithmetic
 * with overflow checks, and the comparisons that decide whether a requested layout fits a written
 * one.
 */
#include "Utilities/Data/Storage/DatasetLayout.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using VexaImplementation::DataType;
using VexaTest::thrownText;
using Mode = DatasetLayout::WindowedTensorReferenceMode;

namespace {

// The byte count is computed from the shape, so specs made this way agree with themselves. The
// case that needs a wrong count spells its spec out instead.
DatasetLayout::TensorSpec dense(std::string name, std::vector<uint64_t> shape, DataType type, uint64_t offset) {
    return {std::move(name), type, shape, offset, expectedNumBytes(shape, type, "x")};
}

// A step is two fp32, 8 bytes. No file, byte count or sequences are set, which is the state of a
// source that has been declared but not written.
DatasetLayout::WindowedTensorSourceSpec source(std::string name) {
    DatasetLayout::WindowedTensorSourceSpec spec;
    spec.name = std::move(name);
    spec.data_type = DataType::FP32;
    spec.step_shape = {2};
    spec.key_data_type = DataType::INT64;
    return spec;
}

// Four steps of shape {2} match the steps of source(). An indexed window keeps its reference in
// the record, 8 bytes for the int64 key and 4 for the int32 index. An affine one must reserve no
// record bytes, so its offset and size stay untouched.
DatasetLayout::WindowedTensorSpec windowed(std::string name, std::string sourceName, uint64_t offset,
                                           Mode mode = Mode::Indexed) {
    DatasetLayout::WindowedTensorSpec spec;
    spec.name = std::move(name);
    spec.source = std::move(sourceName);
    spec.data_type = DataType::FP32;
    spec.shape = {4, 2};
    spec.key_data_type = DataType::INT64;
    spec.index_data_type = DataType::INT32;
    spec.reference_mode = mode;
    if (mode == Mode::Indexed) {
        spec.reference_offset_bytes = offset;
        spec.reference_num_bytes = 12;
    }
    return spec;
}

// A value is three fp32, 12 bytes, which the alignment cases below rely on. The reference size
// keeps its default; validation insists on 16 bytes.
DatasetLayout::RaggedTensorSpec ragged(std::string name, uint64_t offset) {
    DatasetLayout::RaggedTensorSpec spec;
    spec.name = std::move(name);
    spec.data_type = DataType::FP32;
    spec.value_shape = {3};
    spec.reference_offset_bytes = offset;
    return spec;
}

}  // namespace

TEST(DatasetLayout, StorageDataTypesAndTheirNames) {
    // Every code from 10 to 24 must survive the trip to text and back. The next code, 25, is TF32,
    // which is refused as a storage type.
    for (int code = 10; code <= 24; ++code) {
        const auto type = static_cast<DataType>(code);
        EXPECT_EQ(dataTypeFromString(dataTypeToString(type)), type) << code;
    }
    // "bool" is accepted on reading but "boolean" is what gets written. Matching is exact: neither
    // a capital letter nor a leading space is tolerated.
    EXPECT_EQ(dataTypeFromString("bool"), DataType::BOOLEAN);
    EXPECT_EQ(dataTypeToString(DataType::BOOLEAN), "boolean");
    for (const char *text : {"Bool", " fp32", "tf32", ""})
        EXPECT_EQ(thrownText([&] { dataTypeFromString(text); }),
                  std::string("Unsupported dataset storage data type string: ") + text);
    EXPECT_EQ(thrownText([] { checkedWholeByteElementSizeBytes(DataType::TF32); }),
              "Unsupported dataset storage data type value: 25");
    EXPECT_EQ(thrownText([] { dataTypeToString(static_cast<DataType>(9)); }),
              "Unsupported dataset storage data type value: 9");
    EXPECT_EQ(checkedWholeByteElementSizeBytes(DataType::BF16), 2u);
    EXPECT_EQ(checkedWholeByteElementSizeBytes(DataType::FP8_E5M2), 1u);
}

TEST(DatasetLayout, ShapeSizes) {
    EXPECT_EQ(expectedNumBytes({2, 3}, DataType::FP32, "t"), 24u);
    // An empty shape means a scalar step here, one fp32 of 4 bytes, while a dense tensor with an
    // empty shape is an error.
    EXPECT_EQ(expectedOptionalShapeNumBytes({}, DataType::FP32, "s"), 4u);
    EXPECT_EQ(thrownText([] { expectedNumBytes({}, DataType::FP32, "t"); }), "DatasetLayout tensor 't' has empty shape.");
    EXPECT_EQ(thrownText([] { expectedNumBytes({}, DataType::TF32, "t"); }),
              "Unsupported dataset storage data type value: 25")
        << "the data type is reported before the shape";
    EXPECT_EQ(thrownText([] { expectedNumBytes({2, 0}, DataType::FP32, "t"); }),
              "DatasetLayout tensor 't' has a zero dimension.");
    EXPECT_EQ(thrownText([] { expectedOptionalShapeNumBytes({0}, DataType::FP32, "r"); }),
              "DatasetLayout source 'r' has a zero step dimension.");
    // The two overflows occur at different stages. 2^32 * 2^32 already exceeds 64 bits as an
    // element count; 2^62 elements still fit, but times 4 bytes they do not.
    EXPECT_EQ(thrownText([] { expectedNumBytes({1ull << 32, 1ull << 32}, DataType::INT8, "t"); }),
              "DatasetLayout overflow while multiplying shape for tensor 't'.");
    EXPECT_EQ(thrownText([] { expectedNumBytes({1ull << 62}, DataType::FP32, "t"); }),
              "DatasetLayout overflow while multiplying bytes for tensor 't'.");
    EXPECT_EQ(thrownText([] { ::checkedAdd(~0ull, 1, "x"); }), "DatasetLayout overflow while adding x.");
    EXPECT_EQ(::checkedMul(0, ~0ull, "x"), 0u);
    EXPECT_EQ(shapeToString({2, 3}), "[2,3]");
    EXPECT_EQ(shapeToString({}), "[]");

    const auto window = windowed("w", "s", 0);
    DatasetLayout::WindowedTensorSpec oneDimensional = window;
    // The first dimension is the window length and the rest is the shape of one step. With {8}
    // nothing is left, so a step is a single fp32.
    oneDimensional.shape = {8};
    EXPECT_EQ(oneDimensional.windowLength(), 8u);
    EXPECT_TRUE(oneDimensional.sourceStepDimensions().empty());
    EXPECT_EQ(oneDimensional.sourceStepNumBytes(), 4u);
    EXPECT_EQ(window.outputNumBytes(), 32u);

    auto values = ragged("r", 0);
    values.file = "f";
    values.values_num_bytes = 24;
    // One value takes 3 * 4 = 12 bytes, so 24 bytes hold two. With 20 bytes the division leaves a
    // remainder, which is refused rather than rounded down.
    EXPECT_EQ(values.storedValueCount(), 2u);
    values.values_num_bytes = 20;
    EXPECT_EQ(thrownText([&] { values.storedValueCount(); }), "DatasetLayout ragged tensor 'r' storage is not value aligned.");
}

TEST(DatasetLayout, EqualityAndContractEquality) {
    auto a = ragged("r", 0);
    auto b = a;
    b.file = "ragged_values/ragged_values_000000.bin";
    b.values_num_bytes = 12;
    // contractEquals leaves out where the values are stored and how many bytes they take, so a
    // declared tensor still matches its written form. Plain equality includes both.
    EXPECT_TRUE(a.contractEquals(b));
    EXPECT_FALSE(a == b);
    b = a;
    b.index_data_type = DataType::INT32;
    EXPECT_FALSE(a.contractEquals(b)) << "index_data_type is compared even without a source";

    auto w = windowed("w", "s", 0);
    auto v = w;
    v.pad_value = 1.0;
    EXPECT_FALSE(w == v);
    EXPECT_FALSE(w.contractEquals(v));
    // Pad values are compared as numbers, not as bits: -0.0 equals the default zero. NaN is
    // unequal to itself, so two specs padded with NaN do not compare equal.
    v.pad_value = -0.0;
    EXPECT_TRUE(w == v);
    w.pad_value = v.pad_value = std::nan("");
    EXPECT_FALSE(w == v);
}

// One case per rule: the layout, and the message it must give (the first broken rule).
TEST(DatasetLayout, ValidationRulesInOrder) {
    using L = DatasetLayout;
    // The source's byte count is set to the end of the added sequence. A case that spoils the
    // sequence therefore keeps the source's total in step with it, and the sequence's own rule is
    // the one that answers.
    auto withSequence = [](L::WindowedTensorSourceSpec spec, L::WindowedTensorSourceSequence sequence) {
        spec.file = "window_sources/window_source_000000.bin";
        spec.num_bytes = sequence.offset_bytes + sequence.num_bytes;
        spec.sequences.push_back(sequence);
        return spec;
    };
    // The spec is captured by value because the returned function runs later, from the loop over
    // the cases, when the parameter is gone. The window takes the source's name, so the reference
    // resolves even when that name is the thing under test.
    auto sourceCase = [&](L::WindowedTensorSourceSpec spec) {
        return [spec] { L(12, {}, {spec}, {windowed("w", spec.name, 0)}); };
    };
    // The bounds -3 and 2 span five steps, and five steps of 8 bytes are 40 bytes. Each bad
    // sequence starts from this one and breaks a single relation.
    const L::WindowedTensorSourceSequence good{"01", -3, 2, 0, 5, 40};
    auto badSequence = [&](std::function<void(L::WindowedTensorSourceSequence &)> change) {
        L::WindowedTensorSourceSequence sequence = good;
        change(sequence);
        return sourceCase(withSequence(source("s"), sequence));
    };
    auto keyed = source("s");
    keyed.key_data_type = DataType::FP32;
    auto noFile = source("s");
    noFile.num_bytes = 8;
    // The only sequence ends at byte 40, so a total of 48 is not accounted for.
    auto mismatchedBytes = withSequence(source("s"), good);
    mismatchedBytes.num_bytes = 48;
    // Its value shape is cut to {2} to equal the source's step shape, which a ragged tensor backed
    // by a source must do.
    auto raggedSourced = ragged("r", 12);
    raggedSourced.value_shape = {2};
    raggedSourced.source = "s";
    auto raggedStorage = raggedSourced;
    raggedStorage.file = "other.bin";
    // The mask shares one set of names with the tensors, so "a" clashes with a dense tensor in one
    // case and with a ragged one in another, each with its own message.
    auto masked = windowed("w", "s", 0);
    masked.mask_name = "a";
    auto wrongReference = windowed("w", "s", 0);
    wrongReference.reference_num_bytes = 16;
    auto affineWithBytes = windowed("w", "s", 0, Mode::Affine);
    affineWithBytes.reference_num_bytes = 4;
    auto emptyShape = windowed("w", "s", 0);
    emptyShape.shape = {};
    auto badIndex = windowed("w", "s", 0);
    badIndex.index_data_type = DataType::FP16;
    auto raggedReference = ragged("r", 0);
    raggedReference.reference_num_bytes = 8;
    auto raggedBytesNoFile = ragged("r", 0);
    raggedBytesNoFile.values_num_bytes = 12;
    auto raggedUnaligned = ragged("r", 0);
    raggedUnaligned.file = "f.bin";
    // With 12 bytes per value, 10 bytes do not end on a value boundary.
    raggedUnaligned.values_num_bytes = 10;
    auto zeroValueShape = ragged("r", 0);
    zeroValueShape.value_shape = {0};

    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[] { L(0, {}, {source("s")}, {}); },
         "DatasetLayout must contain at least one tensor, windowed tensor, or ragged tensor."},
        {sourceCase(source("")), "DatasetLayout window source names must be non-empty."},
        {[] { L(12, {}, {source("s"), source("s")}, {windowed("w", "s", 0)}); },
         "DatasetLayout duplicate window source name: s"},
        {sourceCase(keyed), "DatasetLayout window source 's' key dtype must be integer."},
        {sourceCase(noFile), "DatasetLayout window source 's' storage is missing source file."},
        {badSequence([](auto &s) { s.key_hex = ""; }), "DatasetLayout window source 's' sequence has empty key_hex."},
        {sourceCase([&] {
             // The byte count is still that of one sequence, but the repeated key is reported
             // before the totals are compared.
             auto spec = withSequence(source("s"), good);
             spec.sequences.push_back(good);
             return spec;
         }()),
         "DatasetLayout window source 's' has duplicate source key."},
        {badSequence([](auto &s) { s.num_steps = 0; }), "DatasetLayout window source 's' sequence has zero steps."},
        {badSequence([](auto &s) { s.end_index_exclusive = s.start_index; }),
         "DatasetLayout window source 's' sequence has invalid index bounds."},
        {badSequence([](auto &s) { s.num_steps = 4; }),
         "DatasetLayout window source 's' sequence num_steps does not match bounds."},
        {badSequence([](auto &s) {
             // The distance between these bounds does not fit in int64, so the subtraction has to
             // be refused before the step count can be compared with it.
             s.start_index = INT64_MIN;
             s.end_index_exclusive = INT64_MAX;
         }),
         "DatasetLayout overflow while subtracting window source sequence bounds."},
        {badSequence([](auto &s) { s.num_bytes = 36; }),
         "DatasetLayout window source 's' sequence num_bytes does not match step shape."},
        {sourceCase(mismatchedBytes), "DatasetLayout window source 's' bytes do not match source sequences."},
        {[] { L(4, {dense("", {1}, DataType::FP32, 0)}); }, "DatasetLayout tensor names must be non-empty."},
        {[] { L(8, {dense("a", {1}, DataType::FP32, 0), dense("a", {1}, DataType::FP32, 4)}); },
         "DatasetLayout duplicate tensor name: a"},
        {[] { L(8, {{"a", DataType::FP32, {2}, 0, 4}}); },
         "DatasetLayout tensor 'a' num_bytes 4 does not match shape [2] and dtype fp32 expected 8."},
        {[] { L(6, {dense("a", {1}, DataType::FP32, 0), dense("b", {1}, DataType::FP32, 4)}); },
         "DatasetLayout tensor 'b' extends past record_size_bytes."},
        {[] { L(12, {dense("a", {1}, DataType::FP32, 0), dense("b", {1}, DataType::FP32, 4)}); },
         "DatasetLayout max record entry end 8 does not equal record_size_bytes 12."},
        {[] { L(12, {}, {source("s")}, {windowed("w", "t", 0)}); }, "DatasetLayout window source not found: t"},
        {[] {
             auto w = windowed("w", "s", 0);
             w.data_type = DataType::FP64;
             L(12, {}, {source("s")}, {w});
         },
         "DatasetLayout windowed tensor 'w' does not match source 's'."},
        {[&] { L(12, {}, {source("s")}, {emptyShape}); }, "DatasetLayout windowed tensor 'w' has empty shape."},
        {[&] { L(12, {}, {source("s")}, {badIndex}); }, "DatasetLayout windowed tensor 'w' index dtype must be integer."},
        {[&] { L(0, {}, {source("s")}, {affineWithBytes}); },
         "DatasetLayout affine windowed tensor 'w' must not reserve indexed reference bytes."},
        {[&] { L(16, {}, {source("s")}, {wrongReference}); },
         "DatasetLayout windowed tensor 'w' reference_num_bytes does not match metadata dtypes."},
        {[] { L(8, {}, {source("s")}, {windowed("w", "s", 0)}); },
         "DatasetLayout windowed tensor reference 'w' extends past record_size_bytes."},
        {[&] { L(16, {dense("a", {1}, DataType::FP32, 12)}, {source("s")}, {masked}); },
         "DatasetLayout duplicate tensor or mask name: a"},
        {[&] { L(28, {}, {source("s")}, {masked}, {ragged("a", 12)}); }, "DatasetLayout duplicate tensor name: a"},
        {[&] {
             auto r = raggedSourced;
             r.value_shape = {3};
             L(28, {}, {source("s")}, {windowed("w", "s", 0)}, {r});
         },
         "DatasetLayout ragged tensor 'r' does not match source 's'."},
        {[&] { L(28, {}, {source("s")}, {windowed("w", "s", 0)}, {raggedStorage}); },
         "DatasetLayout ragged tensor 'r' storage must alias its window source exactly."},
        {[&] { L(16, {}, {}, {}, {raggedReference}); },
         "DatasetLayout ragged tensor 'r' reference_num_bytes must be 16 for UINT64 {start_value, value_count}."},
        {[&] { L(16, {}, {}, {}, {raggedBytesNoFile}); },
         "DatasetLayout ragged tensor 'r' has values_num_bytes without a storage file."},
        {[&] { L(16, {}, {}, {}, {raggedUnaligned}); },
         "DatasetLayout ragged tensor 'r' storage byte count is not aligned to one logical value."},
        {[&] { L(16, {}, {}, {}, {zeroValueShape}); }, "DatasetLayout source 'r' has a zero step dimension."},
        {[] { L(12, {}, {source("s")}, {windowed("w", "s", 0), windowed("v", "s", 0, Mode::Affine)}); },
         "DatasetLayout does not support mixing indexed and affine window references in one layout."},
        {[] { L(12, {}, {source("s"), source("t")}, {windowed("w", "s", 0)}); },
         "DatasetLayout window source 't' is not referenced by any windowed tensor."},
        {[] { L(16, {dense("a", {1}, DataType::FP32, 0)}, {}, {}, {ragged("b", 0)}); },
         "DatasetLayout tensor 'a' overlaps ragged tensor reference 'b'."},
    };
    // Some layouts break more than one rule, so the order of the checks is part of what is tested.
    // The first case has no tensors and also an unreferenced source, and the lack of tensors must
    // win.
    for (const auto &[construct, message] : cases)
        EXPECT_EQ(thrownText(construct), message);
}

TEST(DatasetLayout, ValidLayoutsThatLookUnusual) {
    // A gap between entries; a source used only by a source-backed ragged tensor; a window source named
    // like a dense tensor; a layout of affine windowed tensors only, with no record bytes.
    auto sourced = ragged("r", 12);
    // The ragged reference fills bytes 12 to 28 and the dense tensor bytes 8 to 12. Bytes 0 to 8
    // belong to nothing, which is allowed because only overlaps and the end of the last entry are
    // checked.
    sourced.value_shape = {2};
    sourced.source = "a";
    auto sourceNamedA = source("a");
    EXPECT_NO_THROW(DatasetLayout(28, {dense("a", {1}, DataType::FP32, 8)}, {sourceNamedA}, {}, {sourced}));
    EXPECT_NO_THROW(DatasetLayout(0, {}, {source("s")}, {windowed("w", "s", 0, Mode::Affine)}));
    // Affine windows take no record bytes, so no entry reaches the claimed 4. The test asks for
    // some refusal without fixing its wording.
    EXPECT_NE(thrownText([] { DatasetLayout(4, {}, {source("s")}, {windowed("w", "s", 0, Mode::Affine)}); }),
              "<no exception>");
    auto storedSource = source("s");
    storedSource.file = "window_sources/window_source_000000.bin";
    EXPECT_NO_THROW(DatasetLayout(12, {}, {storedSource}, {windowed("w", "s", 0)})) << "a file, no sequences, 0 bytes";
}

TEST(DatasetLayout, FromTensorShapesPacksEntriesInOrder) {
    using L = DatasetLayout;
    const L plain = L::fromTensorShapes({{"a", {3}, DataType::INT8}, {"b", {2}, DataType::FP32}});
    EXPECT_EQ(plain.tensor("a").offset_bytes, 0u);
    // Entries are packed with no alignment: three int8 put the fp32 pair at byte 3, and the record
    // ends at 3 + 8 = 11. Readers must not assume aligned addresses.
    EXPECT_EQ(plain.tensor("b").offset_bytes, 3u);
    EXPECT_EQ(plain.recordSizeBytes(), 11u);

    // The order is dense, windowed, ragged, then ragged tensors backed by a source. "x" takes 4
    // bytes, the window reference 12 and each ragged reference 16, so the offsets are 0, 4, 16 and
    // 32 and the record is 48 bytes. "q" takes its value shape from the steps of "s".
    const L full = L::fromTensorShapes(
        {{"x", {2}, DataType::FP16}}, {{"s", {2}, DataType::FP32, DataType::INT64}},
        {{"w", {4, 2}, "s", DataType::INT32, 0.5, std::string("w_mask"), L::WindowedTensorReferenceMode::Indexed}},
        {{"r", {}, DataType::UINT8}}, {{"q", "s", DataType::INT16}});
    EXPECT_EQ(full.windowedTensor("w").reference_offset_bytes, 4u);
    EXPECT_EQ(full.windowedTensor("w").reference_num_bytes, 12u) << "int64 key + int32 index";
    EXPECT_EQ(full.windowedTensor("w").data_type, DataType::FP32) << "taken from the source";
    ASSERT_EQ(full.raggedTensors().size(), 2u);
    EXPECT_EQ(full.raggedTensors()[0].name, "r");
    EXPECT_EQ(full.raggedTensors()[0].reference_offset_bytes, 16u);
    EXPECT_EQ(full.raggedTensors()[1].reference_offset_bytes, 32u);
    EXPECT_EQ(full.raggedTensors()[1].value_shape, std::vector<uint64_t>{2});
    EXPECT_EQ(full.recordSizeBytes(), 48u);

    // There are no tensors either, which the constructor would report first. The duplicate is
    // named instead, so it is found while the shapes are being resolved.
    EXPECT_EQ(thrownText([] {
                  L::fromTensorShapes({}, {{"s", {}, DataType::FP32, DataType::INT64}, {"s", {}, DataType::FP32, DataType::INT64}},
                                      {});
              }),
              "DatasetLayout duplicate window source name: s");
    EXPECT_EQ(thrownText([] {
                  L::fromTensorShapes({}, {}, {{"w", {4}, "s", DataType::INT32, 0.0, std::nullopt, L::WindowedTensorReferenceMode::Affine}});
              }),
              "DatasetLayout windowed tensor 'w' references unknown source 's'.");
    EXPECT_EQ(thrownText([] { L::fromTensorShapes({}, {}, {}, {}, {{"q", "s", DataType::INT16}}); }),
              "DatasetLayout ragged tensor 'q' references unknown source 's'.");
}

TEST(DatasetLayout, RequestedLayoutMustMatchByName) {
    using L = DatasetLayout;
    const L manifest(8, {dense("a", {1}, DataType::FP32, 0), dense("b", {1}, DataType::FP32, 4)});
    // Tensors are paired by name, so listing them in another order is fine as long as each keeps
    // its offset. Swapping the offsets, as in the next check, is a mismatch.
    EXPECT_NO_THROW(manifest.validateRequestedLayoutExact(
        L(8, {dense("b", {1}, DataType::FP32, 4), dense("a", {1}, DataType::FP32, 0)})));
    EXPECT_EQ(thrownText([&] {
                  manifest.validateRequestedLayoutExact(
                      L(8, {dense("b", {1}, DataType::FP32, 0), dense("a", {1}, DataType::FP32, 4)}));
              }),
              "DatasetLayout requested tensor 'a' does not match manifest.");
    // "a" itself agrees with the manifest; the record size, 4 against 8, is compared before the
    // absent "b" is noticed.
    EXPECT_EQ(thrownText([&] { manifest.validateRequestedLayoutExact(L(4, {dense("a", {1}, DataType::FP32, 0)})); }),
              "DatasetLayout requested record_size_bytes does not match manifest record_size_bytes.");
    // Both records are 8 bytes, so the names decide. The message names "b", which shows that the
    // manifest's tensors are looked up in the requested layout and not the other way round.
    EXPECT_EQ(thrownText([&] {
                  manifest.validateRequestedLayoutExact(
                      L(8, {dense("a", {1}, DataType::FP32, 0), dense("c", {1}, DataType::FP32, 4)}));
              }),
              "DatasetLayout tensor not found: b");

    // Storage fields of sources and ragged tensors are not compared.
    auto storedSource = source("s");
    storedSource.file = "window_sources/window_source_000000.bin";
    storedSource.sequences.push_back({"01", 0, 1, 0, 1, 8});
    storedSource.num_bytes = 8;
    auto storedRagged = ragged("r", 12);
    storedRagged.file = "ragged_values/ragged_values_000000.bin";
    storedRagged.values_num_bytes = 24;
    // The window reference takes 12 bytes and the ragged reference 16, 28 in both layouts. Only
    // the written side has files and byte counts, as when a caller's declared layout meets a
    // dataset on disk.
    const L written(28, {}, {storedSource}, {windowed("w", "s", 0)}, {storedRagged});
    EXPECT_NO_THROW(written.validateRequestedLayoutExact(L(28, {}, {source("s")}, {windowed("w", "s", 0)}, {ragged("r", 12)})));
}
