/*
 * Reads from SPIR-V words what a shader stage asks of its surroundings (descriptors, push-constant
 * bytes, inputs and outputs) and compares it with a pipeline layout, with the module it is to
 * replace or with the stage before it. The reader first records declarations by id in one pass
 * over the instructions, then resolves the variables against those records. Its recursive type
 * walks share one budget and a depth limit. A separate pass works out the cost of such walks
 * beforehand without recursion. Problems are returned as text, empty when there is none.
 */
#include "render/vulkan/vk_spirv_interface.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <unordered_map>
#include <unordered_set>

namespace Render::Vk {

namespace {

using spv::Op;

// What the decorations on one id say. An empty optional means that no value was given, which
// differs from zero: an output at location 0 is accepted, one with no location is refused.
struct Decorations {
    std::optional<u32> set, binding, location, component, array_stride;
    bool builtin = false, block = false, buffer_block = false, patch = false;
};

// The same for one struct member. SPIR-V puts a matrix's stride on the member and not on the
// matrix type, so SizeOf has to hand it down from the struct.
struct MemberDecorations {
    std::optional<u32> offset, location, matrix_stride;
    bool builtin = false;
};

// For an array the operands are the element type's id and the id of the length constant, not the
// length itself. For a vector or matrix the second operand is the plain count, and for a pointer
// it is the pointee.
struct Type {
    Op op{};
    std::vector<u32> operands; ///< the words after the result id
};

/// Types nest no deeper than this in what these checks read.
constexpr int MaxDepth = 16;
/// The types a read looks at, at most.
constexpr u32 TypeVisitBudget = 1u << 16;

/// Sizes in bytes and counts of locations saturate: a module whose block would not fit in
/// memory is refused by the limit it is compared with, never read as a small one.
u64 SaturatingAdd(u64 a, u64 b) {
    u64 sum = 0;
    // Adding 1 to the largest u64 would wrap to 0; the overflow flag picks the largest value
    // instead.
    return __builtin_add_overflow(a, b, &sum) ? ~u64{0} : sum;
}
u64 SaturatingMul(u64 a, u64 b) {
    u64 product = 0;
    return __builtin_mul_overflow(a, b, &product) ? ~u64{0} : product;
}

/// The first `count` elements of an array of stride `stride` whose last takes `last` bytes.
u64 ArrayBytes(u64 stride, u64 count, u64 last) {
    // The count must be at least one, or `count - 1` wraps; SizeOf turns empty arrays and matrices
    // away first. Padding after the last element is left out: four floats at stride 16 take 16 * 3
    // + 4 = 52 bytes.
    return SaturatingAdd(SaturatingMul(stride, count - 1), last);
}

// Reads one module, once: Read fills the maps through Parse and Interface then only looks things
// up in them. The words are a view and the limits a reference, so both must outlive the reader.
// The budget is not refilled between variables.
class Reader {
public:
    Reader(std::span<const u32> words_, const SpirvInterfaceLimits& limits_)
        : words{words_}, limits{limits_} {}

    std::optional<SpirvInterface> Read(std::string& problem) {
        if (!Parse(problem)) {
            return std::nullopt;
        }
        std::optional<SpirvInterface> out = Interface(problem);
        // A walk that finds the budget gone returns a placeholder such as "?" or one location, so
        // the result may be wrong even where Interface succeeded. It is dropped here, and any
        // problem text already set is replaced. A module that spends exactly the last step is
        // refused too.
        if (budget == 0) {
            problem = "types nested past what is read";
            return std::nullopt;
        }
        return out;
    }

private:
    // Resolves the recorded variables by storage class and stops at the first one that cannot be
    // described. It runs after Parse, since it needs the entry point's model and the complete
    // maps.
    std::optional<SpirvInterface> Interface(std::string& problem) const {
        SpirvInterface out;
        out.model = model;
        const std::unordered_set<u32> interface_ids(interface.begin(), interface.end());
        for (const auto& [id, pointer_type, storage] : variables) {
            const Type* pointer = Find(pointer_type);
            // A pointer type's operands are its storage class and its pointee, so fewer than two
            // leave nothing to follow.
            if (pointer == nullptr || pointer->op != Op::OpTypePointer ||
                pointer->operands.size() < 2) {
                problem = fmt::format("variable %{} is not of a pointer type", id);
                return std::nullopt;
            }
            const u32 pointee = pointer->operands[1];
            using SC = spv::StorageClass;
            switch (static_cast<SC>(storage)) {
            case SC::UniformConstant:
            case SC::Uniform:
            case SC::StorageBuffer:
                if (!AddResource(id, static_cast<SC>(storage), pointee, out, problem)) {
                    return std::nullopt;
                }
                break;
            case SC::PushConstant: {
                // No matrix stride is passed at the top: it comes from the members once the walk
                // enters the struct. With several blocks the largest size counts, as they all lie
                // in the same push-constant range.
                const std::optional<u64> size = SizeOf(pointee, {}, 0);
                if (!size) {
                    problem = "a push-constant block of no fixed size";
                    return std::nullopt;
                }
                out.push_constant_bytes = std::max(out.push_constant_bytes, *size);
                break;
            }
            case SC::Input:
            case SC::Output:
                // An input or output that the entry point does not list is no part of the stage's
                // interface and is passed over. Descriptors are not tested this way, because
                // modules before SPIR-V 1.4 list just their inputs and outputs.
                if (interface_ids.contains(id) &&
                    !AddVariable(id, storage == static_cast<u32>(SC::Input), pointee, out,
                                 problem)) {
                    return std::nullopt;
                }
                break;
            // Parse also meets the variables inside functions. Function, Private and Workgroup
            // variables are the shader's own memory, so nothing outside has to provide them.
            default:
                break;
            }
        }
        return out;
    }

