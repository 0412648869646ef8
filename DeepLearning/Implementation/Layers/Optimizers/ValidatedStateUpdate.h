// Changing one hyper-parameter of an optimizer's runtime-state record only when the whole record
// stays valid.
#pragma once

namespace VexaImplementation {

/// Sets `state.*field` to `value` when `validate` (which throws for a bad record) accepts the record
/// with it. The copy is validated, not the record: a rejected value must not stay in force for a
/// caller who catches the failure.
template <typename State, typename Field>
void setValidatedField(State &state, Field State::*field, Field value, void (*validate)(const State &)) {
    State candidate = state;
    candidate.*field = value;
    validate(candidate);
    state = candidate;
}

}  // namespace VexaImplementation
