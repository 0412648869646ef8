// See ListwiseSoftmaxCrossEntropyLoss.h.
#include "DeepLearning/Api/Layers/Loss/ListwiseSoftmaxCrossEntropyLoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
const bool listwiseSoftmaxCrossEntropyLossRegistered =
    (Loss::register_layer("listwise_softmax_cross_entropy_loss", ListwiseSoftmaxCrossEntropyLoss::deserialize), true);
}  // namespace

void ListwiseSoftmaxCrossEntropyLossTrait::check(const CompoundLossView &view) {
    ListwiseLossCommon::validateFixedSizeListwiseTensors(kClassName, view.tensor(0), view.tensor(1),
                                                         view.has(2) ? std::optional<Tensor>(view.tensor(2)) : std::nullopt);
    ListwiseLossCommon::validatePositiveTemperature(kClassName, "temperature", view.parameter(0));
}

namespace {
/// The scaled scores (padded documents at the padding score) and the labels (padded ones at 0).
std::pair<Expression, Expression> maskedLists(const CompoundLossView &view) {
    // Only the scores are divided by the temperature; the labels are used as given, with no
    // softmax of their own.
    Expression scores = view.input(0) / static_cast<double>(view.parameter(0));
    Expression labels = view.input(1);
    if (view.has(2)) {
        const Expression valid = ListwiseLossCommon::validDocumentMask();
        scores = ListwiseLossCommon::maskPaddedDocuments(scores, valid, ListwiseLossCommon::kPaddingScore);
        // Labels multiply the log-softmax directly, so padding becomes 0 here, not the padding
        // score. A nonzero label left on a padded document would multiply a log-softmax near -1e20
        // and swamp the loss.
        labels = ListwiseLossCommon::zeroPaddedDocuments(labels, valid);
    }
    return {scores, labels};
}
}  // namespace

Expression ListwiseSoftmaxCrossEntropyLossTrait::loss(const CompoundLossView &view) {
    const auto [scores, labels] = maskedLists(view);
    // With equal scores for two documents, labels (1, 0) give 0.693 and labels (2, 0) give 1.386:
    // the loss grows with the label total.
    return (-(labels * scores.logSoftmax(CUDNN_SOFTMAX_MODE_CHANNEL))).reduce_sum({1}, {}, VexaImplementation::DataType::FP32);
}

// The list's label total scales the softmax, so labels need not sum to 1.
std::vector<Expression> ListwiseSoftmaxCrossEntropyLossTrait::gradients(const CompoundLossView &view) {
    const auto [scores, labels] = maskedLists(view);
    // The total is taken after masking, so labels of padded documents do not count towards it.
    const Expression total = labels.reduce_sum({1}, {}, VexaImplementation::DataType::FP32);
    // For labels (2, 0), score softmax (0.5, 0.5) and temperature 1 the total is 2 and the
    // gradient is (-1, 1). A list whose labels are all 0 has a zero gradient.
    Expression gradient = (softmaxOverClasses(scores) * total - labels) / static_cast<double>(view.parameter(0));
    // Repeats the mask on the result so that padded positions receive exactly 0.
    if (view.has(2))
        gradient = ListwiseLossCommon::zeroPaddedDocuments(gradient, ListwiseLossCommon::validDocumentMask());
    return {gradient};
}

template class CompoundLoss<ListwiseSoftmaxCrossEntropyLossTrait>;

}  // namespace Vexa
