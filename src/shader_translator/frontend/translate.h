#pragma once

// The front end's one entry: a GCN program in, an IR program out. Every failure of decoding,
// control flow, translation, structuring or a pass ends only that translation and comes back
// with its reason; the caller logs it and skips the draw.

#include "common/types.h"
#include "shader_translator/frontend/control_flow_graph.h"
#include "shader_translator/ir/passes/sharp_use.h"
#include "shader_translator/ir/program.h"
#include "shader_translator/object_pool.h"
#include "shader_translator/translator_pools.h"
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Common {
struct AssertFailure;
}

namespace Shader {

struct Info;
struct RuntimeInfo;
struct Profile;

/// What one translation works on; handed to every step of the pass table.
struct TranslationContext {
    IR::Program& program;
    TranslatorPools& pools;
    Info& info;
    /// The stage's runtime information as the passes adjusted it (the tessellation passes add
    /// the strides of the tessellation constants); the back end builds with this.
    RuntimeInfo& runtime_info;
    const Profile& profile;
    Gcn::CFG* cfg = nullptr;
    Gcn::CFG::BlockPool* cfg_pool = nullptr;
    IR::SharpUseList sharp_uses{}; ///< from resource discovery, for resource patching
};

/// One step of a translation after the control-flow graph: run when its condition holds (or
/// always, without one).
struct TranslationPass {
    std::string_view name;
    void (*run)(TranslationContext&);
    bool (*when)(const TranslationContext&) = nullptr;
};

/// The steps of a translation in their order: block translation and prologue, the first
/// series of IR passes, structuring and the closing series. Steps whose pass is not built yet
/// do nothing.
std::span<const TranslationPass> DefaultPassTable();

/// The most one translation may take. Game code is untrusted: past any of these the shader
/// fails with "Shader exceeds the translation budget: more than N <what>" instead of running
/// for ever or taking all memory. Far above what a real shader needs.
struct TranslationBudget {
    u64 instructions = u64{1} << 18; ///< decoded GCN instructions
    u64 blocks = u64{1} << 16;       ///< IR blocks, of the graph and of structuring
    u64 ir_values = u64{1} << 21;    ///< IR instructions of all passes together (~370 MB)
};

struct TranslationResult {
    std::optional<IR::Program> program; ///< set on success
    std::string error;                  ///< the reason of a failure
    /// The runtime information the program is to be built with: the caller's, with what the
    /// passes read from guest state added (the tessellation constants' strides).
    RuntimeInfo runtime_info{};

    [[nodiscard]] bool Ok() const noexcept { return program.has_value(); }
};

/// Translates code (whole words) into an IR program whose blocks and instructions live in
/// pools until the next translation with them. Never stops the process for bad code: every
/// assertion report and exception of the translation becomes the result's error.
TranslationResult TranslateProgram(std::span<const u32> code, TranslatorPools& pools, Info& info,
                                   const RuntimeInfo& runtime_info, const Profile& profile);

/// A report of the translator or back end on one line, with its source file and line
/// ("Assertion Failed! Fetch shader call outside a vertex stage (S_SWAPPC_B64 at 0x8)
/// [src/shader_translator/frontend/translate/translate.cpp:123]"). Every translation failure
/// is given in this form.
std::string DescribeFailure(const Common::AssertFailure& failure);

/// TranslateProgram with another pass table or budget (tests).
TranslationResult TranslateProgram(std::span<const u32> code, TranslatorPools& pools, Info& info,
                                   const RuntimeInfo& runtime_info, const Profile& profile,
                                   std::span<const TranslationPass> passes,
                                   const TranslationBudget& budget = {});

} // namespace Shader
