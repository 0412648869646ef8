// What every saved layer-like document (of any factory) shares: its name in messages and the kinds
// of its common members.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace Vexa {

/// "Saved FullyConnected layer document", "Saved CategoricalCrossEntropy loss document", "Saved Mean
/// metric document": the document's "layer_type" as a class name and its family; "Saved layer
/// document" when it has no string "layer_type".
std::string savedLayerDocumentName(const nlohmann::json &j);

/// Refuses, naming the field, a document that is no object, lacks "factory" or "layer_type", or
/// holds a common member of the wrong kind ("inputs": 7), before any family's reader meets it.
void checkSavedLayerDocumentShape(const nlohmann::json &j, const std::string &document);

}  // namespace Vexa
