// The arithmetic of the emulated cublasLtMatmul.
#include "Libraries/CublasLt/LtCompute.h"

#include "Libraries/CublasLt/LtBlas.h"
#include "Libraries/CublasLt/LtElements.h"
#include "Libraries/CublasLt/LtRows.h"
#include "Libraries/CublasLt/LtTypes.h"
#include "Kernel/KernelWorkerPool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

namespace VexaEmulation {

float readLtScalar(const void *pointer, int32_t scaleType) {
    if (scaleType == CUDA_R_32I) {
        int32_t value;
        std::memcpy(&value, pointer, sizeof(value));
        return static_cast<float>(value);
    }
    float value;
    std::memcpy(&value, pointer, sizeof(value));
    return value;
}

namespace {

// Note [Serial element loops]
// Conversions, beta * C and small epilogues run on the stream's worker alone: OpenBLAS's threads keep
// spinning for a while after each product, and a second thread pool competing with them for the
// cores made these loops several times slower than the product itself. A large epilogue's rows go
// to the kernel workers all the same (Note [Epilogue rows on the kernel workers]).

/// The fewest elements of D whose epilogue runs on the kernel workers (Note [Epilogue rows on the
/// kernel workers]): below it the hand-off costs more than the loop.
constexpr int64_t kSmallestParallelEpilogue = int64_t(1) << 18;

/// One operand as OpenBLAS reads it: fp32 (or fp64) elements in the stored order with a leading
/// dimension; op(X) is the stored matrix, transposed when `transposed`.
template <typename Real>
struct BlasOperand {
    const Real *data;
    bool rowMajor;
    int64_t ld;
    bool transposed;
};

/// Converts one stored matrix of `layout` to a dense `Real` copy in the same order, rounding as the
/// compute type asks (Note [Serial element loops]).
template <typename Real>
BlasOperand<Real> convertOperand(const LtLayout &layout, const void *matrix, bool transposed, int32_t rounding,
                                 std::vector<Real> &buffer) {
    const bool rowMajor = layout.order == CUBLASLT_ORDER_ROW;
    const int64_t outer = static_cast<int64_t>(rowMajor ? layout.rows : layout.cols);
    const int64_t inner = static_cast<int64_t>(rowMajor ? layout.cols : layout.rows);
    buffer.resize(static_cast<size_t>(outer * inner));
    Real *out = buffer.data();
    const int32_t type = static_cast<int32_t>(layout.type);
    const int64_t ld = layout.ld;
    for (int64_t o = 0; o < outer; ++o) {
        Real *row = out + o * inner;
        if constexpr (std::is_same_v<Real, float>) {
            if (rounding == 0) {
                loadLtRow(type, matrix, o * ld, row, inner);
                continue;
            }
        }
        for (int64_t i = 0; i < inner; ++i)
            row[i] = static_cast<Real>(roundLtInput(rounding, loadLtElement(type, matrix, o * ld + i)));
    }
    return BlasOperand<Real>{out, rowMajor, inner, transposed};
}

CBLAS_TRANSPOSE blasTranspose(bool operandRowMajor, bool transposed, bool resultRowMajor) {
    // A matrix stored in the other order is its own transpose in the result's order.
    return (transposed != (operandRowMajor != resultRowMajor)) ? CblasTrans : CblasNoTrans;
}

/// The offset of element (row, col) of op(X).
template <typename Real>
int64_t operandOffset(const BlasOperand<Real> &x, int64_t row, int64_t col) {
    const int64_t r = x.transposed ? col : row, c = x.transposed ? row : col;
    return x.rowMajor ? r * x.ld + c : r + c * x.ld;
}

/// result (m x n, in the result order) = alpha * op(A)[:, k0:k0+kc] * op(B)[k0:k0+kc, :] + beta * result,
/// in blocks of the result's outer dimension (Note [Products in row blocks on the kernel workers]).
template <typename Real, typename Gemm>
void gemmChunk(Gemm gemm, const BlasOperand<Real> &a, const BlasOperand<Real> &b, bool resultRowMajor, int64_t m,
               int64_t n, int64_t k0, int64_t kc, Real alpha, Real beta, Real *result, int64_t ldResult) {
    const CBLAS_ORDER order = resultRowMajor ? CblasRowMajor : CblasColMajor;
    const CBLAS_TRANSPOSE transA = blasTranspose(a.rowMajor, a.transposed, resultRowMajor);
    const CBLAS_TRANSPOSE transB = blasTranspose(b.rowMajor, b.transposed, resultRowMajor);
    const Real *aData = a.data + operandOffset(a, 0, k0);
    const Real *bData = b.data + operandOffset(b, k0, 0);
    runLtProduct(double(m) * double(n) * double(kc), resultRowMajor ? m : n, [&](int64_t first, int64_t count) {
        // Rows of a row-major result are rows of op(A); columns of a column-major one, columns of op(B).
        const Real *aPart = resultRowMajor ? aData + operandOffset(a, first, 0) : aData;
        const Real *bPart = resultRowMajor ? bData : bData + operandOffset(b, 0, first);
        gemm(order, transA, transB, static_cast<blasint>(resultRowMajor ? count : m),
             static_cast<blasint>(resultRowMajor ? n : count), static_cast<blasint>(kc), alpha, aPart,
             static_cast<blasint>(a.ld), bPart, static_cast<blasint>(b.ld), beta, result + first * ldResult,
             static_cast<blasint>(ldResult));
    });
}

void gemmChunk(const BlasOperand<float> &a, const BlasOperand<float> &b, bool resultRowMajor, int64_t m, int64_t n,
               int64_t k0, int64_t kc, float alpha, float beta, float *result, int64_t ldResult) {
    gemmChunk(ltBlas()->sgemm, a, b, resultRowMajor, m, n, k0, kc, alpha, beta, result, ldResult);
}

void gemmDouble(const BlasOperand<double> &a, const BlasOperand<double> &b, int64_t m, int64_t n, int64_t k,
                double *result) {
    gemmChunk(ltBlas()->dgemm, a, b, false, m, n, 0, k, 1.0, 0.0, result, m);
}

float gelu(float x) {
    const float inner = 0.7978845608028654f * (x + 0.044715f * x * x * x);
    return 0.5f * x * (1.0f + std::tanh(inner));
}

float geluDerivative(float x) {
    const float inner = 0.7978845608028654f * (x + 0.044715f * x * x * x);
    const float t = std::tanh(inner);
    const float dInner = 0.7978845608028654f * (1.0f + 3.0f * 0.044715f * x * x);
    return 0.5f * (1.0f + t) + 0.5f * x * (1.0f - t * t) * dInner;
}

/// Scalars of one call, resolved when it runs.
struct Scalars {
    float alpha, beta, scaleA, scaleB, scaleC, scaleD;
};

float optionalScale(const void *pointer) { return pointer == nullptr ? 1.0f : *static_cast<const float *>(pointer); }

size_t elementBytes(const LtLayout &layout) { return ltElementSize(static_cast<int32_t>(layout.type)); }

/// The pointer to batch `batch` of a matrix.
const void *batchPointer(const void *base, const LtLayout &layout, int32_t batch) {
    return static_cast<const char *>(base) + static_cast<int64_t>(batch) * layout.stride * elementBytes(layout);
}

/// Copies C into D element by element (out-of-place with beta != 0 on the direct path).
void copyCToD(const LtProblem &p, const void *c, void *d) {
    for (int64_t j = 0; j < p.n; ++j)
        for (int64_t i = 0; i < p.m; ++i)
            static_cast<float *>(d)[ltElementOffset(p.d, i, j)] =
                static_cast<const float *>(c)[ltElementOffset(p.c, i, j)];
}

bool directFloatPath(const LtProblem &p, const LtAlgo &algo) {
    const LtMatmulDesc &desc = p.desc;
    return p.a.type == CUDA_R_32F && p.b.type == CUDA_R_32F && p.c.type == CUDA_R_32F && p.d.type == CUDA_R_32F &&
           ltInputRounding(desc.computeType) == 0 && algo.splitK == 1 && desc.epilogue == CUBLASLT_EPILOGUE_DEFAULT &&
           desc.dScale == nullptr && desc.amaxD == nullptr;
}

class MatmulRunner {
   public:
    MatmulRunner(const LtMatmulCall &call, const Scalars &scalars) : call(call), p(call.problem), s(scalars) {}

