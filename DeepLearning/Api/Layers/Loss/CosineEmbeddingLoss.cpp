// See CosineEmbeddingLoss.h.
#include "DeepLearning/Api/Layers/Loss/CosineEmbeddingLoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Computes a cosine-similarity loss and its hand-written gradients as expressions that the
// CompoundLoss template, instantiated below, takes from the trait. check() guards shapes and
// parameters, while loss() and gradients() both go through cosineTerms(), so the two share one
// definition of the cosine. The constant exists for its initializer: the comma expression
// registers the deserializer during static initialization.
const bool cosineEmbeddingLossRegistered =
    (Loss::register_layer("cosine_embedding_loss", CosineEmbeddingLoss::deserialize), true);
}  // namespace

void CosineEmbeddingLossTrait::check(const CompoundLossView &view) {
    view.require(view.dims(0).size() == 1, "input1Tensor.getDimensions().size() == 1");
    view.require(view.dims(0)[0] > 0, "input1Tensor.getDimensions()[0] > 0");
    view.require(view.dims(0) == view.dims(1), "input1Tensor.getDimensions() == input2Tensor.getDimensions()");
    view.require(view.dims(2).size() == 1, "targetTensor.getDimensions().size() == 1");
    view.require(view.dims(2)[0] == 1, "targetTensor.getDimensions()[0] == 1");
    const float margin = view.parameter(0);
    view.require(margin >= -1.0f && margin <= 1.0f, "margin >= -1.0f && margin <= 1.0f");
    // A positive eps keeps both squared norms above zero, so an all-zero embedding gives cosine 0
    // instead of 0/0.
    view.require(view.parameter(1) > 0.0f, "eps > 0.0f");
}

namespace {
/// cos = a.b / sqrt((|a|^2 + eps)(|b|^2 + eps)), one value per example ([batch, 1]).
struct CosineTerms {
    Expression cosine, squaredNorm1, squaredNorm2, normProduct;
};

CosineTerms cosineTerms(const Expression &a, const Expression &b, double eps) {
    CosineTerms terms;
    // For a = (3, 4) and b = (4, 3) the dot product is 24 and both squared norms are 25, so the
    // cosine is about 0.96.
    const Expression dot = (a * b).reduce_sum({1});
    terms.squaredNorm1 = a.reduce_sum_squares({1}, {}, VexaImplementation::DataType::FP32) + eps;
    terms.squaredNorm2 = b.reduce_sum_squares({1}, {}, VexaImplementation::DataType::FP32) + eps;
    terms.normProduct = (terms.squaredNorm1 * terms.squaredNorm2).sqrt();
    terms.cosine = dot / terms.normProduct;
    return terms;
}
}  // namespace

Expression CosineEmbeddingLossTrait::loss(const CompoundLossView &view) {
    const Expression c = cosineTerms(view.input(0), view.input(1), view.parameter(1)).cosine;
    // With cosine 0.96 a similar pair costs 0.04; a dissimilar one with margin 0.5 costs 0.46.
    return Expression::where(view.input(2) > 0.0, Expression(1.0) - c, (c - static_cast<double>(view.parameter(0))).max(0.0));
}

std::vector<Expression> CosineEmbeddingLossTrait::gradients(const CompoundLossView &view) {
    const Expression a = view.input(0), b = view.input(1);
    const CosineTerms t = cosineTerms(a, b, view.parameter(1));
    // g is the loss's derivative by the cosine; the strict comparison gives 0 at exactly the
    // margin.
    const Expression g = Expression::where(view.input(2) > 0.0, -1.0,
                                           Expression::where(t.cosine - static_cast<double>(view.parameter(0)) > 0.0, 1.0, 0.0));
    return {g * (b / t.normProduct - t.cosine * a / t.squaredNorm1), g * (a / t.normProduct - t.cosine * b / t.squaredNorm2)};
}

template class CompoundLoss<CosineEmbeddingLossTrait>;

}  // namespace Vexa
