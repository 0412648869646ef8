/*
 * Pins down how a DatasetLayout travels between memory and its JSON manifest, and which documents
 * it refuses. One valid document containing a dense tensor, a ragged tensor, a window source and a
 * windowed tensor is the starting point. It is parsed with fromJson, written with writeManifest,
 * read back with readManifest, and the second text must equal the first byte for byte. The
 * rejection tests break one aspect of a fresh copy and compare the exact error text, so rewording
 * a message in the parser means changing it here too. The file tests work in a TemporaryFolder of
 * their own.
 */
#include "Utilities/Data/Storage/DatasetLayout.h"
#include "Utilities/Data/Storage/DatasetWriter.h"

#include "DataTestFolder.h"
#include "Support/ThrownText.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <iterator>

using VexaImplementation::DataType;
using namespace VexaTest;
using nlohmann::json;
using Mode = DatasetLayout::WindowedTensorReferenceMode;

namespace {

// Parses anew on each call, so a caller may alter its copy freely. The numbers have to stay
// consistent or the rejection cases would fail for the wrong reason: x takes bytes 0 to 8, the
// reference of r takes 8 to 24 and that of w takes 24 to 32, which fills the 32-byte record. The
// storage of r holds 3 fp64 values, hence 24 bytes. The pad object and the data type of w are left
// out on purpose of the defaults checked below.
json layoutDocument() {
    return json::parse(R"({
      "format": "vexa.dataset.v1", "record_size_bytes": 32,
      "tensors": {"x": {"data_type": "fp32", "shape": [2], "offset_bytes": 0, "num_bytes": 8}},
      "ragged_tensors": {"r": {"data_type": "fp64", "value_shape": [], "reference_offset_bytes": 8,
                               "reference_num_bytes": 16,
                               "storage": {"file": "ragged_values/ragged_values_000000.bin", "num_bytes": 24, "num_values": 3}}},
      "window_sources": {"s": {"data_type": "fp32", "step_shape": [], "key_data_type": "int32"}},
      "windowed_tensors": {"w": {"source": "s", "shape": [4], "index_data_type": "int32", "reference_mode": "indexed",
                                 "reference_offset_bytes": 24, "reference_num_bytes": 8, "mask_name": "w_mask"}}
    })");
}

}  // namespace

// Covers defaults, formatting and stability of the written text. Comparing whole files, not only
// parsed values, means that a change in key order, indentation or number format shows up as a
// failure.
TEST(DatasetManifest, LayoutRoundTripIsByteExact) {
    TemporaryFolder folder;
    const DatasetLayout layout = DatasetLayout::fromJson(layoutDocument());
    EXPECT_EQ(layout.windowedTensor("w").pad_value, 0.0) << "no pad object reads as 0.0";
    EXPECT_EQ(layout.windowedTensor("w").data_type, DataType::FP32) << "copied from the source";
    const auto path = folder.path() / "layout.json";
    layout.writeManifest(path);
    const std::string text = readWholeFile(path);
    EXPECT_EQ(text, layout.toJson().dump(2) + "\n");
    // The input had no pad object, yet the manifest spells out the default. The value has to
    // appear as 0.0 and not 0, and the indentation follows from dump(2) at this depth: 6 spaces
    // for the fields of w, 8 for those of pad.
    EXPECT_NE(text.find("\"pad\": {\n        \"mode\": \"constant\",\n        \"value\": 0.0\n      }"), std::string::npos)
        << text;
    EXPECT_LT(text.find("\"format\""), text.find("\"record_size_bytes\"")) << "keys come out sorted";
    const DatasetLayout reread = DatasetLayout::readManifest(path);
    EXPECT_EQ(reread.windowedTensor("w"), layout.windowedTensor("w"));
    EXPECT_EQ(reread.raggedTensor("r"), layout.raggedTensor("r"));
    // Overwrites the manifest the layout was just read from, so this covers both a stable second
    // generation and replacement of an existing file. The directory scan that follows therefore
    // looks at the state after two writes.
    reread.writeManifest(path);
    EXPECT_EQ(readWholeFile(path), text);
    for (const auto &entry : std::filesystem::directory_iterator(folder.path()))
        EXPECT_EQ(entry.path().filename(), "layout.json") << "no temporary file is left behind";

    // The three optional sections are left out when they have no entries, whereas "tensors" is
    // written even when empty, as the ragged-only layout shows. A manifest without dense tensors
    // thus still has an object there.
    const DatasetLayout denseOnly = DatasetLayout::fromTensorShapes({{"a", {1}, DataType::UINT8}});
    const json dense = denseOnly.toJson();
    EXPECT_FALSE(dense.contains("ragged_tensors") || dense.contains("window_sources") || dense.contains("windowed_tensors"));
    const DatasetLayout raggedOnly = DatasetLayout::fromTensorShapes({}, {{"r", {}, DataType::UINT8}});
    EXPECT_EQ(raggedOnly.toJson()["tensors"], json::object());
}

