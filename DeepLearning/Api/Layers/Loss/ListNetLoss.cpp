// See ListNetLoss.h.
#include "DeepLearning/Api/Layers/Loss/ListNetLoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
const bool listNetLossRegistered = (Loss::register_layer("list_net_loss", ListNetLoss::deserialize), true);
}  // namespace

void ListNetLossTrait::check(const CompoundLossView &view) {
    // The mask is passed on only when input 2 is connected; an empty optional skips the mask
    // checks.
    ListwiseLossCommon::validateFixedSizeListwiseTensors(kClassName, view.tensor(0), view.tensor(1),
                                                         view.has(2) ? std::optional<Tensor>(view.tensor(2)) : std::nullopt);
    ListwiseLossCommon::validatePositiveTemperature(kClassName, "scoreTemperature", view.parameter(0));
    ListwiseLossCommon::validatePositiveTemperature(kClassName, "labelTemperature", view.parameter(1));
}

namespace {
/// The scaled scores and labels, padded documents pushed to the padding score.
std::pair<Expression, Expression> scaledLists(const CompoundLossView &view) {
    // Division by the temperature comes before masking, so the padding score goes into the softmax
    // undivided.
    Expression scores = view.input(0) / static_cast<double>(view.parameter(0));
    Expression targets = view.input(1) / static_cast<double>(view.parameter(1));
    if (view.has(2)) {
        const Expression valid = ListwiseLossCommon::validDocumentMask();
        scores = ListwiseLossCommon::maskPaddedDocuments(scores, valid, ListwiseLossCommon::kPaddingScore);
        // Labels go through a softmax too, so padding needs the large negative score here; a 0
        // would still earn weight exp(0) = 1.
        targets = ListwiseLossCommon::maskPaddedDocuments(targets, valid, ListwiseLossCommon::kPaddingScore);
    }
    return {scores, targets};
}

Expression zeroPadded(const CompoundLossView &view, const Expression &values) {
    return view.has(2) ? ListwiseLossCommon::zeroPaddedDocuments(values, ListwiseLossCommon::validDocumentMask()) : values;
}
}  // namespace

Expression ListNetLossTrait::loss(const CompoundLossView &view) {
    const auto [scores, targets] = scaledLists(view);
    // With two documents of equal scores each log-softmax is -0.693, so the loss is 0.693 whatever
    // the labels are.
    const Expression terms = -(softmaxOverClasses(targets) * scores.logSoftmax(CUDNN_SOFTMAX_MODE_CHANNEL));
    // Axis 1 runs over the documents, so the sum leaves one value per list.
    return zeroPadded(view, terms).reduce_sum({1}, {}, VexaImplementation::DataType::FP32);
}

std::vector<Expression> ListNetLossTrait::gradients(const CompoundLossView &view) {
    const auto [scores, targets] = scaledLists(view);
    // The labels get no gradient. The division is the chain rule for the scaled scores: score
    // softmax (0.5, 0.5), label softmax (0.8, 0.2) and temperature 2 give (-0.15, 0.15). Padded
    // positions are then set to exactly 0.
    return {zeroPadded(view, (softmaxOverClasses(scores) - softmaxOverClasses(targets)) / static_cast<double>(view.parameter(0)))};
}

template class CompoundLoss<ListNetLossTrait>;

}  // namespace Vexa
