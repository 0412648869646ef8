// The row that describes one named optimizer to the shared optimizer scheme: its names, its
// hyper-parameters with defaults and bounds, its state tensors and how it counts progress.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vexa {

/// One condition a float hyper-parameter must meet; `meaning` says it in words ("greater than 0").
/// A NaN meets none of them.
struct ValueBound {
    bool (*holds)(float value);
    const char *meaning;
};

/// The bounds the optimizers share.
struct Bounds {
    static const ValueBound positive;
    static const ValueBound nonNegative;
    static const ValueBound atMostOne;
    static const ValueBound atLeastOne;
    /// [0, 1): a decay rate.
    static const ValueBound decayRate;
};

/// A float hyper-parameter: `field` is its place in the implementation runtime state.
template <typename State>
struct FloatHyperParameter {
    /// In check texts, after a qualifier: "alpha" gives "newAlpha", "state.alpha".
    const char *name;
    const char *jsonKey;
    float defaultValue;
    std::vector<ValueBound> bounds;
    float State::*field;
    /// An absent key reads as the default (a key added after files were first saved).
    bool optionalInJson = false;
};

/// A bool hyper-parameter; `requiredInJson` false reads an absent key as the default.
template <typename State>
struct FlagHyperParameter {
    const char *name;
    const char *jsonKey;
    bool defaultValue;
    bool requiredInJson;
    bool State::*field;
};

/// A state tensor, saved as <prefix>_<type word>_<name>.tensor under the key <name>_tensor; one
/// with `enabledByFlag` >= 0 exists only while that flag is set, and one with a `kind` only while
/// the implementation optimizer has selected the inner optimizer of that kind.
struct StateTensorRow {
    const char *name;
    int enabledByFlag = -1;
    const char *kind = nullptr;
};

/// How the optimizer counts progress between saves: a float step count "t", SGD's epoch, or not at all.
enum class OptimizerProgress { STEP_COUNT, EPOCH, NONE };

template <typename State>
struct OptimizerRow {
    /// "adam": the registry key, "optimizer_type" and the file-name word.
    const char *typeWord;
    /// "Adam": getType() and the class name in messages.
    const char *className;
    /// "Layer type mismatch in " or "Optimizer type mismatch in ".
    const char *typeMismatch;
    std::vector<FloatHyperParameter<State>> floats;
    std::vector<FlagHyperParameter<State>> flags;
    std::vector<StateTensorRow> states;
    /// Whether the setters check the bounds (the stamp always does).
    bool settersValidate;
    /// Whether a setter refuses a placed network: the value would not reach its GPUs.
    bool placedSetterRefused;
};

/// Helpers of the optimizer scheme that do not depend on the row's state type.
namespace OptimizerScheme {

/// Throws the failed check `condition` (an internal-invariant report).
[[noreturn]] void failCheck(const std::string &condition);
/// `name` with its first letter upper-cased and `prefix` before it ("new", "alpha": "newAlpha").
std::string qualifiedName(const std::string &prefix, const std::string &name);
/// "square_average" as "squareAverage".
std::string camelCase(const std::string &snakeCase);
/// Refuses (std::invalid_argument) the first bound `value` breaks, with a sentence naming the
/// optimizer, the setting, where the value came from (`source`: "the builder was given") and the value.
void checkBounds(float value, const std::vector<ValueBound> &bounds, const std::string &className,
                 const std::string &setting, const char *source);
/// Refuses a saved value that breaks a bound, naming the document and the field: a
/// file's fault (std::runtime_error), which the stamp's check would otherwise report as a caller's.
void checkSavedBounds(float value, const std::vector<ValueBound> &bounds, const std::string &className,
                      const std::string &jsonKey);
/// Refuses a JSON object whose type or version is not the row's.
void checkTypeAndVersion(const nlohmann::json &j, const std::string &typeWord, const std::string &className,
                         const std::string &typeMismatch, const std::string &version);
/// Refuses a setter given a placed network, before anything is stored.
[[noreturn]] void refusePlacedSetter(const std::string &className);

}  // namespace OptimizerScheme

}  // namespace Vexa
