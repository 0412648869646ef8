// Finds the kernel entries (extern "C" __global__ functions) of a CUDA C++ source text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace VexaEmulation {

// Note [Finding run-time kernel entries]
// The emulated compiler must give every extern "C" __global__ kernel a parameter-marshalling entry,
// so it has to know their names before it compiles. It does not pattern-match lines: it tokenises the
// source (comments, string, character and raw-string literals and preprocessor lines are skipped, so
// none of them can fake or hide a kernel), follows namespace and extern "C" { } blocks and function
// bodies by brace depth, and looks at each namespace-scope declaration. A declaration is an entry when
// it carries the token __global__ and C language linkage (its own extern "C" or an enclosing
// extern "C" block); its name is the identifier before the parameter list, skipping attribute forms
// such as __launch_bounds__(...), __attribute__((...)) and [[...]].
// Only the names come from the scan. The parameter types are taken by the compiler itself from the
// declaration (the generated entry deduces them from &name), so the marshalling always matches
// the real signature. A kernel produced by a macro expansion is not seen; its lookup then fails with
// CUDA_ERROR_NOT_FOUND rather than running with a guessed signature.

struct KernelEntryName {
    std::string name;           ///< the symbol (C linkage: the plain identifier)
    std::string qualifiedName;  ///< how it is named from the global scope (with enclosing namespaces)
};

/// The distinct entries of `source`, in order of first appearance.
std::vector<KernelEntryName> findKernelEntries(std::string_view source);

}  // namespace VexaEmulation
