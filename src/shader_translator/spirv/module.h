#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <spirv/unified1/spirv.hpp11>
#include "common/types.h"

namespace Shader::Spirv {

/// A result id of the module being built. Id 0 is "none".
struct Id {
    u32 value = 0;
    constexpr explicit operator bool() const {
        return value != 0;
    }
    constexpr bool operator==(const Id&) const = default;
    constexpr auto operator<=>(const Id&) const = default;
};

/// The extended instruction sets the module has typed wrappers for.
enum class ExtSet : u32 {
#define SPIRV_EXT_SET(tag, name) tag,
#include "spirv_ext_sets.inc"
#undef SPIRV_EXT_SET
};

/// The shape of one core instruction, as the grammar gives it.
struct OpcodeShape {
    std::string_view name;
    bool has_type;
    bool has_result;
    u16 min_words; ///< Operand words after the result type and id.
    u16 max_words; ///< 0xFFFF when unbounded.
};

/// Shape of a core opcode, or none for an opcode the grammar does not know.
const OpcodeShape* FindOpcodeShape(spv::Op op);
/// Name of an extended set as imported, e.g. "GLSL.std.450".
std::string_view ExtSetName(ExtSet set);

/// Builds one SPIR-V module. Ids are handed out in order; types, constants and global variables
/// go to the global section wherever they are asked for, so they may be made while a function
/// is open. Types and constants are hash-consed by their operand words (a float constant by its
/// bits: +0.0 and -0.0 are two constants). Every instruction's shape is checked against the
/// grammar: a wrong one is an assertion.
class Module {
public:
    explicit Module(u32 version = 0x00010600);
    ~Module();

    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    /// The finished words: header (with the id bound), then each section in SPIR-V's order.
    /// The module must have no open function.
    std::vector<u32> Assemble() const;

    /// A fresh id.
    Id AllocateId();
    /// The id bound so far (one past the highest id handed out).
    u32 Bound() const {
        return next_id;
    }

    // Module-level state. Each set keeps one copy of an entry.
    void AddCapability(spv::Capability capability);
    void AddExtension(std::string_view name);
    /// The OpExtInstImport id for a set name; one import per name.
    Id ImportExtInst(std::string_view name);
    void SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory);
    void AddEntryPoint(spv::ExecutionModel model, Id function, std::string_view name,
                       std::span<const Id> interface);
    void AddExecutionMode(Id entry, spv::ExecutionMode mode, std::span<const u32> literals = {});
    /// An OpString in the debug section.
    Id String(std::string_view text);
    void Name(Id target, std::string_view name);
    void MemberName(Id type, u32 member, std::string_view name);
    void Decorate(Id target, spv::Decoration decoration, std::span<const u32> literals = {});
    void Decorate(Id target, spv::Decoration decoration, u32 literal) {
        Decorate(target, decoration, std::span<const u32>(&literal, 1));
    }
    void MemberDecorate(Id type, u32 member, spv::Decoration decoration,
                        std::span<const u32> literals = {});
    void MemberDecorate(Id type, u32 member, spv::Decoration decoration, u32 literal) {
        MemberDecorate(type, member, decoration, std::span<const u32>(&literal, 1));
    }

    bool HasCapability(spv::Capability capability) const {
        return capabilities.contains(static_cast<u32>(capability));
    }

    // Types (hash-consed).
    Id TypeVoid();
    Id TypeBool();
    Id TypeInt(u32 width, bool is_signed);
    Id TypeFloat(u32 width);
    Id TypeVector(Id component, u32 count);
    Id TypeArray(Id element, Id length);
    Id TypeRuntimeArray(Id element);
    Id TypeStruct(std::span<const Id> members);
    /// A struct type of its own, never shared (for blocks that carry their own decorations).
    Id TypeStructFresh(std::span<const Id> members);
    Id TypePointer(spv::StorageClass storage, Id pointee);
    Id TypeFunction(Id return_type, std::span<const Id> parameters = {});
    Id TypeImage(Id sampled_type, spv::Dim dim, u32 depth, bool arrayed, bool multisampled,
                 u32 sampled, spv::ImageFormat format);
    Id TypeSampler();
    Id TypeSampledImage(Id image);

    // Constants (hash-consed by type and bits).
    Id ConstantTrue(Id bool_type);
    Id ConstantFalse(Id bool_type);
    Id Constant(Id type, u32 bits);
    Id Constant64(Id type, u64 bits);
    Id ConstantF32(Id type, float value);
    Id ConstantF64(Id type, double value);
    Id ConstantComposite(Id type, std::span<const Id> constituents);
    Id ConstantNull(Id type);
    Id Undef(Id type);