    /// Runs batch `batch`; returns the batch's largest magnitude before D's scale.
    float run(int32_t batch) {
        const void *a = batchPointer(call.A, p.a, batch);
        const void *b = batchPointer(call.B, p.b, batch);
        const void *c = call.C == nullptr ? nullptr : batchPointer(call.C, p.c, batch);
        void *d = const_cast<void *>(batchPointer(call.D, p.d, batch));
        const bool integerCompute =
            p.desc.computeType == CUBLAS_COMPUTE_32I || p.desc.computeType == CUBLAS_COMPUTE_32I_PEDANTIC;
        if (integerCompute) {
            runInteger(a, b, c, d);
            return 0.0f;
        }
        if (directFloatPath(p, call.algo)) {
            runDirect(a, b, c, d);
            return 0.0f;
        }
        return runGeneral(a, b, c, d, batch);
    }

   private:
    void runDirect(const void *a, const void *b, const void *c, void *d) {
        const float beta = s.beta * s.scaleC;
        if (beta != 0.0f && (c != d || p.c.order != p.d.order || p.c.ld != p.d.ld)) copyCToD(p, c, d);
        const BlasOperand<float> opA{static_cast<const float *>(a), p.a.order == CUBLASLT_ORDER_ROW, p.a.ld, p.transA};
        const BlasOperand<float> opB{static_cast<const float *>(b), p.b.order == CUBLASLT_ORDER_ROW, p.b.ld, p.transB};
        gemmChunk(opA, opB, p.d.order == CUBLASLT_ORDER_ROW, p.m, p.n, 0, p.k, s.alpha * s.scaleA * s.scaleB, beta,
                  static_cast<float *>(d), p.d.ld);
    }