    // Walks the whole module and only records, so the order of declarations does not matter. An
    // instruction too short for the operands needed is passed over, and whatever depends on it
    // later fails to find it. When an id is declared twice, the later declaration replaces the
    // earlier.
    bool Parse(std::string& problem) {
        constexpr std::size_t HeaderWords = 5;
        if (words.size() < HeaderWords || words[0] != spv::MagicNumber) {
            problem = "no SPIR-V header";
            return false;
        }
        u32 entry_points = 0;
        for (std::size_t at = HeaderWords; at < words.size();) {
            const auto op = static_cast<Op>(words[at] & spv::OpCodeMask);
            const u32 count = words[at] >> spv::WordCountShift;
            // A zero count would never advance, and comparing with the words left avoids an
            // addition that could overflow.
            if (count == 0 || count > words.size() - at) {
                problem = "an instruction runs past the module's end";
                return false;
            }
            // The opcode word is left out, so w[0] is the first operand. `at` already points at
            // the next instruction from here on, which lets the cases leave the switch freely.
            const std::span<const u32> w = words.subspan(at + 1, count - 1);
            at += count;
            switch (op) {
            case Op::OpEntryPoint:
                ++entry_points;
                // The three words needed are the execution model, the function id and the first
                // word of the name.
                if (w.size() >= 3) {
                    model = static_cast<SpirvModel>(w[0]);
                    // The name is a nul-terminated literal; the interface ids follow it.
                    const auto ends_name = [](u32 word) {
                        return (word & 0xFF) == 0 || (word & 0xFF00) == 0 ||
                               (word & 0xFF0000) == 0 || (word & 0xFF000000) == 0;
                    };
                    // The name starts at w[2]. "main" fills that word with four letters, so its
                    // nul lies in w[3]; the loop stops at i = 3 and the interface ids start at
                    // w[4].
                    std::size_t i = 2;
                    while (i < w.size() && !ends_name(w[i])) {
                        ++i;
                    }
                    // If no word ends the name, i equals w.size() and the minimum keeps the start
                    // at the end of w, which leaves the interface empty.
                    interface.assign(w.begin() + std::min(i + 1, w.size()), w.end());
                }
                break;
            case Op::OpDecorate:
                if (w.size() >= 2) {
                    // The lookup creates an entry even for a decoration that Decorate ignores. A
                    // found entry therefore does not mean that any of its fields is set.
                    Decorate(decorations[w[0]], static_cast<spv::Decoration>(w[1]),
                             w.size() >= 3 ? std::optional<u32>{w[2]} : std::nullopt);
                }
                break;
            case Op::OpMemberDecorate:
                if (w.size() >= 3) {
                    MemberDecorations& d = member_decorations[Key(w[0], w[1])];
                    const std::optional<u32> value =
                        w.size() >= 4 ? std::optional<u32>{w[3]} : std::nullopt;
                    switch (static_cast<spv::Decoration>(w[2])) {
                    case spv::Decoration::Offset:
                        d.offset = value;
                        break;
                    case spv::Decoration::Location:
                        d.location = value;
                        break;
                    case spv::Decoration::MatrixStride:
                        d.matrix_stride = value;
                        break;
                    case spv::Decoration::BuiltIn:
                        d.builtin = true;
                        // One built-in member marks the whole struct, so that AddVariable can pass
                        // over a variable of that type, which carries no location.
                        builtin_structs.insert(w[0]);
                        break;
                    default:
                        break;
                    }
                }
                break;
            // Specialisation constants have another opcode and are not recorded, so an array sized
            // by one counts as having no constant length.
            case Op::OpConstant:
                // The literal takes the words its type's width needs: two for a 64-bit one.
                if (w.size() == 3) {
                    constants[w[1]] = w[2];
                } else if (w.size() >= 4) {
                    // The low word comes first: the words 1 and 2 give 1 + 2 * 4294967296 =
                    // 8589934593.
                    constants[w[1]] = u64{w[2]} | u64{w[3]} << 32;
                }
                break;
            case Op::OpVariable:
                if (w.size() >= 3) {
                    // The operands are the pointer type, the result id and the storage class; the
                    // record puts the id first.
                    variables.push_back({w[1], w[0], w[2]});
                }
                break;
            case Op::OpTypeVoid:
            case Op::OpTypeBool:
            case Op::OpTypeInt:
            case Op::OpTypeFloat:
            case Op::OpTypeVector:
            case Op::OpTypeMatrix:
            case Op::OpTypeImage:
            case Op::OpTypeSampler:
            case Op::OpTypeSampledImage:
            case Op::OpTypeArray:
            case Op::OpTypeRuntimeArray:
            case Op::OpTypeStruct:
            case Op::OpTypePointer:
            case Op::OpTypeAccelerationStructureKHR:
                if (!w.empty()) {
                    types[w[0]] = Type{op, std::vector<u32>(w.begin() + 1, w.end())};
                }
                break;
            default:
                break;
            }
        }
        // Model and interface ids hold what the last entry point said, so they are unambiguous
        // just when there is exactly one.
        if (entry_points != 1) {
            problem = fmt::format("{} entry points", entry_points);
            return false;
        }
        return true;
    }

