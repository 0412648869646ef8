// See SavedLayerDocument.h.
#include "DeepLearning/Api/Layers/SavedLayerDocument.h"

#include "Utilities/Common/CheckedJsonInteger.h"
#include "Utilities/Common/SavedJsonDocument.h"

#include <array>
#include <stdexcept>

namespace Vexa {

namespace {

enum class MemberKind { STRING, OBJECT, ARRAY_OF_OBJECTS };

struct CommonMember {
    const char *key;
    MemberKind kind;
    bool required;
};

// The members every family writes with one meaning: the tensors of "inputs", "outputs",
// "feature_input" and "feature_output" are tensor objects wherever they appear.
constexpr std::array<CommonMember, 7> kCommonMembers{{
    {"factory", MemberKind::STRING, true},
    {"layer_type", MemberKind::STRING, true},
    {"version", MemberKind::STRING, false},
    {"inputs", MemberKind::ARRAY_OF_OBJECTS, false},
    {"outputs", MemberKind::ARRAY_OF_OBJECTS, false},
    {"feature_input", MemberKind::OBJECT, false},
    {"feature_output", MemberKind::OBJECT, false},
}};

bool hasKind(const nlohmann::json &value, MemberKind kind) {
    switch (kind) {
        case MemberKind::STRING: return value.is_string();
        case MemberKind::OBJECT: return value.is_object();
        case MemberKind::ARRAY_OF_OBJECTS:
            if (!value.is_array())
                return false;
            for (const nlohmann::json &element : value)
                if (!element.is_object())
                    return false;
            return true;
    }
    return false;
}

const char *kindText(MemberKind kind) {
    switch (kind) {
        case MemberKind::STRING: return "a string";
        case MemberKind::OBJECT: return "an object";
        case MemberKind::ARRAY_OF_OBJECTS: return "an array of objects";
    }
    return "";
}

/// "loss" and "metric" for those factories, "layer" for the others.
std::string familyWord(const nlohmann::json &j) {
    const auto factory = j.find("factory");
    if (factory != j.end() && (*factory == "loss" || *factory == "metric"))
        return factory->get<std::string>();
    return "layer";
}

}  // namespace

std::string savedLayerDocumentName(const nlohmann::json &j) {
    if (!j.is_object())
        return "Saved layer document";
    const auto type = j.find("layer_type");
    if (type == j.end() || !type->is_string())
        return "Saved " + familyWord(j) + " document";
    return "Saved " + VexaImplementation::kindClassName(type->get_ref<const std::string &>()) + " " + familyWord(j) +
           " document";
}

void checkSavedLayerDocumentShape(const nlohmann::json &j, const std::string &document) {
    for (const CommonMember &member : kCommonMembers) {
        const nlohmann::json *value = member.required
                                          ? &VexaImplementation::requiredJsonMember(j, member.key, document)
                                          : VexaImplementation::optionalJsonMember(j, member.key, document);
        if (value != nullptr && !hasKind(*value, member.kind))
            VexaImplementation::throwBadJsonField(*value, document, member.key, {}, kindText(member.kind));
    }
}

}  // namespace Vexa
