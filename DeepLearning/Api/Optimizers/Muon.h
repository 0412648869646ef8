// Muon: momentum whose update of a weight matrix is orthogonalised by Newton-Schulz iterations; every
// other weight goes to a fallback optimizer. The interface of the implementation Muon: its settings
// and iteration options, its fallback, and either its momentum or the fallback's state in archives.
#pragma once

#include "DeepLearning/Api/Optimizers/StandardOptimizer.h"
#include "DeepLearning/Implementation/Layers/Optimizers/Muon.h"

namespace Vexa {

struct MuonTraits {
    using Implementation = VexaImplementation::Muon;
    static constexpr OptimizerProgress progress = OptimizerProgress::NONE;
    static const OptimizerRow<Implementation::RuntimeState> &row();
    static void completeState(Implementation::RuntimeState &) {}
    /// "muon" (the matrix path) or "fallback": the compiled stamp's selection.
    static const char *selectedKind(const Implementation &physical);
    static std::shared_ptr<VexaImplementation::CustomOptimizer> stateHolder(const Implementation &physical) {
        return OptimizerScheme::selectedStateHolder(physical);
    }
};

/// Defaults: alpha 0.02, beta 0.95, epsilon 1e-7, no weight decay, Nesterov momentum, the iteration
/// options' own defaults and an AdamW fallback with its builder's defaults. Setters and the builder
/// check their values, and a setter given a placed network is refused before storing.
class Muon : public StandardOptimizer<Muon, MuonTraits> {
   public:
    enum FloatIndex : size_t { ALPHA, BETA, EPSILON, WEIGHT_DECAY };
    enum FlagIndex : size_t { NESTEROV };

    class Builder : public StandardOptimizerBuilder<Muon, Builder> {
       public:
        Builder &alpha(float value) { return setFloat(ALPHA, value); }
        Builder &beta(float value) { return setFloat(BETA, value); }
        Builder &epsilon(float value) { return setFloat(EPSILON, value); }
        Builder &weightDecay(float value) { return setFloat(WEIGHT_DECAY, value); }
        Builder &nesterov(bool value) { return setFlag(NESTEROV, value); }
        Builder &orthogonalizationOptions(const VexaImplementation::NewtonSchulzOrthogonalizationOptions &options);
        /// Stored as a clone.
        Builder &fallbackOptimizer(const std::shared_ptr<Optimizer> &fallback);
        void configure(Muon &muon) const;

       private:
        std::optional<VexaImplementation::NewtonSchulzOrthogonalizationOptions> _orthogonalizationOptions;
        std::shared_ptr<Optimizer> _fallbackOptimizer;
    };

    Muon();
    explicit Muon(uint64_t originalId);
    /// The fallback is cloned: two copies never share one.
    Muon(const Muon &other);

    /// An AdamW with its builder's defaults.
    static std::shared_ptr<Optimizer> makeDefaultFallbackOptimizer();

    nlohmann::json architectureJson() const override;
    static std::shared_ptr<Optimizer> deserialize(std::shared_ptr<vexa_file::TarReader> &archiveReader,
                                                  const nlohmann::json &j, Network *network);
    /// A stamp that selected the fallback hands the call to the fallback interface optimizer.
    std::vector<VexaImplementation::Event> initialize(std::shared_ptr<VexaImplementation::Optimizer> physicalOptimizer,
                                                      bool isFirstStamp,
                                                      std::shared_ptr<VexaImplementation::Optimizer> sisterPhysicalOptimizer,
                                                      std::optional<VexaImplementation::Event> sisterOptimizerLoadedEvent) override;
    /// The matrix path saves "momentum"; the fallback path saves the fallback's state under
    /// <prefix>_muon_fallback in "fallback_optimizer_state".
    nlohmann::json serialize(vexa_file::TarWriter &archiveWriter, VexaImplementation::Stream stream,
                             std::shared_ptr<VexaImplementation::Optimizer> physicalOptimizer, std::string filenamePrefix,
                             bool saveOptimizerState) const override;
    void initializeStateAsNew() override;
    void clearInitializeStateAsNew() override;
    /// Stamps the fallback for the same weights, then the implementation Muon over both.
    std::shared_ptr<Implementation> makeImplementation(std::shared_ptr<Implementation::RuntimeState> state);

    virtual void setAlpha(float value, PlacedNetwork *placedNetwork = nullptr) { setFloat(ALPHA, value, placedNetwork); }
    virtual float getAlpha() const { return getFloat(ALPHA); }
    virtual void setBeta(float value, PlacedNetwork *placedNetwork = nullptr) { setFloat(BETA, value, placedNetwork); }
    virtual float getBeta() const { return getFloat(BETA); }
    virtual void setEpsilon(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(EPSILON, value, placedNetwork);
    }
    virtual float getEpsilon() const { return getFloat(EPSILON); }
    virtual void setWeightDecay(float value, PlacedNetwork *placedNetwork = nullptr) {
        setFloat(WEIGHT_DECAY, value, placedNetwork);
    }
    virtual float getWeightDecay() const { return getFloat(WEIGHT_DECAY); }
    virtual void setNesterov(bool value, PlacedNetwork *placedNetwork = nullptr) {
        setFlag(NESTEROV, value, placedNetwork);
    }
    virtual bool getNesterov() const { return getFlag(NESTEROV); }
    virtual uint32_t getNumIterations() const { return options.iterations; }
    virtual float getCoefficientA() const { return static_cast<float>(options.coefficientA); }
    virtual float getCoefficientB() const { return static_cast<float>(options.coefficientB); }
    virtual float getCoefficientC() const { return static_cast<float>(options.coefficientC); }
    virtual bool getTransposeTallMatrices() const { return options.transposeTallMatrices; }
    virtual std::shared_ptr<Optimizer> getFallbackOptimizer() const { return fallbackOptimizer; }

   private:
    VexaImplementation::NewtonSchulzOrthogonalizationOptions options;
    std::shared_ptr<Optimizer> fallbackOptimizer;
};

}  // namespace Vexa