    // Flags need no value. The numbered decorations take the value as it comes, so one whose value
    // word is missing leaves its field empty, and a repeated one replaces the value before it.
    static void Decorate(Decorations& d, spv::Decoration decoration, std::optional<u32> value) {
        switch (decoration) {
        case spv::Decoration::DescriptorSet:
            d.set = value;
            break;
        case spv::Decoration::Binding:
            d.binding = value;
            break;
        case spv::Decoration::Location:
            d.location = value;
            break;
        case spv::Decoration::Component:
            d.component = value;
            break;
        case spv::Decoration::ArrayStride:
            d.array_stride = value;
            break;
        case spv::Decoration::BuiltIn:
            d.builtin = true;
            break;
        case spv::Decoration::Block:
            d.block = true;
            break;
        case spv::Decoration::BufferBlock:
            d.buffer_block = true;
            break;
        case spv::Decoration::Patch:
            d.patch = true;
            break;
        default:
            break;
        }
    }

    // Struct 5, member 2 becomes 0x0000000500000002. Each half keeps its own 32 bits, so two
    // different pairs cannot share a key.
    static u64 Key(u32 id, u32 member) { return u64{id} << 32 | member; }

    // The pointer leads into the map, which does not change after Parse, so it stays good through
    // the recursive walks. Null means the id was not recorded as a type, and the callers handle
    // that case.
    const Type* Find(u32 id) const {
        const auto it = types.find(id);
        return it == types.end() ? nullptr : &it->second;
    }
    const Decorations* DecorationsOf(u32 id) const {
        const auto it = decorations.find(id);
        return it == decorations.end() ? nullptr : &it->second;
    }
    std::optional<u64> Constant(u32 id) const {
        const auto it = constants.find(id);
        return it == constants.end() ? std::nullopt : std::optional<u64>{it->second};
    }

    // Describes one descriptor variable: one array level is taken off to get the count, then
    // buffers are told apart by storage class and block decoration, the rest by the type itself.
    // An array of 4 sampled images becomes a combined image sampler with count 4. False means
    // `problem` is set and the module is refused.
    bool AddResource(u32 id, spv::StorageClass storage, u32 pointee, SpirvInterface& out,
                     std::string& problem) const {
        SpirvInterface::Resource resource;
        const Decorations* d = DecorationsOf(id);
        // A variable without a set or binding decoration is read as set 0 or binding 0.
        resource.set = d != nullptr ? d->set.value_or(0) : 0;
        resource.binding = d != nullptr ? d->binding.value_or(0) : 0;
        const Type* type = Find(pointee);
        if (type != nullptr &&
            (type->op == Op::OpTypeArray || type->op == Op::OpTypeRuntimeArray)) {
            if (type->op == Op::OpTypeArray) {
                const std::optional<u64> length =
                    type->operands.size() >= 2 ? Constant(type->operands[1]) : std::nullopt;
                if (!length) {
                    problem = fmt::format("descriptor %{} is an array of no constant size", id);
                    return false;
                }
                // No layout holds more descriptors than a u32 counts: a longer array counts as
                // the most.
                resource.count = static_cast<u32>(std::min<u64>(*length, ~u32{0}));
            } else {
                // Zero marks an array without a size. LayoutFitProblem refuses it, while
                // ReplacementFitProblem accepts it where the reference is unsized as well.
                resource.count = 0;
            }
            type = type->operands.empty() ? nullptr : Find(type->operands[0]);
        }
        if (type == nullptr) {
            problem = fmt::format("descriptor %{} is of no known type", id);
            return false;
        }
        const u32 type_id = pointee;
        // A Type does not carry its own id, and `type` may already be the array's element, so the
        // id that holds the decorations is found again from the pointee.
        const auto struct_decorations = [&]() -> const Decorations* {
            // The block decoration is on the struct, whether or not it is arrayed.
            const Type* outer = Find(type_id);
            if (outer != nullptr &&
                (outer->op == Op::OpTypeArray || outer->op == Op::OpTypeRuntimeArray) &&
                !outer->operands.empty()) {
                return DecorationsOf(outer->operands[0]);
            }
            return DecorationsOf(type_id);
        };
        std::optional<VkDescriptorType> kind;
        using SC = spv::StorageClass;
        if (storage == SC::StorageBuffer) {
            kind = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        } else if (storage == SC::Uniform) {
            const Decorations* sd = struct_decorations();
            // In the Uniform class the decoration alone decides: BufferBlock is the older way to
            // declare a storage buffer, Block makes a uniform buffer. A struct with neither leaves
            // `kind` empty and is refused below.
            if (sd != nullptr && sd->buffer_block) {
                kind = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            } else if (sd != nullptr && sd->block) {
                kind = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            }
        } else if (type->op == Op::OpTypeImage && type->operands.size() >= 6) {
            const auto dim = static_cast<spv::Dim>(type->operands[1]);
            // Operand 5 of an image type is its Sampled field, where 2 means that the image is
            // used without a sampler, as storage images are.
            const bool storage_image = type->operands[5] == 2;
            // Tested before the storage case because subpass images carry Sampled 2 as well and
            // would otherwise be taken for storage images.
            if (dim == spv::Dim::SubpassData) {
                kind = VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT;
            } else if (dim == spv::Dim::Buffer) {
                kind = storage_image ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER
                                     : VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
            } else {
                kind = storage_image ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                     : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
            }
        } else if (type->op == Op::OpTypeSampler) {
            kind = VK_DESCRIPTOR_TYPE_SAMPLER;
        } else if (type->op == Op::OpTypeSampledImage) {
            kind = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        } else if (type->op == Op::OpTypeAccelerationStructureKHR) {
            kind = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
        }
        // Reached empty by, for example, a plain float in the UniformConstant class.
        if (!kind) {
            problem = fmt::format("descriptor %{} is of a kind no layout holds", id);
            return false;
        }
        resource.type = *kind;
        out.resources.push_back(resource);
        return true;
    }

