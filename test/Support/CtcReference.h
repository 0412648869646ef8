// A plain CTC forward-backward over one sample, for checking the emulated and planned CTC losses:
// probability domain (no logs), so keep it to short sequences.
#pragma once

#include <cmath>
#include <vector>

namespace VexaTest {

struct CtcReference {
    double cost;
    std::vector<double> gradient;  // [timeSteps][alphabet], with respect to the pre-softmax activations
};

/// Cost and gradient over the blank-extended `label` (blank 0) for one sample's softmax
/// probabilities `p` ([timeSteps][alphabet]) of which the first `steps` are used; later steps get a
/// zero gradient.
inline CtcReference referenceCtc(const std::vector<double> &p, int timeSteps, int alphabet,
                                 const std::vector<int> &label, int steps) {
    const int S = 2 * static_cast<int>(label.size()) + 1;
    auto sym = [&](int s) { return s % 2 ? label[s / 2] : 0; };
    auto skip = [&](int s) { return s % 2 && s >= 2 && sym(s) != sym(s - 2); };
    auto prob = [&](int t, int a) { return p[t * alphabet + a]; };
    std::vector<std::vector<double>> alpha(steps, std::vector<double>(S, 0)), beta = alpha;
    alpha[0][0] = prob(0, 0);
    if (S > 1) alpha[0][1] = prob(0, sym(1));
    for (int t = 1; t < steps; ++t)
        for (int s = 0; s < S; ++s)
            alpha[t][s] = (alpha[t - 1][s] + (s ? alpha[t - 1][s - 1] : 0) + (skip(s) ? alpha[t - 1][s - 2] : 0)) *
                          prob(t, sym(s));
    beta[steps - 1][S - 1] = prob(steps - 1, 0);
    if (S > 1) beta[steps - 1][S - 2] = prob(steps - 1, sym(S - 2));
    for (int t = steps - 2; t >= 0; --t)
        for (int s = 0; s < S; ++s)
            beta[t][s] = (beta[t + 1][s] + (s + 1 < S ? beta[t + 1][s + 1] : 0) +
                          (s + 2 < S && skip(s + 2) ? beta[t + 1][s + 2] : 0)) *
                         prob(t, sym(s));
    const double likelihood = alpha[steps - 1][S - 1] + (S > 1 ? alpha[steps - 1][S - 2] : 0);
    CtcReference r{-std::log(likelihood), std::vector<double>(size_t(timeSteps) * alphabet, 0.0)};
    for (int t = 0; t < steps; ++t) {
        std::vector<double> occupancy(alphabet, 0.0);
        for (int s = 0; s < S; ++s) occupancy[sym(s)] += alpha[t][s] * beta[t][s];
        for (int a = 0; a < alphabet; ++a)
            r.gradient[t * alphabet + a] = prob(t, a) - occupancy[a] / (prob(t, a) * likelihood);
    }
    return r;
}

}  // namespace VexaTest
