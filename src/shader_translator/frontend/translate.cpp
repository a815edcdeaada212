/*
 * Translates a shader's machine words into an IR program by running a table of passes over one
 * shared context. TranslateProgram empties the pools, decodes the words, builds the control-flow
 * graph and calls the passes. In the default table the first pass fills program.blocks and later
 * ones rewrite the IR, handing results on through the context, the program and info, so their
 * order matters. Midway the phis are lowered to registers, the control flow is structured, and SSA
 * form is built a second time. Asserts and standard exceptions end as an error string that starts
 * with the failing step.
 */
#include "shader_translator/frontend/translate.h"

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_translator/frontend/copy_shader.h"
#include "shader_translator/frontend/decode.h"
#include "shader_translator/frontend/structured_control_flow.h"
#include "shader_translator/frontend/translate/translate.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/dump.h"
#include "shader_translator/ir/ir_emitter.h"
#include "shader_translator/ir/passes/passes.h"
#include "shader_translator/ir/post_order.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"
#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <fmt/format.h>

namespace Shader {

namespace {

// A different first word is just logged and translation goes on.
constexpr u32 kFirstWord = 0xBEEB03FF; // s_mov_b32 vcc_hi, #imm

/// Sets ThrowOnAssert for one scope and puts back what the thread had. Out of line: the
/// thread-local flag touched inline beside exception edges trips a false null-pointer report
/// of the undefined-behaviour checker.
class ThrowOnAssertScope {
public:
    // The initializer reads the flag before the body overwrites it. A nested scope therefore saves
    // true and leaves true behind, and the outermost one brings back the earlier value.
    [[gnu::noinline]] ThrowOnAssertScope() : previous{Common::ThrowOnAssert} {
        Common::ThrowOnAssert = true;
    }
    [[gnu::noinline]] ~ThrowOnAssertScope() { Common::ThrowOnAssert = previous; }
    // A copy would write the saved value back a second time, possibly while another scope still
    // needs the flag set.
    ThrowOnAssertScope(const ThrowOnAssertScope&) = delete;
    ThrowOnAssertScope& operator=(const ThrowOnAssertScope&) = delete;

private:
    bool previous;
};

/// Adds text to a report's message, as far as it fits.
void AppendToReport(Common::AssertFailure& failure, std::string_view text) {
    // The message must leave the last byte of the buffer free for the terminator. With 16 bytes
    // and 10 used, 16 - 1 - 10 leaves 5: of an 8-character text 5 are copied and the zero lands at
    // index 15.
    const std::size_t used = failure.Message().size();
    const std::size_t size = std::min(text.size(), failure.text.size() - 1 - used);
    std::memcpy(failure.text.data() + used, text.data(), size);
    failure.text[used + size] = '\0';
}

/// Makes an IR block for every control-flow block, translates its instructions into it and
/// writes the prologue into the entry block; then links the blocks as the graph does.
void EmitBlocks(TranslationContext& ctx) {
    const std::vector<Gcn::Block*> blocks = ctx.cfg->Blocks();
    // The entry block is taken with front() below and in PostOrder, so an empty graph has to stop
    // here.
    ASSERT_MSG(!blocks.empty(), "Program has no blocks");
    Gcn::Translator translator{ctx.info, ctx.runtime_info, ctx.profile};
    const std::span<const Gcn::GcnInst> insts = ctx.cfg->Instructions();
    for (Gcn::Block* block : blocks) {
        IR::Block* const ir_block = ctx.pools.block_pool.Create(ctx.pools.inst_pool, block);
        // Lets the linking loop below, and later the structuring, get from a graph block to its IR
        // block.
        block->ir_block = ir_block;
        // end_index names the last instruction itself, hence the + 1: begin_index 3 and end_index
        // 5 give instructions 3, 4 and 5. A block with equal begin and end holds none and needs
        // its own case, as equal indices would still yield one instruction.
        const std::span<const Gcn::GcnInst> body =
            block->end > block->begin
                ? insts.subspan(block->begin_index, block->end_index - block->begin_index + 1)
                : std::span<const Gcn::GcnInst>{};
        // A failure names the instruction it happened in.
        const auto place = [&] {
            // Null means no instruction is current, and the report then gets no place. Pc() is
            // taken to be past the instruction, so its length comes off to give the address where
            // it starts.
            const Gcn::GcnInst* const inst = translator.Current();
            return inst == nullptr ? std::string{}
                                   : fmt::format(" ({} at {:#x})", Gcn::GetOpcodeName(inst->opcode),
                                                 translator.Pc() - inst->length);
        };
        try {
            translator.TranslateBlock(*ir_block, block->begin, block->cond, body);
        } catch (Common::AssertFailure& failure) {
            // Caught by reference and passed on with a bare throw, so the same object travels up
            // with the longer text.
            AppendToReport(failure, place());
            throw;
        } catch (const std::exception& exception) {
            // The text behind what() can't be extended, so a new exception carries the joined
            // message. The original type is lost, but TranslateProgram handles standard exceptions
            // alike.
            throw std::runtime_error{exception.what() + place()};
        }
        ctx.program.blocks.push_back(ir_block);
    }
    translator.EmitPrologue(*ctx.program.blocks.front());
    const std::span<const Gcn::Opcode> missing = translator.MissingOpcodes();
    // A failure recorded in info, unlike a thrown one, lets the remaining blocks go through first.
    // The report names the first missing opcode, or none if the list is empty.
    ASSERT_MSG(!ctx.info.translation_failed, "Shader translation has failed{}{}",
               missing.empty() ? "" : ": unknown opcode ",
               missing.empty() ? std::string_view{} : Gcn::GetOpcodeName(missing.front()));
    // Needs a loop of its own: a branch can lead forward to a block whose ir_block is not set
    // until the loop above is done. The true successor is added before the false one.
    for (Gcn::Block* block : blocks) {
        if (block->branch_true) {
            block->ir_block->AddBranch(block->branch_true->ir_block);
        }
        if (block->branch_false) {
            block->ir_block->AddBranch(block->branch_false->ir_block);
        }
    }
}

// The walk starts at the front of program.blocks, so the entry block must stay first. It is needed
// again after Structure, which replaces the block list and the edges.
void PostOrder(TranslationContext& ctx) {
    ctx.program.post_order_blocks = IR::PostOrder(ctx.program.blocks.front());
}

// Runs once on the freshly translated code and again after structuring, when phis and cross-block
// values have been put into registers.
void SsaRewrite(TranslationContext& ctx) {
    IR::SsaRewritePass(ctx.program);
}

void ConstantPropagation(TranslationContext& ctx) {
    IR::ConstantPropagationPass(ctx.program);
}

void ReadLaneElimination(TranslationContext& ctx) {
    IR::ReadLaneEliminationPass(ctx.program);
}

// Leaves its findings in sharp_uses. ResourcePatching works from that list and is not handed the
// program, so discovery must come before it in a pass table.
void ResourceDiscover(TranslationContext& ctx) {
    ctx.sharp_uses = IR::ResourceDiscoverPass(ctx.program);
}

void FlattenExtendedUserdata(TranslationContext& ctx) {
    IR::FlattenExtendedUserdataPass(ctx.program, ctx.profile);
}

void ResourcePatching(TranslationContext& ctx) {
    IR::ResourcePatchingPass(ctx.info, ctx.sharp_uses, ctx.profile);
}

void CollectShaderInfo(TranslationContext& ctx) {
    IR::CollectShaderInfoPass(ctx.program, ctx.profile);
}

void PhiSimplification(TranslationContext& ctx) {
    IR::PhiSimplificationPass(ctx.program);
}

void InverseBallotElimination(TranslationContext& ctx) {
    IR::InverseBallotEliminationPass(ctx.program);
}

// A phi ties each of its values to a predecessor block. Structuring adds blocks and draws new
// edges, so phis have to become register accesses before it; the second SSA rewrite then builds
// new ones.
void LowerPhisToRegs(TranslationContext& ctx) {
    IR::LowerPhisToRegsPass(ctx.program);
}

// Has to follow Structure, because which values cross a block boundary depends on the final
// blocks. The SSA rewrite after it turns the registers back into values.
void DemoteCrossBlockValues(TranslationContext& ctx) {
    IR::DemoteCrossBlockValuesToRegs(ctx.program);
}

void DeadCodeElimination(TranslationContext& ctx) {
    IR::DeadCodeEliminationPass(ctx.program);
}

void InjectClipDistances(TranslationContext& ctx) {
    IR::InjectClipDistanceAttributes(ctx.program, ctx.runtime_info);
}

void LowerUserClipPlanes(TranslationContext& ctx) {
    IR::LowerUserClipPlanes(ctx.program, ctx.runtime_info);
}

void LowerFp64(TranslationContext& ctx) {
    IR::LowerFp64ToFp32Pass(ctx.program);
}

/// The preprocessing fills in the strides of the TessConstants buffer for the transform and
/// for the back end, which declares the control points by them.
void HullTransform(TranslationContext& ctx) {
    IR::TessellationPreprocess(ctx.program, ctx.runtime_info);
    IR::HullShaderTransform(ctx.program, ctx.runtime_info);
}

// l_stage holds one value, so a program goes through at most one of the hull and domain transforms
// and is preprocessed at most once.
void DomainTransform(TranslationContext& ctx) {
    IR::TessellationPreprocess(ctx.program, ctx.runtime_info);
    IR::DomainShaderTransform(ctx.program, ctx.runtime_info);
}

void RingAccessElimination(TranslationContext& ctx) {
    if (ctx.info.stage == HwStage::Geometry) {
        // The geometry stage places its ring writes by the copy shader's layout.
        const Gcn::CopyShaderLayout layout =
            Gcn::ParseCopyShader(ctx.runtime_info.geometry.copy_shader);
        CopyShaderData& copy = ctx.info.gs_copy_data;
        // info comes from the caller and may already hold entries; offsets that this layout lacks
        // must not survive beside the new ones.
        copy.attr_map.clear();
        // The ring offset is the key and the slot pair the value: offset 16 with slot (2, 1)
        // becomes attr_map[16] = {2, 1}.
        for (const auto& [offset, slot] : layout.ring_map) {
            copy.attr_map[static_cast<u32>(offset)] = {static_cast<u32>(slot.first),
                                                       static_cast<u32>(slot.second)};
        }
        copy.num_attrs = layout.param_count;
        copy.output_vertices = layout.vertex_stride;
        copy.num_comps = layout.load_count;
        // The stage's parameter outputs are the ones the copy shader would export.
        ctx.info.gs_output_attribute_count = layout.param_count;
    }
    // Runs for the other stages too, which go without the copy shader data filled in above.
    IR::RingAccessElimination(ctx.program, ctx.runtime_info);
}

/// Every format access; resource patching has given each its binding index.
void LowerBufferFormats(TranslationContext& ctx) {
    IR::LowerBufferFormatInsts(ctx.program, ctx.info);
}

void LowerSharedMemoryTo32Bit(TranslationContext& ctx) {
    IR::LowerSharedMemoryTo32BitPass(ctx.program, ctx.profile);
}

void SharedMemoryToStorage(TranslationContext& ctx) {
    IR::SharedMemoryToStoragePass(ctx.program, ctx.runtime_info, ctx.profile);
}

void SharedMemoryBarriers(TranslationContext& ctx) {
    IR::SharedMemoryBarrierPass(ctx.program, ctx.runtime_info, ctx.profile);
}

void LowerWave64(TranslationContext& ctx) {
    IR::LowerWave64BallotPass(ctx.program, ctx.runtime_info, ctx.profile);
}

void LowerHardwareIntrinsics(TranslationContext& ctx) {
    IR::LowerHardwareIntrinsics(ctx.program);
}

// With the prefix as a template argument, each instantiation is a plain function of the context,
// as a pass entry needs. The prefixes are named arrays because a string literal can't be a
// template argument here.
template <const char* prefix>
void Dump(TranslationContext& ctx) {
    IR::DumpProgram(ctx.program, ctx.info, ctx.profile, prefix);
}
constexpr char kPreResDiscover[] = "pre-res-discover.";
constexpr char kPreResPatch[] = "pre-res-patch.";
constexpr char kPreLowerPhi[] = "pre-lower-phi.";
constexpr char kFinal[] = "";

// BuildASL emits the edges itself, so those drawn by EmitBlocks must be gone before it runs. The
// register slots are emptied ahead of the second SSA rewrite.
void ResetBlockState(TranslationContext& ctx) {
    for (IR::Block* block : ctx.program.blocks) {
        block->ClearEdges();
        block->ClearRegSlots();
    }
}

// From here the syntax list decides which blocks the program has and in what order. Merge blocks
// made during structuring enter the block list this way; nodes of other types are passed over.
void Structure(TranslationContext& ctx) {
    ctx.program.syntax_list = Gcn::BuildASL(ctx.pools, *ctx.cfg, *ctx.cfg_pool, ctx.info);
    ctx.program.blocks.clear();
    for (const IR::AbstractSyntaxNode& node : ctx.program.syntax_list) {
        if (node.type == IR::AbstractSyntaxNode::Type::Block) {
            ctx.program.blocks.push_back(node.data.block);
        }
    }
}

// Selects the fp64 lowering; where the profile supports 64-bit floats, the pass is skipped.
bool NoFloat64(const TranslationContext& ctx) {
    return !ctx.profile.supports_float64;
}
bool IsHull(const TranslationContext& ctx) {
    return ctx.info.l_stage == SwStage::TessellationControl;
}
bool IsDomain(const TranslationContext& ctx) {
    return ctx.info.l_stage == SwStage::TessellationEval;
}

// Every pass in its place in the order.
constexpr TranslationPass kPasses[] = {
    {"translate blocks", EmitBlocks},
    {"post order", PostOrder},
    {"inject clip distance attributes", InjectClipDistances},
    {"lower fp64 to fp32", LowerFp64, NoFloat64},
    {"ssa rewrite", SsaRewrite},
    {"constant propagation", ConstantPropagation},
    {"read lane elimination", ReadLaneElimination},
    {"tessellation preprocess and hull shader transform", HullTransform, IsHull},
    {"tessellation preprocess and domain shader transform", DomainTransform, IsDomain},
    {"ring access elimination", RingAccessElimination},
    {"dump pre-res-discover", Dump<kPreResDiscover>},
    {"resource discover", ResourceDiscover},
    {"flatten extended user data", FlattenExtendedUserdata},
    {"dump pre-res-patch", Dump<kPreResPatch>},
    {"resource patching", ResourcePatching},
    {"lower buffer format", LowerBufferFormats},
    {"lower shared memory to 32 bit", LowerSharedMemoryTo32Bit},
    {"shared memory to storage", SharedMemoryToStorage},
    {"lower user clip planes", LowerUserClipPlanes},
    {"phi simplification", PhiSimplification},
    {"inverse ballot elimination", InverseBallotElimination},
    {"dump pre-lower-phi", Dump<kPreLowerPhi>},
    {"reset block state", ResetBlockState},
    {"lower phis to registers", LowerPhisToRegs},
    {"structure control flow", Structure},
    {"post order", PostOrder},
    {"demote cross-block values to registers", DemoteCrossBlockValues},
    {"ssa rewrite", SsaRewrite},
    {"shared memory barrier", SharedMemoryBarriers},
    {"dead code elimination", DeadCodeElimination},
    {"lower wave64 ballot", LowerWave64},
    {"lower hardware intrinsics", LowerHardwareIntrinsics},
    {"constant propagation", ConstantPropagation},
    {"dead code elimination", DeadCodeElimination},
    {"collect shader info", CollectShaderInfo},
    {"dump final", Dump<kFinal>},
};

} // namespace

std::string DescribeFailure(const Common::AssertFailure& failure) {
    // "Assertion Failed!\n<message>" on one line, then where the check stands in the source.
    std::string text{failure.Message()};
    // Trailing line breaks go first, or the replacement below would leave them as spaces before
    // the bracket.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    std::ranges::replace(text, '\n', ' ');
    std::string_view file = failure.file != nullptr ? failure.file : "?";
    // rfind takes the last match, so a checkout that itself lies below a src directory is cut
    // correctly: /work/src/app/src/common/a.cpp becomes src/common/a.cpp. A path without a match
    // stays whole.
    if (const std::size_t src = file.rfind("src/"); src != std::string_view::npos) {
        file.remove_prefix(src);
    }
    return fmt::format("{} [{}:{}]", text, file, failure.line);
}

std::span<const TranslationPass> DefaultPassTable() {
    return kPasses;
}

TranslationResult TranslateProgram(std::span<const u32> code, TranslatorPools& pools, Info& info,
                                   const RuntimeInfo& runtime_info, const Profile& profile) {
    return TranslateProgram(code, pools, info, runtime_info, profile, DefaultPassTable());
}

TranslationResult TranslateProgram(std::span<const u32> code, TranslatorPools& pools, Info& info,
                                   const RuntimeInfo& runtime_info, const Profile& profile,
                                   std::span<const TranslationPass> passes,
                                   const TranslationBudget& budget) {
    TranslationResult result;
    // Stands outside the try block, so asserts inside it throw, and the flag is put back on every
    // way out.
    const ThrowOnAssertScope throw_on_assert;
    // Declared outside the try block so that the handlers can read it. It is a view, so the pass
    // names must outlive the call.
    std::string_view step = "decode";
    // The limit itself is still allowed: with a limit of 100, a count of 100 passes and 101 sets
    // the error.
    const auto over_budget = [&](u64 count, u64 limit, std::string_view what) {
        if (count <= limit) {
            return false;
        }
        result.error =
            fmt::format("Shader exceeds the translation budget: more than {} {}", limit, what);
        return true;
    };
    try {
        // Discards what an earlier translation left in these pools. A returned program points to
        // blocks in them, so it must no longer be used once the next call with the same pools
        // begins, even if that call fails.
        pools.ReleaseContents();
        pools.inst_pool.SetBudget(budget.ir_values, "IR values");
        pools.block_pool.SetBudget(budget.blocks, "blocks");
        if (code.empty()) {
            result.error = "Empty shader program";
            return result;
        }
        IR::Program program{info};
        if (code.front() != kFirstWord) {
            LOG_WARNING(Render_Recompiler, "First instruction is not s_mov_b32 vcc_hi, #imm");
        }
        // The decoded instructions live as long as the control-flow graph built over them.
        std::vector<Gcn::GcnInst> ins_list;
        // An instruction takes at least one word, so the word count is an upper bound and the list
        // never regrows.
        ins_list.reserve(code.size());
        std::size_t fault_offset = 0;
        const Gcn::DecodeError error = Gcn::DecodeProgram(code, ins_list, &fault_offset);
        if (error) {
            result.error =
                fmt::format("Decoding failed at word {}: {}", fault_offset, error.Message());
            return result;
        }
        if (over_budget(ins_list.size(), budget.instructions, "instructions")) {
            return result;
        }
        step = "control flow";
        // The pool is declared before the graph and so outlives it. Both end with the try block,
        // so the pointers to them in the context are good just while the passes run.
        Gcn::CFG::BlockPool cfg_pool{Gcn::CFG::BlockChunkSize};
        Gcn::CFG cfg{cfg_pool, ins_list};
        if (over_budget(cfg.NumBlocks(), budget.blocks, "blocks")) {
            return result;
        }
        // The passes work on this copy, which leaves the caller's runtime_info untouched and hands
        // their changes back in the result.
        result.runtime_info = runtime_info;
        TranslationContext ctx{program,  pools, info, result.runtime_info, profile,
                               &cfg,     &cfg_pool};
        for (const TranslationPass& pass : passes) {
            step = pass.name;
            // A pass without a condition runs for every program. The step name is set before the
            // test, so a failure inside the condition is reported under that pass too.
            if (pass.when == nullptr || pass.when(ctx)) {
                pass.run(ctx);
            }
        }
        // Reached when every pass has returned, so a result that holds a program has no error.
        // After a failure the program stays empty, though info may keep changes from passes that
        // already ran.
        result.program.emplace(std::move(program));
    } catch (const Common::AssertFailure& failure) {
        result.error = fmt::format("{}: {}", step, DescribeFailure(failure));
    } catch (const std::exception& exception) {
        result.error = fmt::format("{}: {}", step, exception.what());
    }
    return result;
}

} // namespace Shader