    // Appends one user input or output to its list. True also covers built-in variables, which are
    // passed over because they have no location to match; false means `problem` is set and the
    // module is refused.
    bool AddVariable(u32 id, bool input, u32 pointee, SpirvInterface& out,
                     std::string& problem) const {
        const Decorations* d = DecorationsOf(id);
        if (d != nullptr && d->builtin) {
            return true;
        }
        const bool patch = d != nullptr && d->patch;
        u32 type_id = pointee;
        // Stages that see several vertices take (or, the hull stage, give) each per-vertex
        // value as an array of them.
        const bool per_vertex = !patch && ((input && (model == SpirvModel::TessellationControl ||
                                                      model == SpirvModel::TessellationEvaluation ||
                                                      model == SpirvModel::Geometry)) ||
                                           (!input && model == SpirvModel::TessellationControl));
        // A geometry shader's input of shape a3[v4f32] becomes v4f32, the shape in which the
        // vertex stage writes it. Without this step the two would not compare equal, and the
        // locations would be counted once per vertex.
        if (per_vertex) {
            const Type* array = Find(type_id);
            if (array != nullptr &&
                (array->op == Op::OpTypeArray || array->op == Op::OpTypeRuntimeArray) &&
                !array->operands.empty()) {
                type_id = array->operands[0];
            }
        }
        // Looked up after the per-vertex array is taken off, since it is the struct's id that
        // Parse records.
        if (builtin_structs.contains(type_id)) {
            return true; // gl_PerVertex and its kind
        }
        if (d == nullptr || !d->location) {
            problem = fmt::format("{} %{} has no location", input ? "input" : "output", id);
            return false;
        }
        // Past the device's limits the stages cannot be linked; and no more variables than
        // the components they could take, each taking one at least.
        const u32 components = ComponentLimit(input, patch);
        std::vector<SpirvInterface::Variable>& list = input ? out.inputs : out.outputs;
        const u64 locations = Locations(type_id, 0);
        // Four components make a location. A limit of 128 gives 32 locations: a four-column matrix
        // at location 28 ends at 32 and fits, at 29 it would end at 33 and is refused. The
        // saturating sum keeps a huge location from wrapping to a small one.
        if (SaturatingAdd(*d->location, locations) > components / 4 || list.size() >= components) {
            problem = fmt::format("{} %{} at location {} ({} locations) is past the {} "
                                  "components the device gives the stage",
                                  input ? "input" : "output", id, *d->location, locations,
                                  components);
            return false;
        }
        SpirvInterface::Variable variable;
        variable.location = *d->location;
        // Without a Component decoration a variable starts at the first component of its location.
        variable.component = d->component.value_or(0);
        variable.patch = patch;
        variable.type = Shape(type_id, 0);
        list.push_back(std::move(variable));
        return true;
    }

    /// The components the device gives the stage's user inputs or outputs.
    u32 ComponentLimit(bool input, bool patch) const {
        switch (model) {
        case SpirvModel::Vertex:
            return input ? limits.vertex_inputs : limits.vertex_outputs;
        case SpirvModel::TessellationControl:
            return input ? limits.tess_control_inputs
                         : (patch ? limits.tess_control_patch_outputs : limits.tess_control_outputs);
        case SpirvModel::TessellationEvaluation:
            // Patch values come from the hull stage's patch outputs.
            return input ? (patch ? limits.tess_control_patch_outputs : limits.tess_eval_inputs)
                         : limits.tess_eval_outputs;
        case SpirvModel::Geometry:
            return input ? limits.geometry_inputs : limits.geometry_outputs;
        case SpirvModel::Fragment:
            return input ? limits.fragment_inputs : limits.fragment_outputs;
        default:
            return limits.compute_inputs;
        }
    }

