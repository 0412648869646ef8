// The emulated graph: nodes are added by value, then validate, build_operation_graph,
// create_execution_plans, check_support and build_plan(s) make a plan that execute runs in stream
// order on the handle's stream. Every call reports through error_t and throws nothing.
#pragma once

#include "cudnn_frontend/FrontendAttributes.h"
#include "cudnn_frontend/FrontendTypes.h"

#include <cudnn.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaEmulation {
struct FrontendGraphState;
}

namespace cudnn_frontend::graph {

class Graph {
public:
    Graph();
    ~Graph();
    Graph(Graph &&) noexcept;
    Graph &operator=(Graph &&) noexcept;
    Graph(const Graph &) = delete;
    Graph &operator=(const Graph &) = delete;

    Graph &set_io_data_type(DataType_t type);
    Graph &set_intermediate_data_type(DataType_t type);
    Graph &set_compute_data_type(DataType_t type);
    Graph &set_name(std::string name);

    /// Adds a tensor given by its attributes; the graph keeps the returned pointer.
    TensorPointer tensor(const Tensor_attributes &attributes);
    /// Adds a pass-by-value fp32 scalar.
    TensorPointer tensor(float value);

    /// Layer norm forward: [Y, mean, inverse variance] (the statistics only in the training phase).
    std::array<TensorPointer, 3> layernorm(TensorPointer x, TensorPointer scale, TensorPointer bias,
                                           Layernorm_attributes attributes);
    /// Layer norm backward: [dX, dScale, dBias].
    std::array<TensorPointer, 3> layernorm_backward(TensorPointer dy, TensorPointer x, TensorPointer scale,
                                                    Layernorm_backward_attributes attributes);
    /// RMS norm forward: [Y, inverse RMS] (the statistic only in the training phase).
    std::array<TensorPointer, 2> rmsnorm(TensorPointer x, TensorPointer scale, Rmsnorm_attributes attributes);
    /// RMS norm backward: [dX, dScale, dBias] (dBias only when asked for).
    std::array<TensorPointer, 3> rmsnorm_backward(TensorPointer dy, TensorPointer x, TensorPointer scale,
                                                  Rmsnorm_backward_attributes attributes);
    /// Instance norm forward over the spatial elements of every (sample, channel): [Y, mean, inverse
    /// variance] (the statistics only in the training phase).
    std::array<TensorPointer, 3> instancenorm(TensorPointer x, TensorPointer scale, TensorPointer bias,
                                              Instancenorm_attributes attributes);
    /// Instance norm backward: [dX, dScale, dBias].
    std::array<TensorPointer, 3> instancenorm_backward(TensorPointer dy, TensorPointer x, TensorPointer scale,
                                                       Instancenorm_backward_attributes attributes);
    /// Adaptive layer norm forward: rows of X [B, L, H] normalised over H with a scale and bias per
    /// sample ([B, 1, H]): [Y, mean, inverse variance] (the statistics only in the training phase).
    std::array<TensorPointer, 3> adalayernorm(TensorPointer x, TensorPointer scale, TensorPointer bias,
                                              AdaLayernorm_attributes attributes);
    /// Adaptive layer norm backward: [dX, dScale, dBias], the latter two per sample.
    std::array<TensorPointer, 3> adalayernorm_backward(TensorPointer dy, TensorPointer x, TensorPointer scale,
                                                       AdaLayernorm_backward_attributes attributes);
    TensorPointer pointwise(TensorPointer a, Pointwise_attributes attributes);
    TensorPointer pointwise(TensorPointer a, TensorPointer b, Pointwise_attributes attributes);
    /// The reduction of `input` over the axes where the output (whose dims the caller sets before
    /// validation) has extent 1.
    TensorPointer reduction(TensorPointer input, Reduction_attributes attributes);
    TensorPointer conv_fprop(TensorPointer x, TensorPointer w, Conv_fprop_attributes attributes);
    TensorPointer conv_dgrad(TensorPointer dy, TensorPointer w, Conv_dgrad_attributes attributes);
    TensorPointer conv_wgrad(TensorPointer dy, TensorPointer x, Conv_wgrad_attributes attributes);
    /// Scaled-dot-product attention forward: [O, Stats] (Stats only when asked for).
    std::array<TensorPointer, 2> sdpa(TensorPointer q, TensorPointer k, TensorPointer v, SDPA_attributes attributes);
    /// Scaled-dot-product attention backward: [dQ, dK, dV]; dBias is the tensor given to the attributes.
    std::array<TensorPointer, 3> sdpa_backward(TensorPointer q, TensorPointer k, TensorPointer v, TensorPointer o, TensorPointer dO,
                                               TensorPointer stats, SDPA_backward_attributes attributes);

