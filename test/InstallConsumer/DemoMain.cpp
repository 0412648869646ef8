// The demo's fused expression and digits training, built from the demo's own sources against the
// installed package only. Without the digits installed (scripts/setup installs them) it runs the
// fused expression alone.
#include "demo/DigitsDataset.h"
#include "demo/DigitsDemo.h"
#include "demo/FusedExpressionDemo.h"

#include <cstdio>
#include <exception>
#include <filesystem>

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        fusedExpressionDemo();
        if (std::filesystem::exists(VexaDemo::DIGITS_CSV_PATH))
            VexaDemo::digitsDemo();
        else
            std::printf("The digits are not installed: the digits training is left out.\n");
        return 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