    /// The locations a variable of the type takes: one for a scalar or vector (two for a
    /// 64-bit vector of more than two components), one per column, element or member of the
    /// rest.
    u64 Locations(u32 id, int depth) const {
        const Type* type = Find(id);
        if (type == nullptr || depth > MaxDepth || budget == 0) {
            // An unknown or too deeply nested type counts as one location, so a variable of it
            // still takes room against the limit.
            return 1;
        }
        --budget;
        const auto& o = type->operands;
        switch (type->op) {
        case Op::OpTypeVector: {
            const Type* scalar = o.size() >= 2 ? Find(o[0]) : nullptr;
            // operands[0] of the scalar is its width in bits. Three doubles are 192 bits and do
            // not fit the 128 of one location, hence two.
            const bool wide = scalar != nullptr && !scalar->operands.empty() &&
                              scalar->operands[0] == 64 && o[1] > 2;
            return wide ? 2 : 1;
        }
        case Op::OpTypeMatrix:
            // Columns multiply what one column takes: four columns of three floats give 4, while
            // four columns of three doubles give 8.
            return o.size() >= 2 ? SaturatingMul(o[1], Locations(o[0], depth + 1)) : 1;
        case Op::OpTypeArray: {
            // An array of no known length counts as a single element here.
            const std::optional<u64> length = o.size() >= 2 ? Constant(o[1]) : std::nullopt;
            return o.empty() ? 1 : SaturatingMul(length.value_or(1), Locations(o[0], depth + 1));
        }
        case Op::OpTypeStruct: {
            u64 sum = 0;
            for (const u32 member : o) {
                sum = SaturatingAdd(sum, Locations(member, depth + 1));
            }
            return sum;
        }
        default:
            return 1;
        }
    }

    /// The type as text, equal for equal shapes of two modules.
    std::string Shape(u32 id, int depth) const {
        const Type* type = Find(id);
        if (type == nullptr || depth > MaxDepth || budget == 0) {
            return "?";
        }
        // The budget is shared with Locations and SizeOf, so it bounds the work on the whole
        // module and not on one type.
        --budget;
        const auto& o = type->operands;
        const auto inner = [&](std::size_t i) {
            return i < o.size() ? Shape(o[i], depth + 1) : std::string{"?"};
        };
        // A struct of a four-float vector and an array of three floats reads "s{v4f32,a3[f32]}".
        // Ids stay out of the text because they differ from module to module. Covers takes the
        // vector form apart again, so a change to one needs a change to the other.
        switch (type->op) {
        case Op::OpTypeBool:
            return "b";
        case Op::OpTypeInt:
            // The second operand is the signedness, so a signed and an unsigned integer of one
            // width have different shapes.
            return o.size() >= 2 ? fmt::format("{}{}", o[1] != 0 ? 'i' : 'u', o[0]) : "?";
        case Op::OpTypeFloat:
            return o.empty() ? "?" : fmt::format("f{}", o[0]);
        case Op::OpTypeVector:
            return o.size() >= 2 ? fmt::format("v{}{}", o[1], inner(0)) : "?";
        case Op::OpTypeMatrix:
            return o.size() >= 2 ? fmt::format("m{}{}", o[1], inner(0)) : "?";
        case Op::OpTypeArray: {
            const std::optional<u64> length = o.size() >= 2 ? Constant(o[1]) : std::nullopt;
            return fmt::format("a{}[{}]", length ? std::to_string(*length) : "?", inner(0));
        }
        case Op::OpTypeRuntimeArray:
            return fmt::format("r[{}]", inner(0));
        case Op::OpTypeStruct: {
            std::string text = "s{";
            // The budget test ends the loop early; without it each remaining member would still
            // add a "?" to a text that Read is going to drop.
            for (std::size_t i = 0; i < o.size() && budget != 0; ++i) {
                text += (i != 0 ? "," : "") + inner(i);
            }
            return text + "}";
        }
        default:
            // Images, pointers and other types without a case above are told apart by opcode
            // number alone.
            return fmt::format("op{}", static_cast<u32>(type->op));
        }
    }

    /// The bytes a value of the type takes in an explicitly laid out block (a matrix by the
    /// stride its member declares); nothing for one of no fixed size.
    std::optional<u64> SizeOf(u32 id, std::optional<u32> matrix_stride, int depth) const {
        const Type* type = Find(id);
        if (type == nullptr || depth > MaxDepth || budget == 0) {
            return std::nullopt;
        }
        --budget;
        const auto& o = type->operands;
        switch (type->op) {
        case Op::OpTypeBool:
            return 4;
        case Op::OpTypeInt:
        case Op::OpTypeFloat:
            // Bits are rounded up to whole bytes: 16 bits give (16 + 7) / 8 = 2.
            return o.empty() ? std::nullopt : std::optional<u64>{(u64{o[0]} + 7) / 8};
        case Op::OpTypeVector: {
            const auto element = o.size() >= 2 ? SizeOf(o[0], {}, depth + 1) : std::nullopt;
            return element ? std::optional<u64>{SaturatingMul(*element, o[1])} : std::nullopt;
        }
        case Op::OpTypeMatrix: {
            const auto column = o.size() >= 2 ? SizeOf(o[0], {}, depth + 1) : std::nullopt;
            // ArrayBytes subtracts one from the count, so a matrix of no columns has to be turned
            // away first.
            if (!column || o[1] == 0) {
                return std::nullopt;
            }
            // Three columns of three floats under a stride of 16 take 16 * 2 + 12 = 44 bytes; with
            // no stride declared they lie close together and take 36.
            const u64 stride = matrix_stride ? *matrix_stride : *column;
            return ArrayBytes(stride, o[1], *column);
        }
        case Op::OpTypeArray: {
            const std::optional<u64> length = o.size() >= 2 ? Constant(o[1]) : std::nullopt;
            // The matrix stride is passed on through the array, since an array of matrices has it
            // on the struct member around it.
            const auto element = o.empty() ? std::nullopt : SizeOf(o[0], matrix_stride, depth + 1);
            if (!length || !element || *length == 0) {
                return std::nullopt;
            }
            const Decorations* d = DecorationsOf(id);
            // The array stride is a decoration on the array type itself, so it is looked up by
            // this type's id. Elements lie close together where none is given.
            const u64 stride = d != nullptr && d->array_stride ? *d->array_stride : *element;
            return ArrayBytes(stride, *length, *element);
        }
        case Op::OpTypeStruct: {
            u64 end = 0;
            for (u32 i = 0; i < o.size(); ++i) {
                const auto it = member_decorations.find(Key(id, i));
                const u64 offset =
                    it != member_decorations.end() ? it->second.offset.value_or(0) : 0;
                const auto size = SizeOf(
                    o[i], it != member_decorations.end() ? it->second.matrix_stride : std::nullopt,
                    depth + 1);
                // One member of no fixed size, such as a trailing runtime array, leaves the whole
                // struct without one.
                if (!size) {
                    return std::nullopt;
                }
                // The furthest end counts and not the last member's, because members need not be
                // declared in the order of their offsets. Four floats at offset 0 and one at 16
                // give the larger of 16 and 20. Padding after the last member is not added.
                end = std::max(end, SaturatingAdd(offset, *size));
            }
            return end;
        }
        default:
            return std::nullopt;
        }
    }