    BlasOperand<float> floatOperand(const LtLayout &layout, const void *matrix, bool transposed, int32_t rounding,
                                    std::vector<float> &buffer) {
        if (layout.type == CUDA_R_32F && rounding == 0)
            return BlasOperand<float>{static_cast<const float *>(matrix), layout.order == CUBLASLT_ORDER_ROW,
                                      layout.ld, transposed};
        return convertOperand<float>(layout, matrix, transposed, rounding, buffer);
    }

    float runGeneral(const void *a, const void *b, const void *c, void *d, int32_t batch) {
        thread_local std::vector<float> aBuffer, bBuffer, accumulator;
        const int32_t rounding = ltInputRounding(p.desc.computeType);
        const BlasOperand<float> opA = floatOperand(p.a, a, p.transA, rounding, aBuffer);
        const BlasOperand<float> opB = floatOperand(p.b, b, p.transB, rounding, bBuffer);
        const bool rowMajor = p.d.order == CUBLASLT_ORDER_ROW;
        const int64_t ldAcc = rowMajor ? p.n : p.m;
        accumulator.resize(static_cast<size_t>(p.m * p.n));
        float *acc = accumulator.data();
        const int32_t splitK = call.algo.splitK;
        if (splitK <= 1) {
            gemmChunk(opA, opB, rowMajor, p.m, p.n, 0, p.k, 1.0f, 0.0f, acc, ldAcc);
        } else {
            // Partial products of k slices go to the workspace, then are summed in slice order.
            float *partials = static_cast<float *>(call.workspace);
            const int64_t slice = (p.k + splitK - 1) / splitK;
            int64_t used = 0;
            for (int32_t part = 0; part < splitK && part * slice < p.k; ++part, ++used) {
                const int64_t k0 = part * slice;
                gemmChunk(opA, opB, rowMajor, p.m, p.n, k0, std::min(slice, p.k - k0), 1.0f, 0.0f,
                          partials + part * p.m * p.n, ldAcc);
            }
            const int64_t total = p.m * p.n;
            // Slice by slice, so each pass reads one slice in order; every sum still starts at 0.0f
            // and adds the slices in order.
            std::fill(acc, acc + total, 0.0f);
            for (int64_t part = 0; part < used; ++part) {
                const float *slicePartial = partials + part * total;
                for (int64_t e = 0; e < total; ++e) acc[e] += slicePartial[e];
            }
        }
        return finish(opA, opB, acc, ldAcc, c, d, batch);
    }