TEST(DatasetManifest, MalformedLayoutDocuments) {
    // Applies one edit to a new copy of the valid document, so edits never add up from case to
    // case and the error can be put down to that edit alone.
    auto changed = [](std::function<void(json &)> change) {
        json document = layoutDocument();
        change(document);
        return document;
    };
    // Each entry pairs a document with the full message expected for it. The two storage cases
    // show the arithmetic: with value_shape [1] an fp64 value is still 8 bytes, so 24 bytes hold 3
    // values and a num_values of 2 is a mismatch, while 20 bytes is no multiple of 8 and fails on
    // alignment. For the shape {2.2, 3.9} the message names 2.2, the first bad element.
    const std::vector<std::pair<json, std::string>> cases = {
        {json::array(), "DatasetLayout manifest must be a JSON object."},
        {changed([](json &d) { d["format"] = 1; }), "DatasetLayout manifest is missing required string field 'format'."},
        {changed([](json &d) { d["format"] = "vexa.dataset.v2"; }), "DatasetLayout unsupported manifest format: vexa.dataset.v2"},
        {changed([](json &d) { d["tensors"] = json::array(); }), "DatasetLayout manifest tensors field must be an object."},
        {changed([](json &d) { d["windowed_tensors"]["w"].erase("reference_mode"); }),
         "DatasetLayout windowed tensor 'w' is missing required string field 'reference_mode'. Retired windowed dataset "
         "manifests are unsupported; rewrite the dataset using the current DatasetWriter."},
        {changed([](json &d) { d["windowed_tensors"]["w"]["reference_mode"] = "Indexed"; }),
         "Unsupported DatasetLayout windowed reference mode: Indexed"},
        {changed([](json &d) { d["windowed_tensors"]["w"]["source"] = "t"; }),
         "DatasetLayout windowed tensor 'w' references unknown source 't'."},
        {changed([](json &d) { d["windowed_tensors"]["w"]["pad"] = {{"mode", "edge"}, {"value", 0}}; }),
         "DatasetLayout windowed tensor 'w' has unsupported pad mode."},
        {changed([](json &d) { d["ragged_tensors"]["r"]["value_shape"] = {1}; d["ragged_tensors"]["r"]["storage"]["num_values"] = 2; }),
         "DatasetLayout ragged tensor 'r' storage num_values does not match num_bytes."},
        {changed([](json &d) { d["ragged_tensors"]["r"]["storage"]["num_bytes"] = 20; }),
         "DatasetLayout ragged tensor 'r' storage is not value aligned."},
        {changed([](json &d) { d["ragged_tensors"]["r"]["source"] = "s"; }),
         "DatasetLayout ragged tensor 'r' with a source is missing index_data_type."},
        {changed([](json &d) { d["window_sources"]["s"]["storage"] = {{"file", "f"}, {"num_bytes", 0}, {"sequences", 1}}; }),
         "DatasetLayout window source sequences must be an array."},
        // Integer fields take only integers of their type: no fraction is truncated, no float out of
        // range converted, no negative number wrapped.
        {json::parse(R"({"format":"vexa.dataset.v1","record_size_bytes":1e20,"tensors":{}})"),
         "DatasetLayout manifest field 'record_size_bytes' must be an unsigned integer of at most 64 bits, got 1e+20."},
        {changed([](json &d) { d["record_size_bytes"] = 32.9; }),
         "DatasetLayout manifest field 'record_size_bytes' must be an unsigned integer of at most 64 bits, got 32.9."},
        {changed([](json &d) { d["tensors"]["x"]["shape"] = {2.2, 3.9}; }),
         "DatasetLayout manifest field 'shape' of tensor 'x' must be an unsigned integer of at most 64 bits, got 2.2."},
        {changed([](json &d) { d["tensors"]["x"]["shape"] = 2; }),
         "DatasetLayout manifest field 'shape' of tensor 'x' must be an array of integers, got 2."},
        {changed([](json &d) { d["ragged_tensors"]["r"]["storage"]["num_values"] = true; }),
         "DatasetLayout manifest field 'num_values' of ragged tensor 'r' storage must be an unsigned integer of at "
         "most 64 bits, got true."},
        {changed([](json &d) { d["windowed_tensors"]["w"]["reference_offset_bytes"] = -1; }),
         "DatasetLayout manifest field 'reference_offset_bytes' of windowed tensor 'w' must be an unsigned integer of "
         "at most 64 bits, got -1."},
        {changed([](json &d) {
             // Apart from start_index the sequence is consistent: 8 hex digits match a 4-byte
             // int32 key, and one scalar fp32 step takes 4 bytes. This index is a signed field, so
             // the message says "signed"; it is the fraction in -0.5 that is refused, not the
             // minus sign.
             d["window_sources"]["s"]["storage"] = {
                 {"file", "f"},
                 {"num_bytes", 4},
                 {"sequences", {{{"key_hex", "00000000"}, {"start_index", -0.5}, {"end_index_exclusive", 1},
                                 {"offset_bytes", 0}, {"num_steps", 1}, {"num_bytes", 4}}}}};
         }),
         "DatasetLayout window source sequence field 'start_index' must be a signed integer of at most 64 bits, got "
         "-0.5."},
    };
    for (const auto &[document, message] : cases)
        EXPECT_EQ(thrownText([&] { DatasetLayout::fromJson(document); }), message);

    // A null pad value has to raise some error, but the wording is left open: the comparison only
    // rules out the text that stands for no exception.
    json numericValue = layoutDocument();
    numericValue["windowed_tensors"]["w"]["pad"] = {{"mode", "constant"}, {"value", nullptr}};
    EXPECT_NE(thrownText([&] { DatasetLayout::fromJson(numericValue); }), "<no exception>");
    // The counterpart of the case above where r has a source and must name its index type. Here
    // there is no source, so "int8" is neither used nor rejected and the type reads as INT64.
    json withIndexType = layoutDocument();
    withIndexType["ragged_tensors"]["r"]["index_data_type"] = "int8";
    EXPECT_EQ(DatasetLayout::fromJson(withIndexType).raggedTensor("r").index_data_type, DataType::INT64)
        << "without a source the key is ignored";
}