    /// FP8 attention forward: [O, Stats, Amax_S, Amax_O] (Stats only when asked for). The descale
    /// factors turn the stored Q, K, V and S back into real values; scale_s and scale_o quantise S and O.
    std::array<TensorPointer, 4> sdpa_fp8(TensorPointer q, TensorPointer k, TensorPointer v, TensorPointer descale_q,
                                          TensorPointer descale_k, TensorPointer descale_v, TensorPointer descale_s,
                                          TensorPointer scale_s, TensorPointer scale_o, SDPA_fp8_attributes attributes);
    /// FP8 attention backward: [dQ, dK, dV, Amax_dQ, Amax_dK, Amax_dV, Amax_dP].
    std::array<TensorPointer, 7> sdpa_fp8_backward(TensorPointer q, TensorPointer k, TensorPointer v, TensorPointer o,
                                                   TensorPointer dO, TensorPointer stats, TensorPointer descale_q,
                                                   TensorPointer descale_k, TensorPointer descale_v, TensorPointer descale_o,
                                                   TensorPointer descale_dO, TensorPointer descale_s, TensorPointer descale_dP,
                                                   TensorPointer scale_s, TensorPointer scale_dQ, TensorPointer scale_dK,
                                                   TensorPointer scale_dV, TensorPointer scale_dP,
                                                   SDPA_fp8_backward_attributes attributes);

    /// Infers the shapes, strides and types left unset and checks that the graph is well formed.
    error_t validate();
    error_t build_operation_graph(cudnnHandle_t handle);
    /// Makes the list of candidate plans from the heuristic modes, in order, without duplicates.
    error_t create_execution_plans(const std::vector<HeurMode_t> &modes);
    /// Makes one candidate plan from an engine id and knob choices (unnamed knobs take defaults).
    error_t create_execution_plan(int64_t engine_id, const std::unordered_map<KnobType_t, int64_t> &knobs);
    /// Drops candidates whose engine carries any of `notes`.
    error_t deselect_numeric_notes(const std::vector<NumericalNote_t> &notes);
    error_t deselect_behavior_notes(const std::vector<BehaviorNote_t> &notes);
    /// Keeps only the candidates the graph's engines support; an error when none is left.
    error_t check_support(cudnnHandle_t handle);
    error_t build_plans(cudnnHandle_t handle, BuildPlanPolicy_t policy = BuildPlanPolicy_t::HEURISTICS_CHOICE);
    error_t build_plan_at_index(cudnnHandle_t handle, int64_t index);

    int64_t get_execution_plan_count() const;
    error_t get_engine_count(int64_t &count) const;
    error_t get_knobs_for_engine(int64_t engine, std::vector<Knob> &knobs) const;
    error_t get_engine_id_at_index(int64_t index, int64_t &engine_id) const;
    error_t get_knob_choices_at_index(int64_t index, std::unordered_map<KnobType_t, int64_t> &choices) const;
    error_t get_plan_name_at_index(int64_t index, std::string &name) const;
    error_t get_numeric_notes_at_index(int64_t index, std::vector<NumericalNote_t> &notes) const;
    /// Workspace bytes of the plan that execute runs (the one built last by index, or build_plans' choice).
    error_t get_workspace_size(int64_t &bytes) const;
    int64_t get_workspace_size() const;
    error_t get_workspace_size_plan_at_index(int64_t index, int64_t &bytes) const;

    /// Encodes the whole graph and its executed plan; deserialize on an empty graph restores both.
    error_t serialize(std::vector<uint8_t> &data) const;
    error_t deserialize(cudnnHandle_t handle, const std::vector<uint8_t> &data);

    /// Runs the executed plan on the handle's stream (asynchronous, like a kernel launch). Every
    /// non-virtual, non-pass-by-value tensor needs an entry in the variant pack.
    error_t execute(cudnnHandle_t handle, const std::unordered_map<int64_t, void *> &variant_pack, void *workspace) const;
    error_t execute(cudnnHandle_t handle, const std::unordered_map<TensorPointer, void *> &variant_pack,
                    void *workspace) const;
    /// Runs every built plan on the variant pack (blocking) and makes the fastest the one execute
    /// runs. The workspace must fit the largest built plan.
    error_t autotune(cudnnHandle_t handle, std::unordered_map<int64_t, void *> &variant_pack, void *workspace);
    error_t execute_plan_at_index(cudnnHandle_t handle, const std::unordered_map<int64_t, void *> &variant_pack,
                                  void *workspace, int64_t index) const;

private:
    std::unique_ptr<VexaEmulation::FrontendGraphState> state;
};

}  // namespace cudnn_frontend::graph