    // One OpVariable as declared. Parse fills it by position and Interface unpacks it by position,
    // so the order of the fields matters.
    struct VariableDecl {
        u32 id;
        u32 pointer_type;
        u32 storage;
    };

    std::span<const u32> words;
    const SpirvInterfaceLimits& limits;
    SpirvModel model{};
    // The ids that the entry point lists behind its name.
    std::vector<u32> interface;
    std::unordered_map<u32, Decorations> decorations;
    std::unordered_map<u64, MemberDecorations> member_decorations;
    // Structs with at least one member decorated as built-in.
    std::unordered_set<u32> builtin_structs;
    std::unordered_map<u32, Type> types;
    // The raw bits of each recorded constant by result id, whatever its type; the walks use them
    // as array lengths.
    std::unordered_map<u32, u64> constants;
    std::vector<VariableDecl> variables;
    /// The types looked at, at most: a module of types that share members widely would take
    /// time and text exponential in their depth.
    mutable u32 budget = TypeVisitBudget;
};

// Names a variable in a problem text, for example "patch location 3 component 0 (v4f32)".
std::string Where(const SpirvInterface::Variable& v) {
    return fmt::format("{}location {} component {} ({})", v.patch ? "patch " : "", v.location,
                       v.component, v.type);
}

/// Whether `wide`, written, gives what `narrow` reads: at the same place, of the same type, or
/// a vector of the scalar or narrower vector type (the rest of it is not read).
bool Covers(const SpirvInterface::Variable& wide, const SpirvInterface::Variable& narrow) {
    // Location, component and patch have to be equal. A variable that starts at another component
    // is not matched, even if the two overlap.
    if (wide.location != narrow.location || wide.component != narrow.component ||
        wide.patch != narrow.patch) {
        return false;
    }
    if (wide.type == narrow.type) {
        return true;
    }
    // "v<n><scalar>" against "<scalar>" or "v<m><scalar>", m < n.
    const auto split = [](const std::string& type) -> std::pair<u32, std::string> {
        if (type.size() > 2 && type[0] == 'v' && type[1] >= '2' && type[1] <= '4') {
            return {static_cast<u32>(type[1] - '0'), type.substr(2)};
        }
        return {1, type};
    };
    // "v4f32" splits into 4 and "f32", and "f32" into 1 and "f32", so a four-float vector covers a
    // single float but not the other way round. Equal counts were settled above, so a strict
    // comparison is enough. Arrays, matrices and structs are not split and match only when their
    // texts are equal.
    const auto [wide_count, wide_scalar] = split(wide.type);
    const auto [narrow_count, narrow_scalar] = split(narrow.type);
    return wide_scalar == narrow_scalar && narrow_count < wide_count;
}

/// Whether some variable of `list` covers v.
bool Has(const std::vector<SpirvInterface::Variable>& list, const SpirvInterface::Variable& v) {
    return std::any_of(list.begin(), list.end(),
                       [&](const SpirvInterface::Variable& other) { return Covers(other, v); });
}

std::string PushProblem(const SpirvInterface& module, u64 push_bytes) {
    // A block of exactly the layout's size still fits.
    if (module.push_constant_bytes > push_bytes) {
        return fmt::format("push constants of {} bytes, the layout holds {}",
                           module.push_constant_bytes, push_bytes);
    }
    return {};
}

} // namespace

// Each call has a reader of its own, so one module's walks do not use up another's budget.
// `problem` is written only on failure, so text left in it by an earlier call stays there after a
// success.
std::optional<SpirvInterface> ReflectSpirv(std::span<const u32> words, std::string& problem,
                                           const SpirvInterfaceLimits& limits) {
    return Reader{words, limits}.Read(problem);
}

SpirvInterfaceLimits InterfaceLimitsOf(const VkPhysicalDeviceLimits& limits) {
    // The lists two stages' checks compare stay small whatever a driver reports.
    constexpr u32 MostComponents = 1024;
    // Takes u64 so that the products below arrive whole before they are cut to the maximum.
    const auto bound = [](u64 components) {
        return static_cast<u32>(std::min<u64>(components, MostComponents));
    };
    SpirvInterfaceLimits out;
    // Vertex attributes are counted in locations, as colour attachments are below, so both are
    // multiplied by four: 32 attributes give 128 components. Widening first matters because a
    // reported count near the top of u32 would wrap when multiplied.
    out.vertex_inputs = bound(u64{limits.maxVertexInputAttributes} * 4);
    out.vertex_outputs = bound(limits.maxVertexOutputComponents);
    out.tess_control_inputs = bound(limits.maxTessellationControlPerVertexInputComponents);
    out.tess_control_outputs = bound(limits.maxTessellationControlPerVertexOutputComponents);
    out.tess_control_patch_outputs = bound(limits.maxTessellationControlPerPatchOutputComponents);
    out.tess_eval_inputs = bound(limits.maxTessellationEvaluationInputComponents);
    out.tess_eval_outputs = bound(limits.maxTessellationEvaluationOutputComponents);
    out.geometry_inputs = bound(limits.maxGeometryInputComponents);
    out.geometry_outputs = bound(limits.maxGeometryOutputComponents);
    out.fragment_inputs = bound(limits.maxFragmentInputComponents);
    out.fragment_outputs = bound(u64{limits.maxFragmentOutputAttachments} * 4);
    return out;
}

// Finds what a recursive walk of each type would cost without making it: one visit for the type
// plus the visits of the types it holds. Where each struct holds the one before it twice, the
// visits run 1, 3, 7, 15 and reach 131071 at the sixteenth struct, past the budget of 65536,
// although the module is only a few words long.
std::string SpirvTypeWalkProblem(std::span<const u32> words) {
    constexpr std::size_t HeaderWords = 5;
    if (words.size() < HeaderWords || words[0] != spv::MagicNumber) {
        return "no SPIR-V header";
    }
    // A type is declared before the types that hold it (a pointer declared ahead is counted
    // where it is declared), so one pass in order has each type's walk from its operands'.
    struct Walk {
        u64 visits = 1;
        u32 depth = 0;
    };
    std::unordered_map<u32, Walk> walks;
    for (std::size_t at = HeaderWords; at < words.size();) {
        const auto op = static_cast<Op>(words[at] & spv::OpCodeMask);
        const u32 count = words[at] >> spv::WordCountShift;
        if (count == 0 || count > words.size() - at) {
            return "an instruction runs past the module's end";
        }
        const std::span<const u32> w = words.subspan(at + 1, count - 1);
        at += count;
        if (w.empty()) {
            continue;
        }
        // The operands (after the result id) that name the types it holds.
        std::span<const u32> held;
        switch (op) {
        case Op::OpTypeVoid:
        case Op::OpTypeBool:
        case Op::OpTypeInt:
        case Op::OpTypeFloat:
        case Op::OpTypeSampler:
        case Op::OpTypeOpaque:
        case Op::OpTypeAccelerationStructureKHR:
        case Op::OpTypeRayQueryKHR:
            break;
        case Op::OpTypeVector:
        case Op::OpTypeMatrix:
        case Op::OpTypeImage:
        case Op::OpTypeSampledImage:
        case Op::OpTypeArray:
        case Op::OpTypeRuntimeArray:
            // Only the first operand names a type here: the element, column or sampled type. The
            // rest are counts, a length constant or image settings. w is not empty at this point,
            // so `w.size() - 1` cannot wrap.
            held = w.subspan(1, std::min<std::size_t>(w.size() - 1, 1));
            break;
        case Op::OpTypePointer:
            // Skips the result id and the storage class; the minimum keeps the start inside an
            // instruction that is too short.
            held = w.subspan(std::min<std::size_t>(w.size(), 2));
            break;
        case Op::OpTypeStruct:
        case Op::OpTypeFunction:
            held = w.subspan(1);
            break;
        default:
            // Goes on with the next instruction of the loop, so anything that is not a type gets
            // no entry.
            continue;
        }
        Walk walk;
        for (const u32 id : held) {
            // An id not declared yet adds nothing, so a struct that reaches itself through a
            // pointer does not count without end.
            const auto it = walks.find(id);
            if (it != walks.end()) {
                walk.visits = SaturatingAdd(walk.visits, it->second.visits);
                walk.depth = std::max(walk.depth, it->second.depth + 1);
            }
        }
        // Tested at each type, before a larger one can build on it. The sums saturate, so a very
        // large count cannot wrap to a small one that passes.
        if (walk.visits > TypeVisitBudget) {
            return fmt::format("type %{} takes {} steps to walk member by member, past the {} "
                               "read",
                               w[0], walk.visits, TypeVisitBudget);
        }
        // The reads start below the variable's pointer.
        if (walk.depth > MaxDepth + 1) {
            return fmt::format("type %{} nests {} deep, past the {} read", w[0], walk.depth,
                               MaxDepth + 1);
        }
        walks.insert_or_assign(w[0], walk);
    }
    return {};
}

// Tells whether a module can run with a given layout, for the stage bit given. The layout may
// offer more than the module uses, but not less.
std::string LayoutFitProblem(const SpirvInterface& module,
                             std::span<const VkDescriptorSetLayoutBinding> layout,
                             VkShaderStageFlags stage, u64 push_bytes) {
    const auto find = [&](const SpirvInterface::Resource& r) {
        // The bindings given describe set 0, so a resource of any other set is not found, whatever
        // its binding number.
        return std::find_if(layout.begin(), layout.end(),
                            [&](const auto& b) { return r.set == 0 && b.binding == r.binding; });
    };
    // A binding the layout lacks first: the worst a driver meets.
    for (const SpirvInterface::Resource& r : module.resources) {
        if (find(r) == layout.end()) {
            return fmt::format("set {} binding {} is not in its pipeline's layout", r.set,
                               r.binding);
        }
    }
    for (const SpirvInterface::Resource& r : module.resources) {
        // The loop above has returned for any resource without a binding, so the iterator can be
        // used without testing it for the end.
        const auto it = find(r);
        if (it->descriptorType != r.type || (it->stageFlags & stage) == 0) {
            return fmt::format("binding {} is of another type or stage in its pipeline's layout",
                               r.binding);
        }
        // An unsized array, count 0, is refused whatever the layout holds. Otherwise a shader may
        // use fewer descriptors than the binding has: 3 against 4 passes, 5 does not.
        if (r.count == 0 || r.count > it->descriptorCount) {
            return fmt::format("binding {} holds {} descriptors in its pipeline's layout, not {}",
                               r.binding, it->descriptorCount, r.count);
        }
    }
    return PushProblem(module, push_bytes);
}

// Tells whether `module` can take the place of `reference` while layout and other stages stay as
// they are. It may ask for less than the reference does but not for more, and outside the fragment
// stage it must still write all that the reference wrote. Push constants are measured against the
// layout's bytes, not against the reference's block.
std::string ReplacementFitProblem(const SpirvInterface& module, const SpirvInterface& reference,
                                  u64 push_bytes) {
    if (module.model != reference.model) {
        return "of another stage";
    }
    for (const SpirvInterface::Resource& r : module.resources) {
        const auto it =
            std::find_if(reference.resources.begin(), reference.resources.end(),
                         [&](const auto& o) { return o.set == r.set && o.binding == r.binding; });
        if (it == reference.resources.end()) {
            return fmt::format("set {} binding {} is not in its pipeline's layout", r.set,
                               r.binding);
        }
        // A reference of count 0 is an unsized array and sets no bound, so any count passes.
        // Against a sized one, the replacement must be sized too and no larger.
        if (it->type != r.type || (it->count != 0 && (r.count == 0 || r.count > it->count))) {
            return fmt::format("set {} binding {} is of another type or size in its pipeline's "
                               "layout",
                               r.set, r.binding);
        }
    }
    if (std::string problem = PushProblem(module, push_bytes); !problem.empty()) {
        return problem;
    }
    for (const SpirvInterface::Variable& v : module.inputs) {
        // The reference's inputs show what the stage is given. Where it reads v4f32 at a location,
        // the replacement may read v2f32 there, but not the reverse.
        if (!Has(reference.inputs, v)) {
            return fmt::format("input at {} is not given to the stage", Where(v));
        }
    }
    // A fragment shader's outputs go to colour targets and not to another stage, so the test is
    // turned round: it may leave out an output of the reference but not add one.
    if (module.model == SpirvModel::Fragment) {
        for (const SpirvInterface::Variable& v : module.outputs) {
            if (!Has(reference.outputs, v)) {
                return fmt::format("output at {} is not a colour target of the pipeline", Where(v));
            }
        }
        return {};
    }
    // The next stage itself is not at hand, so it is taken to read every output of the reference.
    // Further outputs of the replacement do no harm and are not looked at.
    for (const SpirvInterface::Variable& v : reference.outputs) {
        if (!Has(module.outputs, v)) {
            return fmt::format("output at {}, which the next stage reads, is not written",
                               Where(v));
        }
    }
    return {};
}

// Reads both modules under the same limits and compares them. The replacement is read first, so
// its own problem is the one reported when neither can be read.
std::string ReplacementFitProblem(std::span<const u32> words, std::span<const u32> reference,
                                  u64 push_bytes, const SpirvInterfaceLimits& limits) {
    std::string problem;
    const std::optional<SpirvInterface> module = ReflectSpirv(words, problem, limits);
    if (!module) {
        return problem;
    }
    const std::optional<SpirvInterface> replaced = ReflectSpirv(reference, problem, limits);
    if (!replaced) {
        // Worded apart, so that the reader of the message does not blame the replacement for a
        // fault in the other module.
        return "the interface of the module it replaces cannot be read: " + problem;
    }
    return ReplacementFitProblem(*module, *replaced, push_bytes);
}

// Checks one direction only: what the consumer reads must be written, while outputs that nobody
// reads are fine. Per-vertex arrays are already taken off both sides and built-ins are in neither
// list, so a vertex stage's outputs can be compared directly with a geometry stage's inputs.
std::string StageLinkProblem(const SpirvInterface& producer, const SpirvInterface& consumer) {
    for (const SpirvInterface::Variable& v : consumer.inputs) {
        if (!Has(producer.outputs, v)) {
            return fmt::format("input at {} is not written by the stage before it", Where(v));
        }
    }
    return {};
}

} // namespace Render::Vk