// Manifests are outside input: a "file" value that could leave the dataset directory is refused.
TEST(DatasetManifest, FileNamesStayInsideTheDataset) {
    // The names cover an absolute path, a leading "..", a ".." further in that climbs back out, an
    // empty component, a "." component and a backslash. The last three do not leave the directory
    // on POSIX but are refused all the same.
    for (const char *file : {"/etc/passwd", "../outside.bin", "ragged_values/../../x", "a//b", "./a", "a\\b", ""}) {
        json document = layoutDocument();
        document["ragged_tensors"]["r"]["storage"]["file"] = file;
        EXPECT_EQ(thrownText([&] { DatasetLayout::fromJson(document); }),
                  std::string("DatasetLayout manifest file name '") + file +
                      "' must be a relative path inside the dataset directory.");
    }
    // Two dots inside a longer component are an ordinary name. A check that searched the whole
    // string for ".." would wrongly refuse this one, so the rule has to work on path components.
    json nested = layoutDocument();
    nested["ragged_tensors"]["r"]["storage"]["file"] = "ragged_values/v..x.bin";
    EXPECT_NO_THROW(DatasetLayout::fromJson(nested));
}

// The new manifest replaces the old one by rename: a reader that opened the old file still reads it
// whole, so no reader ever sees a truncated or half-written manifest.
TEST(DatasetManifest, ReplacementIsAtomic) {
    TemporaryFolder folder;
    const auto path = folder.path() / "manifest.json";
    writeWholeFile(path, "old manifest");
    // The stream must be opened before writeManifest and read after it. On POSIX an open file
    // stays readable once a rename has replaced its name, whereas truncating and rewriting it in
    // place would show through this stream.
    std::ifstream reader(path, std::ios::binary);
    DatasetLayout::fromJson(layoutDocument()).writeManifest(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()), "old manifest");
    EXPECT_NO_THROW(DatasetLayout::readManifest(path));
}

TEST(DatasetManifest, ReadingFailures) {
    TemporaryFolder folder;
    const auto missing = folder.path() / "missing.json";
    EXPECT_EQ(thrownText([&] { DatasetLayout::readManifest(missing); }),
              "DatasetLayout failed to open manifest for reading: " + missing.string());
    // The text is 11 characters long, so the parser runs out of input at column 12. Only the start
    // of the message is compared because the rest is the JSON library's own wording.
    writeWholeFile(folder.path() / "torn.json", "{\"format\": ");
    EXPECT_PRED2(VexaTest::startsWith, thrownText([&] { DatasetLayout::readManifest(folder.path() / "torn.json"); }),
                 "DatasetLayout manifest " + (folder.path() / "torn.json").string() +
                     " is not a JSON document: parse error at line 1, column 12: ");
    // The folder "no" does not exist and writeManifest does not create it. The error names the
    // path the caller asked for.
    const auto noFolder = folder.path() / "no" / "manifest.json";
    EXPECT_EQ(thrownText([&] { DatasetLayout::fromJson(layoutDocument()).writeManifest(noFolder); }),
              "DatasetLayout failed to open manifest for writing: " + noFolder.string());
}
