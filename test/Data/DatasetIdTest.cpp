/*
 * Checks how dataset identities are parsed, generated and derived. Text is accepted only in the
 * one spelling that toString gives back, random identities differ from each other, and identities
 * derived from material repeat for the same bytes.
 */
#include "DeepLearning/Api/Data/DatasetId.h"

#include "Support/ThrownText.h"

#include <gtest/gtest.h>

using Vexa::DatasetId;
using VexaTest::thrownText;

TEST(DatasetId, CanonicalTextOnly) {
    const std::string zero = "00000000-0000-0000-0000-000000000000";
    EXPECT_EQ(DatasetId(zero).toString(), zero);
    std::string movedHyphen = zero;
    std::swap(movedHyphen[8], movedHyphen[9]);
    // The braced and space-led texts keep the full 36 characters, so a length check alone would
    // let them through.
    for (const std::string &text : {std::string("00000000-0000-0000-0000-00000000000g"),
                                    std::string("00000000-0000-0000-0000-00000000000A"), zero.substr(1), zero + "0",
                                    movedHyphen, "{" + zero.substr(1, 34) + "}", std::string(" ") + zero.substr(1),
                                    std::string("00000000000000000000000000000000")})
        EXPECT_EQ(thrownText([&] { DatasetId{text}; }), "DatasetId must be a canonical lower-case UUID string.") << text;
}

TEST(DatasetId, GeneratedAndDerivedIdentities) {
    // These are the first 16 bytes of the SHA-256 of "abc" with two digits overwritten: cfea
    // becomes 8fea for version 8, and 4141 becomes 8141 for the variant.
    EXPECT_EQ(DatasetId::fromStableMaterial("abc").toString(), "ba7816bf-8f01-8fea-8141-40de5dae2223");
    EXPECT_EQ(DatasetId::fromStableMaterial(std::string("a\0b", 3)), DatasetId::fromStableMaterial(std::string("a\0b", 3)));
    EXPECT_FALSE(DatasetId::fromStableMaterial(std::string("a\0b", 3)) == DatasetId::fromStableMaterial("a"))
        << "material is digested past a zero byte";
    const DatasetId first = DatasetId::generate(), second = DatasetId::generate();
    EXPECT_FALSE(first == second);
    for (const DatasetId &id : {first, second}) {
        EXPECT_EQ(id.toString()[14], '4');
        EXPECT_NE(std::string("89ab").find(id.toString()[19]), std::string::npos);
    }
    const DatasetId derived = DatasetId::fromStableMaterial("anything");
    EXPECT_EQ(derived.toString()[14], '8');
    EXPECT_NE(std::string("89ab").find(derived.toString()[19]), std::string::npos);
}
