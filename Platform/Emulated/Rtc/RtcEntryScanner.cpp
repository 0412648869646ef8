// Token-level scan for kernel entries; see Note [Finding run-time kernel entries].
#include "Rtc/RtcEntryScanner.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace VexaEmulation {

namespace {

// Turns CUDA C++ text into the list of its extern "C" __global__ functions in two passes. The
// tokenizer reduces the source to views into that text, dropping comments and directives and
// keeping each literal as one token. The finder gathers tokens into a pending declaration until a
// `;` or `{` decides what it was. Function and class bodies are skipped whole, so the braces it
// does track belong to namespaces and extern "C" blocks, whose stack supplies linkage and
// qualified names. The source must outlive the tokens; the resulting names are copies.
enum class TokenKind { Identifier, String, Punctuation, Other };

struct Token {
    TokenKind kind;
    std::string_view text;
};

// The cast is needed because the cctype functions are undefined for negative values, which UTF-8
// bytes have where char is signed.
bool identifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool identifierPart(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

class Tokenizer {
  public:
    explicit Tokenizer(std::string_view source) : source_(source) {}

    std::vector<Token> run() {
        std::vector<Token> tokens;
        bool lineStart = true;
        while (position_ < source_.size()) {
            const char c = source_[position_];
            if (c == '\n') {
                lineStart = true;
                ++position_;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++position_;
            } else if (c == '/' && peek(1) == '/') {
                skipLine();
            } else if (c == '/' && peek(1) == '*') {
                const size_t end = source_.find("*/", position_ + 2);
                position_ = end == std::string_view::npos ? source_.size() : end + 2;
            } else if (c == '#' && lineStart) {
                skipDirective();
            } else {
                lineStart = false;
                tokens.push_back(next());
            }
        }
        return tokens;
    }

  private:
    // Yields NUL past the end, which matches none of the callers' tests, so they need no bounds
    // check.
    char peek(size_t ahead) const {
        return position_ + ahead < source_.size() ? source_[position_ + ahead] : '\0';
    }

    void skipLine() {
        const size_t end = source_.find('\n', position_);
        // Stops on the newline, not after it, so that run() sees it and sets lineStart again.
        position_ = end == std::string_view::npos ? source_.size() : end;
    }

    // A directive runs to the end of the line, continued by a trailing backslash; a comment inside it
    // may also span lines.
    void skipDirective() {
        while (position_ < source_.size()) {
            const char c = source_[position_];
            if (c == '\\' && peek(1) == '\n') {
                // Stepping over both characters keeps the next line in the directive, so a
                // __global__ in a multi-line macro is not taken for code.
                position_ += 2;
            } else if (c == '/' && peek(1) == '*') {
                const size_t end = source_.find("*/", position_ + 2);
                position_ = end == std::string_view::npos ? source_.size() : end + 2;
            } else if (c == '\n') {
                return;
            } else {
                ++position_;
            }
        }
    }

    // Expects position_ on the opening quote and leaves it after the closing one. A bare newline
    // also ends the literal, so a missing quote cannot swallow the kernels on later lines.
    void skipQuoted(char quote) {
        ++position_;
        while (position_ < source_.size() && source_[position_] != quote && source_[position_] != '\n') {
            // An escape counts as two characters, so the inner quote of `"a\"b"` does not end the
            // literal.
            position_ += source_[position_] == '\\' ? 2 : 1;
        }
        // A backslash as the last character can push position_ one past the end; the clamp brings
        // it back.
        position_ = std::min(position_ + 1, source_.size());
    }

    Token next() {
        const size_t start = position_;
        const char c = source_[position_];
        if (identifierStart(c)) {
            while (position_ < source_.size() && identifierPart(source_[position_])) ++position_;
            const std::string_view word = source_.substr(start, position_ - start);
            // A string-literal prefix (u8, u, U, L, R and combinations) glued to a quote.
            if (position_ < source_.size() && source_[position_] == '"' &&
                (word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR")) {
                // Backslashes and newlines are plain text in a raw string, so skipQuoted would
                // stop in the wrong place.
                skipRawString();
                return {TokenKind::String, source_.substr(start, position_ - start)};
            }
            if (position_ < source_.size() && (source_[position_] == '"' || source_[position_] == '\'') &&
                (word == "u8" || word == "u" || word == "U" || word == "L")) {
                skipQuoted(source_[position_]);
                // Reported as Other, not String, so `u8"C"` cannot pass for a linkage
                // specification.
                return {TokenKind::Other, source_.substr(start, position_ - start)};
            }
            return {TokenKind::Identifier, word};
        }
        if (c == '"') {
            skipQuoted('"');
            return {TokenKind::String, source_.substr(start, position_ - start)};
        }
        if (c == '\'') {
            skipQuoted('\'');
            return {TokenKind::Other, source_.substr(start, position_ - start)};
        }
        if (std::isdigit(static_cast<unsigned char>(c))) {
            // pp-number, including digit separators and exponents such as 1e+5.
            while (position_ < source_.size()) {
                const char d = source_[position_];
                // A quote followed by a digit or letter continues the number: `1'000` is one
                // token, where otherwise `'000` would open a character literal and hide the code
                // after it.
                if (identifierPart(d) || d == '.' || (d == '\'' && identifierPart(peek(1)))) {
                    ++position_;
                } else if ((d == '+' || d == '-') && position_ > start &&
                           (std::tolower(static_cast<unsigned char>(source_[position_ - 1])) == 'e' ||
                            std::tolower(static_cast<unsigned char>(source_[position_ - 1])) == 'p')) {
                    ++position_;
                } else {
                    break;
                }
            }
            return {TokenKind::Other, source_.substr(start, position_ - start)};
        }
        // Operators are split into single characters: `::` arrives as two `:` tokens and `[[` as
        // two brackets, which the functions below rely on.
        ++position_;
        return {TokenKind::Punctuation, source_.substr(start, 1)};
    }

    void skipRawString() {
        // R"delimiter( ... )delimiter"
        const size_t open = source_.find('(', position_);
        if (open == std::string_view::npos) {
            position_ = source_.size();
            return;
        }
        // For `R"x(a)x"` position_ is on the quote and open on the parenthesis, so the delimiter
        // is `x` and the text sought is `)x"`. A plain `)"` inside the string does not end it.
        const std::string closing = ")" + std::string(source_.substr(position_ + 1, open - position_ - 1)) + "\"";
        const size_t end = source_.find(closing, open + 1);
        position_ = end == std::string_view::npos ? source_.size() : end + closing.size();
    }

    std::string_view source_;
    size_t position_ = 0;
};

bool isPunctuation(const Token &token, char c) {
    return token.kind == TokenKind::Punctuation && token.text[0] == c;
}

bool isWord(const Token &token, std::string_view word) {
    return token.kind == TokenKind::Identifier && token.text == word;
}

bool isCLinkage(const Token &token) { return token.kind == TokenKind::String && token.text == "\"C\""; }

// Identifiers that take a parenthesised argument inside a declaration without being its name.
bool isAttributeForm(std::string_view word) {
    static constexpr std::array<std::string_view, 9> forms = {
        "__launch_bounds__", "__attribute__", "__declspec", "alignas", "__align__",
        "__maxnreg__", "__cluster_dims__", "__annotate__", "decltype"};
    return std::find(forms.begin(), forms.end(), word) != forms.end();
}

// The name of a declared function: the identifier before the first parenthesis that does not belong
// to an attribute form. Empty when the declaration declares no function.
std::string_view declaredFunctionName(const std::vector<Token> &declaration) {
    // Parentheses inside square brackets are ignored, so the one in `[[deprecated("x")]]` is not
    // taken for a parameter list.
    int bracketDepth = 0;
    for (size_t i = 0; i < declaration.size(); ++i) {
        const Token &token = declaration[i];
        if (isPunctuation(token, '[')) ++bracketDepth;
        if (isPunctuation(token, ']')) --bracketDepth;
        if (bracketDepth > 0 || !isPunctuation(token, '(')) continue;
        if (i == 0 || declaration[i - 1].kind != TokenKind::Identifier) return {};
        if (!isAttributeForm(declaration[i - 1].text)) return declaration[i - 1].text;
        // Skip the attribute's balanced argument list.
        int depth = 0;
        // In `__launch_bounds__(256) void k(int *p)` the first parenthesis is skipped with its
        // argument and the second yields `k`. The loop stops on the closing parenthesis and the
        // outer ++i steps past it.
        for (; i < declaration.size(); ++i) {
            if (isPunctuation(declaration[i], '(')) ++depth;
            if (isPunctuation(declaration[i], ')') && --depth == 0) break;
        }
    }
    return {};
}

// A declaration followed by '{' is a function definition when it declares a function, is not a
// class, union or enum head and has no initializer.
bool isFunctionDefinitionHead(const std::vector<Token> &declaration) {
    if (declaration.empty() || declaredFunctionName(declaration).empty()) return false;
    for (std::string_view head : {"struct", "class", "union", "enum"}) {
        if (isWord(declaration[0], head)) return false;
    }
    // An `=` counts only outside parentheses: `void f(int n = 4)` is still a function, as its `=`
    // sits at depth 1, while `int a = f(2)` is not.
    int depth = 0;
    for (const Token &token : declaration) {
        if (isPunctuation(token, '(')) ++depth;
        if (isPunctuation(token, ')')) --depth;
        if (depth == 0 && isPunctuation(token, '=')) return false;
    }
    return true;
}

// Single-use pass over the tokens at namespace scope. position_ is a member because
// skipBalancedBraces moves it while run() is looping; scopes_ holds the blocks open at that point,
// outermost first.
class EntryFinder {
  public:
    explicit EntryFinder(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    std::vector<KernelEntryName> run() {
        std::vector<Token> declaration;
        int parenthesisDepth = 0;
        for (position_ = 0; position_ < tokens_.size(); ++position_) {
            const Token &token = tokens_[position_];
            if (isPunctuation(token, '(')) ++parenthesisDepth;
            // Clamped so that a stray `)` cannot drive the depth negative and make a later
            // parameter list look closed.
            if (isPunctuation(token, ')')) parenthesisDepth = std::max(0, parenthesisDepth - 1);
            // Inside parentheses `;` and braces split nothing, so a default argument such as `int
            // n = int{4}` stays in the parameter list.
            if (parenthesisDepth > 0) {
                declaration.push_back(token);
                continue;
            }
            if (isPunctuation(token, ';')) {
                consider(declaration);
                declaration.clear();
            } else if (isPunctuation(token, '{')) {
                // The exact length of two separates the block form from `extern "C" __global__
                // void k() {`, which falls through to the function case.
                if (declaration.size() == 2 && isWord(declaration[0], "extern") && isCLinkage(declaration[1])) {
                    scopes_.push_back(Scope{ScopeKind::CLinkage, {}});
                    declaration.clear();
                } else if (!declaration.empty() &&
                           (isWord(declaration[0], "namespace") ||
                            (declaration.size() > 1 && isWord(declaration[0], "inline") &&
                             isWord(declaration[1], "namespace")))) {
                    scopes_.push_back(Scope{ScopeKind::Namespace, namespaceName(declaration)});
                    declaration.clear();
                } else if (isFunctionDefinitionHead(declaration)) {
                    // A function definition: its body ends the declaration.
                    consider(declaration);
                    declaration.clear();
                    // Leaves position_ on the body's closing brace, which the loop's increment
                    // then passes. Without this, that brace would pop an enclosing scope.
                    skipBalancedBraces();
                } else {
                    // A class body or a braced initializer: part of the declaration.
                    skipBalancedBraces();
                    // Stands in for the skipped text while the declaration runs on to its `;`:
                    // `struct P { int a; } p;` is judged as `struct P {} p`.
                    declaration.push_back(Token{TokenKind::Other, "{}"});
                }
            } else if (isPunctuation(token, '}')) {
                // Closes a namespace or extern "C" block.
                if (!scopes_.empty()) scopes_.pop_back();
                declaration.clear();
            } else {
                declaration.push_back(token);
            }
        }
        return names_;
    }

  private:
    enum class ScopeKind { Namespace, CLinkage };
    struct Scope {
        ScopeKind kind;
        std::string name;  ///< a namespace's (possibly nested, a::b) name; empty when unnamed
    };

    // `inline namespace v1` gives `v1`. For `a::b` the two colon tokens are appended in turn,
    // which restores `a::b`.
    static std::string namespaceName(const std::vector<Token> &declaration) {
        std::string name;
        for (const Token &token : declaration) {
            if (isWord(token, "inline") || isWord(token, "namespace")) continue;
            if (token.kind == TokenKind::Identifier || isPunctuation(token, ':')) name += token.text;
        }
        return name;
    }

    // Must start on a `{`, so that depth is 1 before a `}` can bring it to 0. If the closing brace
    // is missing, position_ reaches the token count and run() finishes.
    void skipBalancedBraces() {
        int depth = 0;
        for (; position_ < tokens_.size(); ++position_) {
            if (isPunctuation(tokens_[position_], '{')) ++depth;
            if (isPunctuation(tokens_[position_], '}') && --depth == 0) return;
        }
    }

    // Called for a prototype at its `;` and for a definition at its `{`, before the body is
    // skipped.
    void consider(const std::vector<Token> &declaration) {
        // Templates cannot have C linkage, so none can be an entry.
        if (declaration.empty() || isWord(declaration[0], "template")) return;
        bool global = false;
        // An enclosing extern "C" block counts even with a namespace in between, since linkage
        // carries into nested namespaces.
        bool cLinkage = std::any_of(scopes_.begin(), scopes_.end(),
                                    [](const Scope &scope) { return scope.kind == ScopeKind::CLinkage; });
        for (size_t i = 0; i < declaration.size(); ++i) {
            if (isWord(declaration[i], "__global__")) global = true;
            if (isWord(declaration[i], "extern") && i + 1 < declaration.size() && isCLinkage(declaration[i + 1])) {
                cLinkage = true;
            }
        }
        if (!global || !cLinkage) return;
        const std::string_view name = declaredFunctionName(declaration);
        if (name.empty()) return;
        // A prototype and its definition must give one entry. Comparing plain names is enough:
        // C-linkage functions of the same name are the same function even in different namespaces.
        // The first qualified name is kept.
        const bool known = std::any_of(names_.begin(), names_.end(),
                                       [name](const KernelEntryName &entry) { return entry.name == name; });
        if (known) return;
        std::string qualified;
        for (const Scope &scope : scopes_) {
            // A kernel `k` in an unnamed namespace inside `a::b` becomes `a::b::k`, because
            // members of an unnamed namespace can be named from the enclosing scope.
            if (scope.kind == ScopeKind::Namespace && !scope.name.empty()) qualified += scope.name + "::";
        }
        names_.push_back(KernelEntryName{std::string(name), qualified + std::string(name)});
    }

    std::vector<Token> tokens_;
    size_t position_ = 0;
    std::vector<Scope> scopes_;
    std::vector<KernelEntryName> names_;
};

}  // namespace

// Both passes are temporaries local to the call, so concurrent scans share no mutable state.
std::vector<KernelEntryName> findKernelEntries(std::string_view source) {
    return EntryFinder(Tokenizer(source).run()).run();
}

}  // namespace VexaEmulation
