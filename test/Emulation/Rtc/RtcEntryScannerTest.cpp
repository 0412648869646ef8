// Finding the kernel entries of a source: what counts as an extern "C" __global__ entry and what
// must not be mistaken for one.
#include "Rtc/RtcEntryScanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ScanCase {
    const char *label;
    const char *source;
    // Names in source order. The whole vector is compared, so a missing, extra, repeated or
    // swapped entry fails the case.
    std::vector<std::string> qualifiedNames;
};

// googletest finds this overload by argument-dependent lookup and prints the label instead of the
// raw bytes of the struct.
void PrintTo(const ScanCase &c, std::ostream *out) { *out << c.label; }

class KernelEntryScan : public ::testing::TestWithParam<ScanCase> {};

// A source without entries expects an empty vector, so NotEntries passes when the loop adds
// nothing.
TEST_P(KernelEntryScan, FindsExactlyTheEntries) {
    std::vector<std::string> found;
    for (const auto &entry : VexaEmulation::findKernelEntries(GetParam().source)) found.push_back(entry.qualifiedName);
    EXPECT_EQ(found, GetParam().qualifiedNames);
}

// A declaration followed by its definition gives one k. Named namespaces, inline ones too, prefix
// the name, so k1 becomes a::b::k1, while the unnamed namespace adds nothing and k2 stays bare.
// Functions without C linkage, templates, and text in comments, strings or macro bodies give
// nothing. The labels become test names, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, KernelEntryScan,
    ::testing::Values(
        ScanCase{"Plain", "extern \"C\" __global__ void k(float *a) { a[0] = 1; }", {"k"}},
        ScanCase{"LaunchBoundsAndAttributes",
                 "extern \"C\" __global__ void __launch_bounds__(256, 2) __attribute__((noinline)) k(int n) {}",
                 {"k"}},
        ScanCase{"DeclarationThenDefinition",
                 "extern \"C\" __global__ void k(int);\nextern \"C\" __global__ void k(int n) {}", {"k"}},
        ScanCase{"LinkageBlockAndNamespaces",
                 "namespace a::b { extern \"C\" { __global__ void k1(int) {} __device__ void helper() {} } }\n"
                 "namespace { extern \"C\" __global__ void k2() {} }\n"
                 "inline namespace v1 { extern \"C\" __global__ void k3() {} }",
                 {"a::b::k1", "k2", "v1::k3"}},
        ScanCase{"NotEntries",
                 "__global__ void cplusplus(int) {}\n"
                 "extern \"C\" __device__ float device_only(float x) { return x; }\n"
                 "template <int N> __global__ void templated() {}\n"
                 "// extern \"C\" __global__ void in_comment() {}\n"
                 "/* extern \"C\" __global__ void in_block_comment() {} */\n"
                 "const char *text = \"extern \\\"C\\\" __global__ void in_string() {}\";\n"
                 "const char *raw = R\"x(extern \"C\" __global__ void in_raw_string() {})x\";\n"
                 "#define MAKE extern \"C\" __global__ void in_macro() {}\n",
                 {}},
        ScanCase{"BodiesDoNotHideLaterEntries",
                 "struct S { int x; __device__ S() : x(0) {} };\n"
                 "extern \"C\" __global__ void first(S s) { if (s.x) { for (;;) {} } }\n"
                 "int table[] = {1, 2, 3};\n"
                 "extern \"C\" __global__ void second(const int *__restrict__ p, long long n = 0) {}",
                 {"first", "second"}}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
