#pragma once

// Which values of a program may differ between the invocations of one wave, for the passes
// that must know whether control flow stays uniform.

#include <unordered_set>

namespace Shader::IR {

class Inst;
struct Program;

using LaneVaryingSet = std::unordered_set<const Inst*>;

/// Taints forward from every source that differs per invocation (lane and invocation
/// numbers, per-invocation atomic results, lane-mask reads) through operands and phis, and
/// into the phis of merge blocks that divergent branches reach. Wave-wide reductions
/// (ballots, lane reads) stay uniform whatever they read.
[[nodiscard]] LaneVaryingSet FindLaneVaryingValues(const Program& program);

/// A condition is divergent when it is an instruction result in the set.
[[nodiscard]] bool IsDivergent(const LaneVaryingSet& varying, const Inst* cond);

} // namespace Shader::IR
