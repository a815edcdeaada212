// One scan of the module finds the types, the G-buffer outputs and the sample sites; the
// rewrite then copies the words, adding constants (and the blend's function type) before the
// first function, replacing each site in place and appending the blend function.

#include "render/vulkan/epic_texture_shader.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <string_view>
#include <unordered_set>
#include "common/env_switch.h"
#include "common/logging/log.h"
#include "render/vulkan/upscaler_logic.h"

namespace Render::Vk {

namespace {

// Rewrites the words of a SPIR-V fragment shader so that some of its texture samples come out
// sharper. EpicTextureShader checks the switch and the quality and passes the words with a bias to
// RewriteEpicTextures, which lets ScanModule collect types, ids and sites in one pass and gives up
// unless it has what it needs. The new module is built front to back in a separate vector, so the
// offsets kept in the sites stay valid for the input. Calls share nothing but a log counter and
// the switch, which is read once.
constexpr u32 Magic = 0x07230203;
enum Op : u32 {
    OpExtInstImport = 11,
    OpExtInst = 12,
    OpEntryPoint = 15,
    OpCapability = 17,
    OpTypeFloat = 22,
    OpTypeVector = 23,
    OpTypeImage = 25,
    OpTypeSampledImage = 27,
    OpTypeFunction = 33,
    OpConstant = 43,
    OpConstantComposite = 44,
    OpFunction = 54,
    OpFunctionParameter = 55,
    OpFunctionEnd = 56,
    OpFunctionCall = 57,
    OpVariable = 59,
    OpLoad = 61,
    OpDecorate = 71,
    OpVectorShuffle = 79,
    OpCompositeExtract = 81,
    OpSampledImage = 86,
    OpImageSampleImplicitLod = 87,
    OpImageSampleExplicitLod = 88,
    OpImageQueryLod = 105,
    OpFNegate = 127,
    OpFAdd = 129,
    OpFSub = 131,
    OpFMul = 133,
    OpVectorTimesScalar = 142,
    OpLabel = 248,
    OpReturnValue = 254,
};
constexpr u32 GlslFMin = 37;
constexpr u32 GlslFMax = 40;
constexpr u32 GlslFClamp = 43;

// A SPIR-V instruction opens with its length in words, this one included, in the high half and its
// opcode in the low half: Word(5, OpFAdd) is 0x00050081, and four operands follow.
constexpr u32 Word(u32 count, u32 op) {
    return count << 16 | op;
}

struct Site {
    std::size_t at;    ///< the sample instruction's first word
    u32 words;         ///< its length
    u32 sampled_image;
    u32 coordinate;
    u32 result;
};

// An id is never 0 in SPIR-V, so 0 in an id field means not found. first_function can use 0 the
// same way, because the header fills the first five words.
struct Scan {
    u32 glsl = 0;
    bool fragment = false;
    bool image_query = false;
    u32 float_type = 0;
    u32 vec2 = 0;
    u32 vec4 = 0;
    u32 function_type = 0; ///< vec4 (vec4, vec4, float), when declared
    std::unordered_set<u32> image_types;
    std::unordered_set<u32> sampled_image_types;
    std::unordered_set<u32> located;
    std::unordered_set<u32> inputs;
    std::unordered_set<u32> sampled_images;
    std::unordered_set<u32> computed_vec2;
    u32 located_outputs = 0;
    std::size_t first_function = 0;
    std::vector<Site> sites;
};

// The literal is packed four bytes to a word and ended by a zero byte, so the text is cut at the
// first zero; without one the search stops at the end of the operands.
bool IsGlslName(std::span<const u32> operands) {
    constexpr std::string_view name = "GLSL.std.450";
    const std::size_t bytes = operands.size() * 4;
    const auto* text = reinterpret_cast<const char*>(operands.data());
    const std::string_view found{
        text, static_cast<std::size_t>(std::find(text, text + bytes, '\0') - text)};
    return found == name;
}

// One forward pass is enough because SPIR-V fixes the order of a module: decorations come before
// types and variables, and a type comes before its use.
std::optional<Scan> ScanModule(std::span<const u32> words) {
    Scan s;
    for (std::size_t pos = 5; pos < words.size();) {
        const u32 count = words[pos] >> 16;
        const u32 op = words[pos] & 0xFFFF;
        // A length of 0 would keep the loop in place forever, and one past the end would read
        // outside the words.
        if (count == 0 || pos + count > words.size()) {
            return std::nullopt;
        }
        const std::span<const u32> in = words.subspan(pos, count);
        const bool in_function = s.first_function != 0;
        switch (op) {
        case OpExtInstImport:
            if (count >= 3 && IsGlslName(in.subspan(2))) {
                s.glsl = in[1];
            }
            break;
        case OpEntryPoint:
            s.fragment |= count >= 2 && in[1] == 4;
            break;
        case OpCapability:
            // Capability 50 is ImageQuery, which OpImageQueryLod needs. The rewrite adds no
            // capability, so the module must declare it already.
            s.image_query |= count >= 2 && in[1] == 50;
            break;
        case OpTypeFloat:
            if (count >= 3 && in[2] == 32 && s.float_type == 0) {
                s.float_type = in[1];
            }
            break;
        case OpTypeVector:
            if (count >= 4 && s.float_type != 0 && in[2] == s.float_type) {
                if (in[3] == 4) {
                    s.vec4 = in[1];
                } else if (in[3] == 2) {
                    s.vec2 = in[1];
                }
            }
            break;
        case OpTypeImage:
            // Accepts a float 2D image that is not a depth image, not arrayed, not multisampled
            // and used with a sampler, which fits the vec2 coordinate and vec4 result of the
            // rewrite.
            if (count >= 9 && in[2] == s.float_type && s.float_type != 0 && in[3] == 1 &&
                in[4] == 0 && in[5] == 0 && in[6] == 0 && in[7] == 1) {
                s.image_types.insert(in[1]);
            }
            break;
        case OpTypeSampledImage:
            if (count >= 3 && s.image_types.contains(in[2])) {
                s.sampled_image_types.insert(in[1]);
            }
            break;
        case OpTypeFunction:
            // SPIR-V forbids declaring the same function type twice, so a matching one is
            // remembered for reuse.
            if (count == 6 && s.vec4 != 0 && in[2] == s.vec4 && in[3] == s.vec4 &&
                in[4] == s.vec4 && in[5] == s.float_type) {
                s.function_type = in[1];
            }
            break;
        case OpDecorate:
            if (count >= 3 && in[2] == 30) {
                s.located.insert(in[1]);
            }
            break;
        case OpVariable:
            // Storage class 3 is Output and 1, below, is Input. An output without a Location, such
            // as a built-in depth, is not counted.
            if (count >= 4 && in[3] == 3 && s.located.contains(in[2])) {
                ++s.located_outputs;
            }
            if (count >= 4 && in[3] == 1) {
                s.inputs.insert(in[2]);
            }
            break;
        case OpFunction:
            if (s.first_function == 0) {
                s.first_function = pos;
            }
            break;
        case OpSampledImage:
            if (count >= 5 && s.sampled_image_types.contains(in[1])) {
                s.sampled_images.insert(in[2]);
            }
            break;
        case OpImageSampleImplicitLod:
            // Six words pass only with an empty operand mask: a sample with a bias or offset of
            // its own would lose it in the rewrite.
            if ((count == 5 || (count == 6 && in[5] == 0)) && s.vec4 != 0 && in[1] == s.vec4 &&
                s.sampled_images.contains(in[3])) {
                s.sites.push_back({pos, count, in[3], in[4], in[2]});
            }
            break;
        default:
            // A vec2 the shader computes; a coordinate loaded straight from an input is not.
            if (in_function && count >= 3 && s.vec2 != 0 && in[1] == s.vec2 &&
                !(op == OpLoad && count >= 4 && s.inputs.contains(in[3]))) {
                // Constants stand before the first function, so a constant coordinate is not
                // recorded and its sample stays as it was.
                s.computed_vec2.insert(in[2]);
            }
            break;
        }
        pos += count;
    }
    std::erase_if(s.sites, [&](const Site& site) {
        return !s.computed_vec2.contains(site.coordinate);
    });
    return s;
}

std::atomic<u64> rewritten_shaders{0};

} // namespace

// Each value is the base-two logarithm of a scale: 0.5 gives -1.0, two thirds gives -0.585 and
// 0.58 gives -0.786.
float EpicDetailBias(u8 dlss_mode) {
    switch (dlss_mode) {
    case 2:
        return -0.585f;
    case 3:
        return -0.786f;
    case 4:
        return -1.0f;
    default:
        return 0.0f;
    }
}

std::optional<std::vector<u32>> RewriteEpicTextures(std::span<const u32> words, float bias) {
    if (words.size() < 5 || words[0] != Magic) {
        return std::nullopt;
    }
    const auto scanned = ScanModule(words);
    if (!scanned) {
        return std::nullopt;
    }
    const Scan& s = *scanned;
    // Besides choosing the shaders, these tests make sure that the ids written below are real
    // ones.
    if (s.located_outputs <= 4 || !s.fragment || s.sites.empty() || !s.image_query ||
        s.first_function == 0 || s.float_type == 0 || s.vec2 == 0 || s.vec4 == 0 ||
        s.glsl == 0) {
        return std::nullopt;
    }
    u32 bound = words[3];
    // The header's bound lies above every id in use, so counting up from it cannot collide: with a
    // bound of 100 the first new id is 100.
    const auto id = [&bound] { return bound++; };
    const u32 f = s.float_type;
    const u32 v4 = s.vec4;
    const auto bits = [](float value) { return std::bit_cast<u32>(value); };

    std::vector<u32> out;
    out.reserve(words.size() + 64 + s.sites.size() * 40);
    out.insert(out.end(), words.begin(), words.begin() + s.first_function);

    // Declarations before the first function.
    const u32 c0 = id(), c1 = id(), chalf = id(), v0 = id(), v1 = id(), cb = id(), c25 = id(),
              c045 = id();
    // The scalars must precede the vectors built from them. Equal constants may be declared more
    // than once, so the module's own are not searched for.
    out.insert(out.end(), {Word(4, OpConstant), f, c0, bits(0.0f)});
    out.insert(out.end(), {Word(4, OpConstant), f, c1, bits(1.0f)});
    out.insert(out.end(), {Word(4, OpConstant), f, chalf, bits(0.5f)});
    out.insert(out.end(), {Word(7, OpConstantComposite), v4, v0, c0, c0, c0, c0});
    out.insert(out.end(), {Word(7, OpConstantComposite), v4, v1, c1, c1, c1, c1});
    out.insert(out.end(), {Word(4, OpConstant), f, cb, bits(bias)});
    out.insert(out.end(), {Word(4, OpConstant), f, c25, bits(2.5f)});
    out.insert(out.end(), {Word(4, OpConstant), f, c045, bits(0.45f)});
    u32 function_type = s.function_type;
    if (function_type == 0) {
        function_type = id();
        out.insert(out.end(), {Word(6, OpTypeFunction), function_type, v4, v4, v4, f});
    }
    // The id is taken before the body is written because the calls come first; SPIR-V lets a call
    // name a function defined later.
    const u32 blend = id();

    // The rest, each site replaced where it stood.
    std::size_t from = s.first_function;
    for (const Site& site : s.sites) {
        // The sites are in rising order, as the scan met them, so each copy starts where the last
        // site ended.
        out.insert(out.end(), words.begin() + from, words.begin() + site.at);
        const u32 si = site.sampled_image;
        const u32 uv = site.coordinate;
        const u32 sharp = id();
        // Operand mask 1 announces a bias, given in the next word. With no bias this is the
        // module's own sample under a new id.
        if (bias != 0.0f) {
            out.insert(out.end(), {Word(7, OpImageSampleImplicitLod), v4, sharp, si, uv, 1u, cb});
        } else {
            out.insert(out.end(), {Word(5, OpImageSampleImplicitLod), v4, sharp, si, uv});
        }
        const u32 lod = id(), t = id(), tb = id(), positive = id(), level = id(), coarse = id();
        // The query and both samples stay where the old sample stood, because an OpSampledImage
        // result must be used in the block that made it.
        out.insert(out.end(), {Word(5, OpImageQueryLod), s.vec2, lod, si, uv});
        out.insert(out.end(), {Word(5, OpCompositeExtract), f, t, lod, 1u});
        out.insert(out.end(), {Word(5, OpFAdd), f, tb, t, cb});
        // The biased level is held at 0 before 2.5 is added. With a bias of -1, t = 3 gives 4.5,
        // while t = 1 and t = -2 both give 2.5. Without the floor, t = -2 would give -0.5, and the
        // coarse sample would be no coarser than the sharp one.
        out.insert(out.end(), {Word(7, OpExtInst), f, positive, s.glsl, GlslFMax, tb, c0});
        out.insert(out.end(), {Word(5, OpFAdd), f, level, positive, c25});
        out.insert(out.end(),
                   {Word(7, OpImageSampleExplicitLod), v4, coarse, si, uv, 2u, level});
        // The call takes over the id the old sample defined, so later instructions read the blend
        // without being changed. It gets t without the bias.
        out.insert(out.end(), {Word(7, OpFunctionCall), v4, site.result, blend, sharp, coarse, t});
        from = site.at + site.words;
    }
    out.insert(out.end(), words.begin() + from, words.end());

    // vec4 blend(vec4 a, vec4 c, float t): a sharpened against c by k, kept within the
    // component range widened to a's own value, with a's alpha.
    const u32 a = id(), c = id(), t = id(), label = id(), nt = id(), x1 = id(), x2 = id(),
              x3 = id(), k = id(), d = id(), dk = id(), m = id(), lo = id(), hi = id(), r = id(),
              result = id();
    out.insert(out.end(), {Word(5, OpFunction), v4, blend, 0u, function_type});
    out.insert(out.end(), {Word(3, OpFunctionParameter), v4, a});
    out.insert(out.end(), {Word(3, OpFunctionParameter), v4, c});
    out.insert(out.end(), {Word(3, OpFunctionParameter), f, t});
    out.insert(out.end(), {Word(2, OpLabel), label});
    // The weight is k = clamp((1 - t) / 2, 0, 1) * 0.45: nothing from t = 1 up, 0.225 at t = 0 and
    // the full 0.45 from t = -1 down.
    out.insert(out.end(), {Word(4, OpFNegate), f, nt, t});
    out.insert(out.end(), {Word(5, OpFAdd), f, x1, c1, nt});
    out.insert(out.end(), {Word(5, OpFMul), f, x2, x1, chalf});
    out.insert(out.end(), {Word(8, OpExtInst), f, x3, s.glsl, GlslFClamp, x2, c0, c1});
    out.insert(out.end(), {Word(5, OpFMul), f, k, x3, c045});
    out.insert(out.end(), {Word(5, OpFSub), v4, d, a, c});
    out.insert(out.end(), {Word(5, OpVectorTimesScalar), v4, dk, d, k});
    out.insert(out.end(), {Word(5, OpFAdd), v4, m, a, dk});
    // The bounds are min(a, 0) and max(a, 1). With a = 0.9, c = 0.5 and k = 0.45, m is 1.08 and is
    // cut to 1; with a = 1.5 the upper bound is 1.5, so a bright value is not darkened to 1.
    out.insert(out.end(), {Word(7, OpExtInst), v4, lo, s.glsl, GlslFMin, a, v0});
    out.insert(out.end(), {Word(7, OpExtInst), v4, hi, s.glsl, GlslFMax, a, v1});
    out.insert(out.end(), {Word(8, OpExtInst), v4, r, s.glsl, GlslFClamp, m, lo, hi});
    // Indices 0 to 3 name r and 4 to 7 name a, so 7 takes a's alpha.
    out.insert(out.end(), {Word(9, OpVectorShuffle), v4, result, r, a, 0u, 1u, 2u, 7u});
    out.insert(out.end(), {Word(2, OpReturnValue), result});
    out.push_back(Word(1, OpFunctionEnd));
    // Written last, when no more ids are drawn; until here the copied header holds the old bound.
    out[3] = bound;

    const u64 n = rewritten_shaders.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1 || n % 100 == 0) {
        LOG_INFO(Render_Vulkan, "Epic textures: {} surface shaders ({} samples in this one, bias {})",
                 n, s.sites.size(), bias);
    }
    return out;
}

std::optional<std::vector<u32>> EpicTextureShader(std::span<const u32> words,
                                                  u8 texture_quality) {
    // The variable is read at the first call only, so changing it later has no effect.
    static const bool on = !Common::GetEnvSwitch("VANTOR_EPIC_DETAIL").value_or("").starts_with('0');
    if (!on || texture_quality != 3) {
        return std::nullopt;
    }
    return RewriteEpicTextures(words, EpicDetailBias(Dlss::ReadMode()));
}

} // namespace Render::Vk