    /// Applies scales, beta * C, the epilogue and D's scale, and stores D. Leaves the values before
    /// D's scale in `acc` for the bias gradient.
    float finish(const BlasOperand<float> &opA, const BlasOperand<float> &opB, float *acc, int64_t ldAcc,
                 const void *c, void *d, int32_t batch) {
        const LtMatmulDesc &desc = p.desc;
        const uint32_t epilogue = desc.epilogue;
        const float alpha = s.alpha * s.scaleA * s.scaleB;
        const float beta = s.beta * s.scaleC;
        const bool rowMajor = p.d.order == CUBLASLT_ORDER_ROW;
        const void *bias = desc.bias == nullptr ? nullptr
                                                : static_cast<const char *>(desc.bias) +
                                                      batch * desc.biasBatchStride * ltElementSize(desc.biasDataType);
        const bool auxIsMask = epilogue == CUBLASLT_EPILOGUE_RELU_AUX || epilogue == CUBLASLT_EPILOGUE_RELU_AUX_BIAS ||
                               epilogue == CUBLASLT_EPILOGUE_DRELU || epilogue == CUBLASLT_EPILOGUE_DRELU_BGRAD;
        // A ReLU mask holds one bit per element; other auxiliary outputs one element of their type.
        const size_t auxElementBytes = auxIsMask ? 0 : ltElementSize(desc.auxDataType);
        char *aux = desc.aux == nullptr
                        ? nullptr
                        : static_cast<char *>(desc.aux) +
                              (auxIsMask ? batch * desc.auxBatchStride / 8 : batch * desc.auxBatchStride * auxElementBytes);
        const bool addBias = epilogueHasBias(epilogue);
        const bool relu = epilogue == CUBLASLT_EPILOGUE_RELU || epilogue == CUBLASLT_EPILOGUE_RELU_AUX ||
                          epilogue == CUBLASLT_EPILOGUE_RELU_BIAS || epilogue == CUBLASLT_EPILOGUE_RELU_AUX_BIAS;
        const bool geluForward = epilogue == CUBLASLT_EPILOGUE_GELU || epilogue == CUBLASLT_EPILOGUE_GELU_AUX ||
                                 epilogue == CUBLASLT_EPILOGUE_GELU_BIAS || epilogue == CUBLASLT_EPILOGUE_GELU_AUX_BIAS;
        const bool writeAux = epilogueWritesAux(epilogue);
        const bool dRelu = epilogue == CUBLASLT_EPILOGUE_DRELU || epilogue == CUBLASLT_EPILOGUE_DRELU_BGRAD;
        const bool dGelu = epilogue == CUBLASLT_EPILOGUE_DGELU || epilogue == CUBLASLT_EPILOGUE_DGELU_BGRAD;
        const float scaleD = s.scaleD;
        const int32_t cType = static_cast<int32_t>(p.c.type), dType = static_cast<int32_t>(p.d.type);
        const int64_t outer = rowMajor ? p.m : p.n, inner = rowMajor ? p.n : p.m;
        // Each stage runs over a whole row (Note [Row conversions]) in the order the element loop took:
        // alpha * product, + beta * C, + bias, the activation, D's scale; each value is rounded as it was.
        thread_local std::vector<float> biasValues;
        if (addBias) {
            biasValues.resize(static_cast<size_t>(p.m));
            loadLtRow(desc.biasDataType, bias, 0, biasValues.data(), p.m);
        }
        const float *biasRow = biasValues.data();
        const bool elementEpilogue = writeAux || relu || geluForward || dRelu || dGelu;
        const bool plain = beta == 0.0f && !addBias && !elementEpilogue && scaleD == 1.0f && desc.amaxD == nullptr;
        // Rows [first, end); returns their largest magnitude before D's scale.
        const auto finishRows = [&](int64_t first, int64_t end) {
            std::vector<float> cRow(beta != 0.0f ? static_cast<size_t>(inner) : 0);
            float amax = 0.0f;
            for (int64_t o = first; o < end; ++o) {
                float *row = acc + o * ldAcc;
                const int64_t dOffset = rowMajor ? ltElementOffset(p.d, o, 0) : ltElementOffset(p.d, 0, o);
                if (plain) {
                    // Nothing reads the values before D's scale afterwards: alpha is applied as D is stored.
                    storeLtRow(dType, d, dOffset, row, inner, alpha);
                    continue;
                }
                for (int64_t in = 0; in < inner; ++in) row[in] *= alpha;
                if (beta != 0.0f) {
                    // C's row is read before D's is written, so C and D may be one matrix (of one layout).
                    if (p.c.order == p.d.order) {
                        loadLtRow(cType, c, rowMajor ? ltElementOffset(p.c, o, 0) : ltElementOffset(p.c, 0, o),
                                  cRow.data(), inner);
                    } else {
                        for (int64_t in = 0; in < inner; ++in)
                            cRow[in] = loadLtElement(cType, c,
                                                     rowMajor ? ltElementOffset(p.c, o, in) : ltElementOffset(p.c, in, o));
                    }
                    for (int64_t in = 0; in < inner; ++in) row[in] += beta * cRow[in];
                }
                if (addBias) {
                    // The bias is indexed by D's row: one value along a row-major row, the vector along a column.
                    if (rowMajor) {
                        const float value = biasRow[o];
                        for (int64_t in = 0; in < inner; ++in) row[in] += value;
                    } else {
                        for (int64_t in = 0; in < inner; ++in) row[in] += biasRow[in];
                    }
                }
                if (elementEpilogue) {
                    for (int64_t in = 0; in < inner; ++in) {
                        const int64_t i = rowMajor ? o : in, j = rowMajor ? in : o;
                        float v = row[in];
                        const int64_t auxIndex = i + j * desc.auxLd;
                        if (writeAux) {
                            if (auxIsMask) {
                                uint8_t &byte = reinterpret_cast<uint8_t &>(aux[auxIndex / 8]);
                                const uint8_t bit = static_cast<uint8_t>(1u << (auxIndex % 8));
                                byte = v > 0.0f ? (byte | bit) : (byte & ~bit);
                            } else {
                                storeLtElement(desc.auxDataType, aux, auxIndex, v);
                            }
                        }
                        if (relu) v = std::max(v, 0.0f);
                        if (geluForward) v = gelu(v);
                        if (dRelu && !((reinterpret_cast<const uint8_t *>(aux)[auxIndex / 8] >> (auxIndex % 8)) & 1))
                            v = 0.0f;
                        if (dGelu) v *= geluDerivative(loadLtElement(desc.auxDataType, aux, auxIndex));
                        row[in] = v;
                    }
                }
                if (desc.amaxD != nullptr)
                    for (int64_t in = 0; in < inner; ++in) amax = std::max(amax, std::fabs(row[in]));
                storeLtRow(dType, d, dOffset, row, inner, scaleD);
            }
            return amax;
        };
        // Note [Epilogue rows on the kernel workers]
        // Every stage is element by element within a row, so ranges of rows run side by side with the
        // same bits as one loop (the largest magnitude is a maximum, taken in any order). A GELU over an
        // 8192 x 1024 product took three times as long as the product on one thread. A ReLU mask that
        // is written packs neighbouring rows' bits into one byte, so that epilogue keeps one loop.
        const bool rowsApart = !(writeAux && auxIsMask);
        float amax = 0.0f;
        if (plain || !rowsApart || outer * inner < kSmallestParallelEpilogue) {
            amax = finishRows(0, outer);
        } else {
            std::mutex amaxMutex;
            KernelWorkerPool::instance().runHostLoop(outer, KernelWorkerPool::itemsPerRange(inner),
                                                     [&](int64_t first, int64_t end) {
                                                         const float rangeAmax = finishRows(first, end);
                                                         std::lock_guard lock(amaxMutex);
                                                         amax = std::max(amax, rangeAmax);
                                                     });
        }
        writeBiasGradient(opA, opB, acc, ldAcc, rowMajor, const_cast<void *>(bias));
        return amax;
    }

