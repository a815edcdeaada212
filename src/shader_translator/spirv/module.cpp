/*
 * Builds a SPIR-V module in memory and joins its parts into one word stream. Types, constants and
 * undefs go through Declare, which reuses the id of an identical earlier declaration; instructions
 * inside blocks go through Emit. Both check the operand count against the opcode table before
 * Write encodes the words. The open function is held in three buffers (head, variables, body),
 * which FunctionEnd joins and appends to the finished functions. The order of calls is Function,
 * its parameters, a label, the code, then FunctionEnd; Assemble needs the last function closed.
 * Ids come from one counter shared by the whole module.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include "common/assert.h"
#include "shader_translator/spirv/module.h"

namespace Shader::Spirv {

namespace {

struct OpcodeRow {
    u32 opcode;
    OpcodeShape shape;
};

// Must be in ascending opcode order, since FindOpcodeShape does a binary search here; the Module
// constructor checks the order at compile time.
constexpr OpcodeRow OPCODE_ROWS[] = {
#define SPIRV_OPCODE(name, code, has_type, has_result, lo, hi)                                     \
    {code, {#name, has_type != 0, has_result != 0, lo, hi}},
#include "spirv_opcodes.inc"
#undef SPIRV_OPCODE
};

// Allowed operand words of one extended instruction, not counting the set id and the instruction
// number. An opcode is looked up together with its set, as different sets may use the same
// numbers.
struct ExtRow {
    ExtSet set;
    u32 opcode;
    u16 min_words;
    u16 max_words;
};

constexpr ExtRow EXT_ROWS[] = {
#define SPIRV_EXT_OPCODE(tag, name, code, lo, hi) {ExtSet::tag, code, lo, hi},
#include "spirv_ext_opcodes.inc"
#undef SPIRV_EXT_OPCODE
};

// Indexed by the numeric value of ExtSet, so the names must stand in the order of its enumerators.
constexpr std::string_view EXT_SET_NAMES[] = {
#define SPIRV_EXT_SET(tag, name) name,
#include "spirv_ext_sets.inc"
#undef SPIRV_EXT_SET
};

// As a max_words value this means no upper limit, for instructions that take a variable number of
// operands.
constexpr u16 UNBOUNDED = 0xFFFF;
// The word count of an instruction is a 16-bit field, so a longer instruction can't be encoded.
constexpr u32 MAX_WORD_COUNT = 0xFFFF;

} // namespace

// Binary search for the first row whose opcode is not below the one asked for. Null when the table
// has no such opcode; otherwise a pointer into the static table, which stays valid for the whole
// run.
const OpcodeShape* FindOpcodeShape(spv::Op op) {
    const u32 code = static_cast<u32>(op);
    const auto it = std::lower_bound(std::begin(OPCODE_ROWS), std::end(OPCODE_ROWS), code,
                                     [](const OpcodeRow& row, u32 c) { return row.opcode < c; });
    if (it == std::end(OPCODE_ROWS) || it->opcode != code) {
        return nullptr;
    }
    return &it->shape;
}

std::string_view ExtSetName(ExtSet set) {
    const auto index = static_cast<std::size_t>(set);
    ASSERT(index < std::size(EXT_SET_NAMES));
    return EXT_SET_NAMES[index];
}

Module::Module(u32 version_) : version{version_} {
    // Fails the build rather than letting the binary search in FindOpcodeShape miss opcodes.
    static_assert(std::is_sorted(std::begin(OPCODE_ROWS), std::end(OPCODE_ROWS),
                                 [](const OpcodeRow& a, const OpcodeRow& b) {
                                     return a.opcode < b.opcode;
                                 }));
    // One slot per set, with a null id until ExtInst first uses that set.
    known_set_imports.resize(std::size(EXT_SET_NAMES));
}

Module::~Module() = default;

// Ids start from the initial next_id and are not given back. The last id that can be handed out is
// 0x3FFFFE; next_id is then 0x3FFFFF, which Assemble writes as the id bound.
Id Module::AllocateId() {
    ASSERT_MSG(next_id < 0x3FFFFF, "SPIR-V id space exhausted");
    return Id{next_id++};
}

void Module::PushOperand(std::vector<u32>& ops, std::string_view text) {
    // Nul-terminated, padded to whole words.
    const std::size_t words = text.size() / 4 + 1;
    const std::size_t start = ops.size();
    // The new words are zeroed first, which supplies both the terminator and the padding; the copy
    // then fills in just the characters.
    ops.resize(start + words, 0);
    std::memcpy(ops.data() + start, text.data(), text.size());
}

// Here words counts the operands after the result type and result id, which are checked separately
// through the two flags. A 64-bit OpConstant therefore passes 2, not 4.
void Module::CheckShape(spv::Op op, bool has_type, bool has_result, std::size_t words) const {
    const OpcodeShape* shape = FindOpcodeShape(op);
    ASSERT_MSG(shape != nullptr, "SPIR-V opcode {} is not in the grammar", static_cast<u32>(op));
    ASSERT_MSG(shape->has_type == has_type, "{}: result type {} but the grammar says {}",
               shape->name, has_type, shape->has_type);
    ASSERT_MSG(shape->has_result == has_result, "{}: result id {} but the grammar says {}",
               shape->name, has_result, shape->has_result);
    ASSERT_MSG(words >= shape->min_words &&
                   (shape->max_words == UNBOUNDED || words <= shape->max_words),
               "{}: {} operand words, the grammar allows {} to {}", shape->name, words,
               shape->min_words, shape->max_words);
}

void Module::Write(std::vector<u32>& out, spv::Op op, std::span<const u32> words) {
    // The count includes the leading word itself. A 32-bit OpTypeFloat (opcode 22) has its id and
    // width as words, so the count is 3 and the first word is 0x00030016.
    const std::size_t count = words.size() + 1;
    ASSERT_MSG(count <= MAX_WORD_COUNT, "SPIR-V instruction of {} words", count);
    out.push_back(static_cast<u32>(count) << 16 | static_cast<u32>(op));
    out.insert(out.end(), words.begin(), words.end());
}

// The body buffer may be written only after the first label, because the function's variables are
// inserted between that label and the body.
std::vector<u32>& Module::FunctionCode() {
    ASSERT_MSG(function_open && first_label_done, "instruction outside a block");
    return function_body;
}

void Module::AddCapability(spv::Capability capability) {
    capabilities.insert(static_cast<u32>(capability));
}

void Module::AddExtension(std::string_view name) {
    // Names keep the order of their first addition, and a repeated one is dropped.
    if (std::find(extensions.begin(), extensions.end(), name) == extensions.end()) {
        extensions.emplace_back(name);
    }
}

// One import per name: asking again returns the earlier id, so instructions from one set share it.
Id Module::ImportExtInst(std::string_view name) {
    for (const auto& [import_name, id] : ext_imports) {
        if (import_name == name) {
            return id;
        }
    }
    const Id id = AllocateId();
    ext_imports.emplace_back(std::string(name), id);
    return id;
}

void Module::SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory) {
    // A later call replaces the earlier choice, as a module has a single memory model. Assemble
    // falls back to Logical and GLSL450 if this is never called.
    memory_model.emplace(addressing, memory);
}

void Module::AddEntryPoint(spv::ExecutionModel model, Id function, std::string_view name,
                           std::span<const Id> interface) {
    std::vector<u32> ops{static_cast<u32>(model), function.value};
    // The name ends itself with its zero byte, so the interface ids can follow directly with no
    // count before them.
    PushOperand(ops, name);
    PushIds(ops, interface);
    Write(entry_points.words, spv::Op::OpEntryPoint, ops);
}

void Module::AddExecutionMode(Id entry, spv::ExecutionMode mode, std::span<const u32> literals) {
    std::vector<u32> ops{entry.value, static_cast<u32>(mode)};
    PushWords(ops, literals);
    Write(execution_modes.words, spv::Op::OpExecutionMode, ops);
}

// Not deduplicated: the same text given twice yields two ids.
Id Module::String(std::string_view text) {
    const Id id = AllocateId();
    std::vector<u32> ops{id.value};
    PushOperand(ops, text);
    Write(debug_strings.words, spv::Op::OpString, ops);
    return id;
}

void Module::Name(Id target, std::string_view name) {
    std::vector<u32> ops{target.value};
    PushOperand(ops, name);
    Write(debug_names.words, spv::Op::OpName, ops);
}

void Module::MemberName(Id type, u32 member, std::string_view name) {
    std::vector<u32> ops{type.value, member};
    PushOperand(ops, name);
    Write(debug_names.words, spv::Op::OpMemberName, ops);
}

void Module::Decorate(Id target, spv::Decoration decoration, std::span<const u32> literals) {
    // The opcode leads the key so that the two kinds of decoration can't be confused: target 5
    // with decoration 6 and literal 7 has the same remaining words as type 5, member 6, decoration
    // 7. It is cut off again before writing, since Write adds its own.
    std::vector<u32> ops{static_cast<u32>(spv::Op::OpDecorate), target.value,
                         static_cast<u32>(decoration)};
    PushWords(ops, literals);
    if (annotation_set.insert(ops).second) {
        Write(annotations.words, spv::Op::OpDecorate, std::span(ops).subspan(1));
    }
}

void Module::MemberDecorate(Id type, u32 member, spv::Decoration decoration,
                            std::span<const u32> literals) {
    std::vector<u32> ops{static_cast<u32>(spv::Op::OpMemberDecorate), type.value, member,
                         static_cast<u32>(decoration)};
    PushWords(ops, literals);
    // An identical decoration is written once, so callers may decorate a shared type again each
    // time they ask for it.
    if (annotation_set.insert(ops).second) {
        Write(annotations.words, spv::Op::OpMemberDecorate, std::span(ops).subspan(1));
    }
}

// Operands must be ids that were declared before, because globals are written in call order and
// SPIR-V wants most definitions ahead of their uses. With shared set, a second TypeInt(32, false)
// finds the key {OpTypeInt, 0, 32, 0} and returns the first id without writing a word.
Id Module::Declare(spv::Op op, Id result_type, std::span<const u32> operands, bool shared) {
    CheckShape(op, static_cast<bool>(result_type), true, operands.size());
    std::vector<u32> key;
    if (shared) {
        key.reserve(operands.size() + 2);
        key.push_back(static_cast<u32>(op));
        // Pushed even when null (0), so operands always start at the third word of the key.
        key.push_back(result_type.value);
        key.insert(key.end(), operands.begin(), operands.end());
        if (const auto it = declared.find(key); it != declared.end()) {
            return it->second;
        }
    }
    const Id id = AllocateId();
    std::vector<u32> words;
    if (result_type) {
        words.push_back(result_type.value);
    }
    words.push_back(id.value);
    words.insert(words.end(), operands.begin(), operands.end());
    Write(globals.words, op, words);
    // An unshared declaration stays out of the map, so a later shared request with the same
    // operands can't pick up its id.
    if (shared) {
        declared.emplace(std::move(key), id);
    }
    return id;
}

Id Module::TypeVoid() {
    return Declare(spv::Op::OpTypeVoid, {}, {}, true);
}
Id Module::TypeBool() {
    return Declare(spv::Op::OpTypeBool, {}, {}, true);
}
Id Module::TypeInt(u32 width, bool is_signed) {
    const std::array<u32, 2> ops{width, is_signed ? 1u : 0u};
    return Declare(spv::Op::OpTypeInt, {}, ops, true);
}
Id Module::TypeFloat(u32 width) {
    const std::array<u32, 1> ops{width};
    return Declare(spv::Op::OpTypeFloat, {}, ops, true);
}
Id Module::TypeVector(Id component, u32 count) {
    ASSERT_MSG(count >= 2 && count <= 4, "vector of {} components", count);
    const std::array<u32, 2> ops{component.value, count};
    return Declare(spv::Op::OpTypeVector, {}, ops, true);
}
// The length is the id of a constant, not a number. Equal element and length ids give one shared
// type, so an array stride decorated on it applies to all its users.
Id Module::TypeArray(Id element, Id length) {
    const std::array<u32, 2> ops{element.value, length.value};
    return Declare(spv::Op::OpTypeArray, {}, ops, true);
}
Id Module::TypeRuntimeArray(Id element) {
    const std::array<u32, 1> ops{element.value};
    return Declare(spv::Op::OpTypeRuntimeArray, {}, ops, true);
}
// Structs with the same member list share one id, and with it any offsets, names or block
// decorations put on that id.
Id Module::TypeStruct(std::span<const Id> members) {
    std::vector<u32> ops;
    PushIds(ops, members);
    return Declare(spv::Op::OpTypeStruct, {}, ops, true);
}
// Always a new id, for a struct that needs decorations of its own although another has the same
// members.
Id Module::TypeStructFresh(std::span<const Id> members) {
    std::vector<u32> ops;
    PushIds(ops, members);
    return Declare(spv::Op::OpTypeStruct, {}, ops, false);
}
Id Module::TypePointer(spv::StorageClass storage, Id pointee) {
    const std::array<u32, 2> ops{static_cast<u32>(storage), pointee.value};
    return Declare(spv::Op::OpTypePointer, {}, ops, true);
}
Id Module::TypeFunction(Id return_type, std::span<const Id> parameters) {
    std::vector<u32> ops{return_type.value};
    PushIds(ops, parameters);
    return Declare(spv::Op::OpTypeFunction, {}, ops, true);
}
// All seven operands are part of the key, so images differing just in format are separate types.
Id Module::TypeImage(Id sampled_type, spv::Dim dim, u32 depth, bool arrayed, bool multisampled,
                     u32 sampled, spv::ImageFormat format) {
    const std::array<u32, 7> ops{sampled_type.value,        static_cast<u32>(dim), depth,
                                 arrayed ? 1u : 0u,         multisampled ? 1u : 0u, sampled,
                                 static_cast<u32>(format)};
    return Declare(spv::Op::OpTypeImage, {}, ops, true);
}
Id Module::TypeSampler() {
    return Declare(spv::Op::OpTypeSampler, {}, {}, true);
}
Id Module::TypeSampledImage(Id image) {
    const std::array<u32, 1> ops{image.value};
    return Declare(spv::Op::OpTypeSampledImage, {}, ops, true);
}

Id Module::ConstantTrue(Id bool_type) {
    return Declare(spv::Op::OpConstantTrue, bool_type, {}, true);
}
Id Module::ConstantFalse(Id bool_type) {
    return Declare(spv::Op::OpConstantFalse, bool_type, {}, true);
}
Id Module::Constant(Id type, u32 bits) {
    const std::array<u32, 1> ops{bits};
    return Declare(spv::Op::OpConstant, type, ops, true);
}
Id Module::Constant64(Id type, u64 bits) {
    // SPIR-V stores the low-order word first: 0x0000000100000002 becomes the words 2, 1.
    const std::array<u32, 2> ops{static_cast<u32>(bits), static_cast<u32>(bits >> 32)};
    return Declare(spv::Op::OpConstant, type, ops, true);
}
Id Module::ConstantF32(Id type, float value) {
    // The key holds the bit pattern, not the numeric value, so 0.0 and -0.0 stay separate
    // constants and a NaN keeps its payload.
    return Constant(type, std::bit_cast<u32>(value));
}
Id Module::ConstantF64(Id type, double value) {
    return Constant64(type, std::bit_cast<u64>(value));
}
Id Module::ConstantComposite(Id type, std::span<const Id> constituents) {
    std::vector<u32> ops;
    PushIds(ops, constituents);
    return Declare(spv::Op::OpConstantComposite, type, ops, true);
}
Id Module::ConstantNull(Id type) {
    return Declare(spv::Op::OpConstantNull, type, {}, true);
}
// Written among the globals, so it can be asked for with no block open and its id is usable in any
// function.
Id Module::Undef(Id type) {
    return Declare(spv::Op::OpUndef, type, {}, true);
}

// Never shared: two calls with the same type give two variables. The operand words checked are the
// storage class and, if given, the initializer.
Id Module::Variable(Id pointer_type, spv::StorageClass storage, std::optional<Id> initializer) {
    CheckShape(spv::Op::OpVariable, true, true, initializer ? 2 : 1);
    const Id id = AllocateId();
    std::vector<u32> ops{pointer_type.value, id.value, static_cast<u32>(storage)};
    if (initializer) {
        ops.push_back(initializer->value);
    }
    if (storage == spv::StorageClass::Function) {
        ASSERT_MSG(function_open, "Function variable outside a function");
        // SPIR-V wants these at the start of the first block. The separate buffer lets a caller
        // add one in the middle of the body and still have it land there.
        Write(function_vars, spv::Op::OpVariable, ops);
    } else {
        Write(globals.words, spv::Op::OpVariable, ops);
    }
    return id;
}

// Starts a function; the head buffer collects this instruction, the parameters and the first label
// until FunctionEnd.
Id Module::Function(Id return_type, spv::FunctionControlMask control, Id function_type) {
    ASSERT_MSG(!function_open, "function opened inside another");
    function_open = true;
    first_label_done = false;
    const Id id = AllocateId();
    const std::array<u32, 4> ops{return_type.value, id.value, static_cast<u32>(control),
                                 function_type.value};
    Write(function_head, spv::Op::OpFunction, ops);
    return id;
}

Id Module::FunctionParameter(Id type) {
    ASSERT_MSG(function_open && !first_label_done, "parameter after the first block");
    const Id id = AllocateId();
    const std::array<u32, 2> ops{type.value, id.value};
    Write(function_head, spv::Op::OpFunctionParameter, ops);
    return id;
}

void Module::FunctionEnd() {
    ASSERT_MSG(function_open && first_label_done, "function end without a block");
    // Taken before anything is appended or cleared, as it is the place where the body will start.
    // With 100 words of finished functions, 9 of head and 8 of variables, a phi at body offset 20
    // moves to 100 + 9 + 8 + 20 = 137.
    const std::size_t base = functions.words.size() + function_head.size() + function_vars.size();
    for (DeferredPhiRecord& phi : deferred_phis) {
        if (phi.in_open_function) {
            // Marks the offset as counted from the start of the finished functions, so that later
            // FunctionEnd calls don't shift it again.
            phi.in_open_function = false;
            phi.offset += base;
        }
    }
    auto& out = functions.words;
    // Head, variables, body: the head ends with the first label, so the variables become the first
    // instructions of that block.
    out.insert(out.end(), function_head.begin(), function_head.end());
    out.insert(out.end(), function_vars.begin(), function_vars.end());
    out.insert(out.end(), function_body.begin(), function_body.end());
    Write(out, spv::Op::OpFunctionEnd, {});
    function_head.clear();
    function_vars.clear();
    function_body.clear();
    function_open = false;
}

Id Module::OpFunctionCall(Id result_type, Id function, std::span<const Id> arguments) {
    std::vector<u32> ops{function.value};
    PushIds(ops, arguments);
    return Emit(spv::Op::OpFunctionCall, result_type, ops, true);
}

// Reserves an id that branches can name before the block exists; AddLabel(Id) later places the
// block.
Id Module::ForwardLabel(std::string_view name) {
    const Id id = AllocateId();
    if (!name.empty()) {
        Name(id, name);
    }
    return id;
}

Id Module::AddLabel(Id label) {
    ASSERT_MSG(function_open, "block outside a function");
    const std::array<u32, 1> ops{label.value};
    // The first label belongs to the head so the variables can follow it; later labels go into the
    // body among the instructions.
    Write(first_label_done ? function_body : function_head, spv::Op::OpLabel, ops);
    first_label_done = true;
    return label;
}

Id Module::AddLabel() {
    return AddLabel(AllocateId());
}

Id Module::Phi(Id result_type, std::span<const std::pair<Id, Id>> value_label_pairs) {
    std::vector<u32> ops;
    for (const auto& [value, label] : value_label_pairs) {
        ops.push_back(value.value);
        ops.push_back(label.value);
    }
    return Emit(spv::Op::OpPhi, result_type, ops, true);
}

// A phi whose values aren't known yet, as in a loop header. Each value word is 0 until
// PatchDeferredPhis fills it, which must happen before Assemble because that copies the words as
// they stand.
Id Module::DeferredPhi(Id result_type, std::span<const Id> labels) {
    std::vector<u32> ops;
    for (const Id label : labels) {
        ops.push_back(0);
        ops.push_back(label.value);
    }
    const Id id = Emit(spv::Op::OpPhi, result_type, ops, true);
    // The pairs are the last words just written.
    deferred_phis.push_back({true, function_body.size() - ops.size(), labels.size()});
    return id;
}

// Works with the function open or finished, and skips phis already patched, so it can be called
// again after more are added. The callback gets the pair's index within its phi and the label
// recorded for it. It may declare constants, which go to another buffer, but must not emit code or
// add phis while this loop holds pointers into those vectors.
void Module::PatchDeferredPhis(const std::function<PhiOperand(std::size_t, Id)>& patch) {
    for (DeferredPhiRecord& phi : deferred_phis) {
        if (phi.patched) {
            continue;
        }
        // Before FunctionEnd the offset counts from the start of the body, afterwards from the
        // start of all finished functions.
        std::vector<u32>& words = phi.in_open_function ? function_body : functions.words;
        for (std::size_t i = 0; i < phi.pairs; ++i) {
            u32* pair = words.data() + phi.offset + i * 2;
            const PhiOperand operand = patch(i, Id{pair[1]});
            ASSERT_MSG(operand.value && operand.label, "phi pair {} patched with id 0", i);
            pair[0] = operand.value.value;
            // The label is replaced too, so the callback can name a different predecessor block
            // from the one first recorded.
            pair[1] = operand.label.value;
        }
        phi.patched = true;
    }
}

// Takes any imported set by id and checks just the general OpExtInst shape, not the operands of
// the particular instruction.
Id Module::ExtInst(Id result_type, Id set, u32 instruction, std::span<const u32> operands) {
    std::vector<u32> ops{set.value, instruction};
    PushWords(ops, operands);
    return Emit(spv::Op::OpExtInst, result_type, ops, true);
}

Id Module::ExtInst(Id result_type, ExtSet set, u32 instruction, std::span<const u32> operands) {
    const auto row = std::find_if(std::begin(EXT_ROWS), std::end(EXT_ROWS), [&](const ExtRow& r) {
        return r.set == set && r.opcode == instruction;
    });
    ASSERT_MSG(row != std::end(EXT_ROWS), "{} has no instruction {}", ExtSetName(set),
               instruction);
    ASSERT_MSG(operands.size() >= row->min_words &&
                   (row->max_words == UNBOUNDED || operands.size() <= row->max_words),
               "{} instruction {}: {} operand words, the grammar allows {} to {}",
               ExtSetName(set), instruction, operands.size(), row->min_words, row->max_words);
    // A reference, so the import made below is remembered for the next use. Going through
    // ImportExtInst by name gives the same id as an explicit import of that set.
    Id& import = known_set_imports[static_cast<std::size_t>(set)];
    if (!import) {
        import = ImportExtInst(ExtSetName(set));
    }
    return ExtInst(result_type, import, instruction, operands);
}

// Both checks come before the id is allocated. The result type and id are placed ahead of the
// operands, so callers pass neither; without a result the returned id is null.
Id Module::Emit(spv::Op op, Id result_type, std::span<const u32> operands, bool has_result) {
    CheckShape(op, static_cast<bool>(result_type), has_result, operands.size());
    std::vector<u32>& code = FunctionCode();
    Id id{};
    std::vector<u32> words;
    words.reserve(operands.size() + 2);
    if (result_type) {
        words.push_back(result_type.value);
    }
    if (has_result) {
        id = AllocateId();
        words.push_back(id.value);
    }
    words.insert(words.end(), operands.begin(), operands.end());
    Write(code, op, words);
    return id;
}

// Changes nothing in the module, so it can be called repeatedly.
std::vector<u32> Module::Assemble() const {
    ASSERT_MSG(!function_open, "module assembled with an open function");
    // The header: magic number, version, generator 0, id bound, and schema 0. The bound must be
    // above every id in use, which next_id is, being the next one to hand out.
    std::vector<u32> out{spv::MagicNumber, version, 0, next_id, 0};
    for (const u32 capability : capabilities) {
        const std::array<u32, 1> ops{capability};
        Write(out, spv::Op::OpCapability, ops);
    }
    for (const std::string& extension : extensions) {
        std::vector<u32> ops;
        PushOperand(ops, extension);
        Write(out, spv::Op::OpExtension, ops);
    }
    for (const auto& [name, id] : ext_imports) {
        std::vector<u32> ops{id.value};
        PushOperand(ops, name);
        Write(out, spv::Op::OpExtInstImport, ops);
    }
    const auto model = memory_model.value_or(
        std::pair{spv::AddressingModel::Logical, spv::MemoryModel::GLSL450});
    const std::array<u32, 2> model_ops{static_cast<u32>(model.first),
                                       static_cast<u32>(model.second)};
    Write(out, spv::Op::OpMemoryModel, model_ops);
    // From the capabilities to here the order is fixed by the SPIR-V module layout. Annotations
    // and names may refer forward to ids in globals and functions, which is why they can come
    // first.
    for (const Section* section : {&entry_points, &execution_modes, &debug_strings, &debug_names, &annotations,
                                   &globals, &functions}) {
        out.insert(out.end(), section->words.begin(), section->words.end());
    }
    return out;
}

#include "spirv_wrappers_impl.inc"

} // namespace Shader::Spirv
