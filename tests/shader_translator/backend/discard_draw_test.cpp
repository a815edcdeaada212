/*
 * Draws a target-covering triangle through the fragment shader that BuildDiscardFragmentShader
 * makes for a set of output groups, and compares the number of samples that pass on the CPU device
 * with a count worked out by hand. Each case pairs the groups, which say where the clip distances
 * sit, with two attributes that are affine in the position. Triangle turns those attributes into
 * the storage buffer that the vertex shader reads. Components that must not be tested hold -1, so
 * a shader that looks at a wrong one loses every fragment.
 */
#include <array>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "shader_translator/backend/spirv/emit_spirv_discard_frag.h"
#include "support/lavapipe.h"
#include "support/spirv_check.h"
#include "storage_vertex_shader.h"

namespace {

using namespace Shader::Backend::SPIRV;
using Shader::VsOutput;
using Shader::VsOutputMap;

// At 16 pixels the centres lie at odd multiples of 1/16 in clip space. The planes at -0.25 (-4/16)
// and 0.5 (8/16) therefore fall between centres, and the survivor counts are exact.
constexpr u32 Size = 16;

/// One attribute component as c + dx * x + dy * y of the clip-space position.
struct Affine {
    float c = 0.0f;
    float dx = 0.0f;
    float dy = 0.0f;
};
using Attribute = std::array<Affine, 4>;

constexpr Affine Negative{-1.0f, 0.0f, 0.0f};
constexpr Attribute AllNegative{Negative, Negative, Negative, Negative};
/// Below zero left of x = -0.25: at 16 pixels, columns 0 to 5 are demoted, 10 survive.
constexpr Affine RightOfQuarter{0.25f, 1.0f, 0.0f};
/// Below zero under y = 0.5: rows 12 to 15 are demoted, 12 survive.
constexpr Affine AboveHalf{0.5f, 0.0f, -1.0f};

/// One triangle covering the target, its attributes affine in the position so they
/// interpolate to the same affine function at every pixel.
std::vector<u8> Triangle(const Attribute& location0, const Attribute& location1) {
    // Twelve floats per vertex: the position, then the four components of each location. Three
    // vertices make 144 bytes.
    std::vector<float> words;
    for (const auto [x, y] : {std::array{-1.0f, -1.0f}, {3.0f, -1.0f}, {-1.0f, 3.0f}}) {
        // A w of 1 at each corner keeps perspective out of the interpolation, which the affine
        // attributes rely on.
        words.insert(words.end(), {x, y, 0.5f, 1.0f});
        for (const Attribute* attribute : {&location0, &location1}) {
            for (const Affine& a : *attribute) {
                words.push_back(a.c + a.dx * x + a.dy * y);
            }
        }
    }
    std::vector<u8> bytes(words.size() * sizeof(float));
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

struct SurvivorCase {
    const char* name;
    std::array<VsOutputMap, 3> groups;
    Attribute location0;
    Attribute location1;
    // Samples expected to pass, as surviving columns times rows: 10 * 12 = 120 when both planes
    // cut.
    u64 survivors;
};

TEST(DiscardDrawTest, CountsTheFragmentsWhoseClipDistancesAreNotBelowZero) {
    ::Test::Lavapipe* gpu = ::Test::Lavapipe::Get();
    ASSERT_NE(gpu, nullptr) << ::Test::Lavapipe::Unavailable();
    const VsOutput none = VsOutput::None;
    // Clip distances are consecutive enumerators from 15, so clip(5) is the value 20.
    const auto clip = [](u32 n) { return static_cast<VsOutput>(15 + n); };
    const Affine zero{};
    const std::vector<SurvivorCase> cases{
        {"no clip distances: negative attributes demote nothing",
         {},
         AllNegative,
         AllNegative,
         Size * Size},
        {"two planes of group 0; point size and cull distance beside them are not tested",
         {{{clip(0), clip(1), VsOutput::PointSize, VsOutput::CullDist0}}},
         {RightOfQuarter, AboveHalf, Negative, Negative},
         AllNegative,
         10 * 12},
        {"a distance of exactly zero survives",
         {{{clip(0), none, none, none}}},
         {zero, Negative, Negative, Negative},
         AllNegative,
         Size * Size},
        {"the only clip group is group 1: read at Location 0, its third component",
         {{{VsOutput::PointSize, none, none, none}, {none, none, clip(2), none}}},
         {Negative, Negative, RightOfQuarter, Negative},
         AllNegative,
         10 * Size},
        {"groups 0 and 2: read at Locations 0 and 1",
         {{{clip(0), none, none, none}, {}, {none, clip(5), none, none}}},
         {RightOfQuarter, Negative, Negative, Negative},
         {Negative, AboveHalf, Negative, Negative},
         10 * 12},
    };
    const auto vs = ::Test::StorageVertexShader(2);
    for (const SurvivorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fs = BuildDiscardFragmentShader(c.groups);
        ASSERT_EQ(::Test::ValidateSpirv(fs), "");
        const auto vertices = Triangle(c.location0, c.location1);
        ::Test::Lavapipe::Draw draw;
        draw.vertex = vs;
        draw.fragment = fs;
        draw.width = Size;
        draw.height = Size;
        draw.storage = vertices;
        draw.count_samples = true;
        const auto result = gpu->RunDraw(draw);
        ASSERT_TRUE(result.ok) << result.messages;
        EXPECT_EQ(result.samples_passed, c.survivors);
    }
}

} // namespace