    void writeBiasGradient(const BlasOperand<float> &opA, const BlasOperand<float> &opB, const float *acc,
                           int64_t ldAcc, bool rowMajor, void *bias) {
        const uint32_t epilogue = p.desc.epilogue;
        if (!epilogueWritesBiasGradient(epilogue)) return;
        const int32_t biasType = p.desc.biasDataType;
        auto element = [](const BlasOperand<float> &x, int64_t row, int64_t col) {
            return x.data[operandOffset(x, row, col)];
        };
        if (epilogue == CUBLASLT_EPILOGUE_BGRADB) {
            for (int64_t j = 0; j < p.n; ++j) {
                double sum = 0;
                for (int64_t kk = 0; kk < p.k; ++kk) sum += element(opB, kk, j);
                storeLtElement(biasType, bias, j, static_cast<float>(sum));
            }
            return;
        }
        for (int64_t i = 0; i < p.m; ++i) {
            double sum = 0;
            if (epilogue == CUBLASLT_EPILOGUE_BGRADA) {
                for (int64_t kk = 0; kk < p.k; ++kk) sum += element(opA, i, kk);
            } else {
                for (int64_t j = 0; j < p.n; ++j) sum += acc[rowMajor ? i * ldAcc + j : i + j * ldAcc];
            }
            storeLtElement(biasType, bias, i, static_cast<float>(sum));
        }
    }