    /// A variable: global section for every storage class but Function; a Function variable
    /// lands at the start of the open function's first block.
    Id Variable(Id pointer_type, spv::StorageClass storage, std::optional<Id> initializer = {});

    // Functions and blocks.
    Id Function(Id return_type, spv::FunctionControlMask control, Id function_type);
    Id FunctionParameter(Id type);
    void FunctionEnd();
    Id OpFunctionCall(Id result_type, Id function, std::span<const Id> arguments = {});
    /// A label id for a block emitted later.
    Id ForwardLabel(std::string_view name = {});
    /// Starts a block with a forward label.
    Id AddLabel(Id label);
    /// Starts a block with a fresh label.
    Id AddLabel();

    /// OpPhi with its pairs given now.
    Id Phi(Id result_type, std::span<const std::pair<Id, Id>> value_label_pairs);
    /// OpPhi whose values come later: one placeholder pair per label.
    Id DeferredPhi(Id result_type, std::span<const Id> labels);
    struct PhiOperand {
        Id value;
        Id label;
    };
    /// Fills every deferred phi, in creation order: for each pair, (pair index, stored label)
    /// gives the value and label written there. Each phi is patched once.
    void PatchDeferredPhis(const std::function<PhiOperand(std::size_t, Id)>& patch);

    /// OpExtInst of a set by its import.
    Id ExtInst(Id result_type, Id set, u32 instruction, std::span<const u32> operands);
    /// OpExtInst of a known set; the operand count is checked against its grammar.
    Id ExtInst(Id result_type, ExtSet set, u32 instruction, std::span<const u32> operands);

    /// Any core instruction in the open function. The shape is checked: a result type given
    /// exactly when the opcode has one, and an operand word count within the grammar's bounds.
    /// Returns the result id (none when the opcode has no result).
    Id Emit(spv::Op op, Id result_type, std::span<const u32> operands, bool has_result);

    /// The generated wrappers: one per core instruction that is not a type, constant,
    /// decoration or module-level instruction, and one per extended instruction
    /// (Op<Set><Name>), each taking its operands as the grammar lists them.
#include "spirv_wrappers.inc"

private:
    struct Section {
        std::vector<u32> words;
    };
    struct DeferredPhiRecord {
        bool in_open_function;
        std::size_t offset; ///< Word offset of the first pair.
        std::size_t pairs;
        bool patched = false;
    };

    static void PushOperand(std::vector<u32>& ops, Id id) {
        ops.push_back(id.value);
    }
    static void PushOperand(std::vector<u32>& ops, u32 word) {
        ops.push_back(word);
    }
    template <typename Enum>
        requires std::is_enum_v<Enum>
    static void PushOperand(std::vector<u32>& ops, Enum value) {
        ops.push_back(static_cast<u32>(value));
    }
    static void PushOperand(std::vector<u32>& ops, std::string_view text);
    static void PushOperand(std::vector<u32>& ops, std::span<const u32> words) {
        PushWords(ops, words);
    }
    static void PushWords(std::vector<u32>& ops, std::span<const u32> words) {
        ops.insert(ops.end(), words.begin(), words.end());
    }
    static void PushIds(std::vector<u32>& ops, std::span<const Id> ids) {
        for (const Id id : ids) {
            ops.push_back(id.value);
        }
    }

    void CheckShape(spv::Op op, bool has_type, bool has_result, std::size_t words) const;
    static void Write(std::vector<u32>& out, spv::Op op, std::span<const u32> words);
    /// A global declaration (type or constant) shared by its opcode and operands.
    Id Declare(spv::Op op, Id result_type, std::span<const u32> operands, bool shared);
    std::vector<u32>& FunctionCode();

    u32 version;
    u32 next_id = 1;

    std::set<u32> capabilities;
    std::vector<std::string> extensions;
    std::vector<std::pair<std::string, Id>> ext_imports;
    std::vector<Id> known_set_imports;
    std::optional<std::pair<spv::AddressingModel, spv::MemoryModel>> memory_model;
    Section entry_points;
    Section execution_modes;
    Section debug_strings;
    Section debug_names;
    Section annotations;
    std::set<std::vector<u32>> annotation_set;
    Section globals;
    std::map<std::vector<u32>, Id> declared;
    Section functions;

    // The open function: its head (OpFunction, parameters, first label), its Function
    // variables, and the rest.
    bool function_open = false;
    bool first_label_done = false;
    std::vector<u32> function_head;
    std::vector<u32> function_vars;
    std::vector<u32> function_body;

    std::vector<DeferredPhiRecord> deferred_phis;
};

} // namespace Shader::Spirv
