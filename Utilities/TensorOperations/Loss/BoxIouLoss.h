// IoU-family losses of axis-aligned boxes ("xyxy": x1, y1, x2, y2) with their gradients.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cstdint>
#include <optional>

/// 0 IoU, 1 generalised, 2 distance, 3 complete IoU; any other value computes the plain IoU loss.
enum class BoxIouLossKind : int32_t { IOU = 0, GIOU = 1, DIOU = 2, CIOU = 3 };

/// One loss per box pair (labels are constants) and, with computeGradient, the four derivatives of
/// that loss with respect to the predicted coordinates, times gradientScale (and lossWeight). The loss
/// is multiplied by lossWeight when one is given. Element types __half or float in each position;
/// fp32 boxes must be 16-byte aligned, fp16 boxes 4-byte aligned. The caller has the tensors' GPU
/// active; enqueued on `stream`.
template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
void launchBoxIouLoss(void *labels_d, void *predictions_d, void *loss_d, void *gradient_d, unsigned int numBoxes,
                      BoxIouLossKind kind, float eps, bool computeGradient, float gradientScale,
                      std::optional<float> lossWeight, VexaImplementation::Stream stream);