    void runInteger(const void *a, const void *b, const void *c, void *d) {
        thread_local std::vector<double> aBuffer, bBuffer, accumulator;
        const BlasOperand<double> opA = convertOperand<double>(p.a, a, p.transA, 0, aBuffer);
        const BlasOperand<double> opB = convertOperand<double>(p.b, b, p.transB, 0, bBuffer);
        accumulator.resize(static_cast<size_t>(p.m * p.n));
        gemmDouble(opA, opB, p.m, p.n, p.k, accumulator.data());
        const double *acc = accumulator.data();
        const int32_t cType = static_cast<int32_t>(p.c.type), dType = static_cast<int32_t>(p.d.type);
        const double alpha = s.alpha, beta = s.beta;
        for (int64_t j = 0; j < p.n; ++j) {
            for (int64_t i = 0; i < p.m; ++i) {
                double v = alpha * acc[i + j * p.m];
                if (beta != 0.0) v += beta * loadLtElement(cType, c, ltElementOffset(p.c, i, j));
                const double rounded = std::nearbyint(v);
                const int64_t offset = ltElementOffset(p.d, i, j);
                if (dType == CUDA_R_8I) {
                    static_cast<int8_t *>(d)[offset] = static_cast<int8_t>(std::clamp(rounded, -128.0, 127.0));
                } else {
                    static_cast<int32_t *>(d)[offset] =
                        static_cast<int32_t>(std::clamp(rounded, -2147483648.0, 2147483647.0));
                }
            }
        }
    }

    const LtMatmulCall &call;
    const LtProblem &p;
    Scalars s;
};

}  // namespace

cudaError_t runLtMatmul(const LtMatmulCall &call) {
    const LtProblem &p = call.problem;
    Scalars scalars{};
    const bool devicePointers = p.desc.pointerMode == CUBLASLT_POINTER_MODE_DEVICE;
    scalars.alpha = devicePointers ? readLtScalar(call.alphaDevice, p.desc.scaleType) : call.alphaValue;
    scalars.beta = devicePointers ? readLtScalar(call.betaDevice, p.desc.scaleType) : call.betaValue;
    scalars.scaleA = optionalScale(p.desc.aScale);
    scalars.scaleB = optionalScale(p.desc.bScale);
    scalars.scaleC = optionalScale(p.desc.cScale);
    scalars.scaleD = optionalScale(p.desc.dScale);
    MatmulRunner runner(call, scalars);
    float amax = 0.0f;
    for (int32_t batch = 0; batch < p.batchCount; ++batch) amax = std::max(amax, runner.run(batch));
    if (p.desc.amaxD != nullptr) *static_cast<float *>(p.desc.amaxD) = amax;
    return cudaSuccess;
}

}  // namespace VexaEmulation
