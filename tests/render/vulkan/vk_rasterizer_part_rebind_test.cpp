// Runs of draws whose stages' descriptors change from draw to draw, recorded in parts by the
// draw workers: a part binds again, in the stage's positions, only the buffers whose descriptor
// words changed and the image and sampler set when its words did (everything of a changed stage
// with VANTOR_RESOURCE_REBIND off); and runs that go on across a change of pipeline into the same
// attachments (VANTOR_STRETCH_ANY_PIPELINE). The picture is the CPU model's either way.

#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "render/vulkan/vk_draw_worker.h"
#include "render/vulkan/vk_rasterizer_draw_fixture.h"
#include "render/vulkan/vk_resource_signature.h"
#include "support/log_capture.h"

namespace Render::Vk {
namespace {

namespace Regs = AmdGpu::Regs;

// What differs between a stage's stored signature and the one now: the buffers by their slices,
// the images and samplers by the words after the last slice; a length or slice boundary that
// moved makes the stored positions useless.
TEST(ResourceSignatureTest, ChangesAreFoundByTheSliceTheyFallIn) {
    const ResourceSignature stored{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {4, 6}};
    struct Case {
        const char* name;
        ResourceSignature now;
        SignatureChange want;
    };
    for (const Case& c : {
             Case{"equal", stored, {}},
             Case{"the first buffer", {{1, 2, 3, 0, 5, 6, 7, 8, 9, 10}, {4, 6}}, {false, 1, false}},
             Case{"the second buffer", {{1, 2, 3, 4, 5, 0, 7, 8, 9, 10}, {4, 6}}, {false, 2, false}},
             Case{"the texture words", {{1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, {4, 6}}, {false, 0, true}},
             Case{"everything", {{0, 2, 3, 4, 0, 6, 0, 8, 9, 10}, {4, 6}}, {false, 3, true}},
             Case{"one word more", {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {4, 6}}, {true, 0, false}},
             Case{"a slice moved", {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {4, 7}}, {true, 0, false}},
             Case{"a buffer more", {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {4, 6, 6}}, {true, 0, false}},
         }) {
        const SignatureChange change = CompareSignatures(stored, c.now);
        EXPECT_EQ(change.size_differs, c.want.size_differs) << c.name;
        EXPECT_EQ(change.buffers, c.want.buffers) << c.name;
        EXPECT_EQ(change.textures, c.want.textures) << c.name;
    }
    // A stage without buffers: all of it is texture words.
    const ResourceSignature images{{1, 2, 3}, {}};
    EXPECT_TRUE(CompareSignatures(images, {{1, 2, 4}, {}}).textures);
    EXPECT_FALSE(CompareSignatures(images, images).textures);
}

#ifdef PIPELINE_PROGRAMS_DIR

constexpr u32 Textures = 4;
constexpr u32 Shapes = 8;
constexpr u32 Moves = 4;
constexpr VAddr TextureBase = Base + 0x300000;
constexpr u64 TextureBytes = u64{Size} * Size * 4;
constexpr VAddr ShapeBase = Base + 0x20000;
constexpr VAddr MoveBase = Base + 0x28000;

/// Each move's record 4 bytes past an aligned start: bound from the aligned start below it,
/// the shader adds the 4 bytes its buffer's offset in the push block says.
VAddr MoveAddress(u32 m) {
    return MoveBase + 4 + 64 * m;
}

VAddr TextureAddress(u32 t) {
    return TextureBase + t * 0x40000;
}

/// A V# of one 16-byte record of four floats.
std::array<u32, 4> RecordDescriptor(VAddr address, u32 records) {
    return {static_cast<u32>(address), static_cast<u32>(address >> 32) | 16u << 16, records,
            4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15};
}

/// Whole-pixel moves of the triangles.
constexpr std::array<std::array<s64, 2>, Moves> MovePixels{{{0, 0}, {3, 1}, {-2, 2}, {5, -3}}};

/// Four textures, eight triangles and four moves: each draw samples one texture one texel a
/// pixel over one triangle moved by one move. The vertex stage reads the triangle from one
/// buffer and the move from another, the pixel stage (the first stage bound) one image and one
/// sampler: the move's buffer is the draw's second buffer but its fourth binding, and its
/// offset in the push block is the second buffer's.
class PartRebindTest : public RasterizerDrawTest {
public:
    void SetUp() override {
        RasterizerDrawTest::SetUp();
        vs = PlaceProgram(memory, "vs_fetch_moved", 0xD2A40301);
        for (u32 k = 0; k < Shapes; ++k) {
            const s64 x = (k % 4) * 12 + 4;
            const s64 y = (k / 4) * 20 + 4;
            shapes[k] = {{{x * 256, y * 256}, {(x + 22) * 256, (y + 4) * 256},
                          {(x + 6) * 256, (y + 30) * 256}}};
            for (u32 m = 0; m < Moves; ++m) {
                std::array<Vertex, 3> moved = shapes[k];
                for (Vertex& v : moved) {
                    v.x += MovePixels[m][0] * 256;
                    v.y += MovePixels[m][1] * 256;
                }
                coverage[k][m] = ReferenceCoverage(moved);
            }
        }
        std::mt19937 random{29};
        for (std::vector<u32>& texture : texels) {
            texture.resize(Size * Size);
            for (u32& texel : texture) {
                texel = static_cast<u32>(random()) | 0xFF000000u;
            }
        }
    }

    /// Starts the rasterizer and places the textures, triangles and moves.
    void StartScene(u32 threads) {
        Start(threads);
        for (u32 t = 0; t < Textures; ++t) {
            std::memcpy(guest.bytes.data() + (TextureAddress(t) - Base), texels[t].data(),
                        TextureBytes);
        }
        for (u32 k = 0; k < Shapes; ++k) {
            PlaceShape(ShapeBase + 64 * k, shapes[k]);
        }
        for (u32 m = 0; m < Moves; ++m) {
            const std::array<f32, 4> move{static_cast<f32>(MovePixels[m][0]) / (Size / 2.0f),
                                          static_cast<f32>(MovePixels[m][1]) / (Size / 2.0f), 0,
                                          0};
            std::memcpy(guest.bytes.data() + (MoveAddress(m) - Base), move.data(), 16);
        }
        want.assign(Size * Size, Background);
    }

    /// The draw state of the scene with pixel stage `ps`.
    void SetUpScene(::Test::Pm4Builder& dcb, VAddr ps) {
        SetUpDraw(dcb, vs, ps);
        dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_VS - Regs::ShBase,
                     {static_cast<u32>(vs >> 8), static_cast<u32>(vs >> 40), 1, 12u << 1});
        SetPixelStage(dcb, ps);
        dcb.SetContextReg(Regs::SPI_PS_IN_CONTROL - Regs::ContextBase, {1});
        dcb.SetContextReg(Regs::SPI_PS_INPUT_CNTL_0 - Regs::ContextBase, {0});
    }
    static void SetPixelStage(::Test::Pm4Builder& dcb, VAddr ps) {
        dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                     {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 3 | 2u << 6,
                      12u << 1});
    }
    /// The texture's T# with a wrapping sampler, or with sampler `clamp` of the clamping
    /// samplers that sample texel centres alike (a largest level of detail of 1 + n/256 each).
    void SetTexture(::Test::Pm4Builder& dcb, u32 t, std::optional<u32> clamp = std::nullopt) {
        const std::array<u32, 8> image = LinearTexture(TextureAddress(t));
        const std::array<u32, 4> sampler =
            clamp ? std::array<u32, 4>{2 | 2 << 3 | 2 << 6, (0x100 + *clamp) << 12, 0, 0}
                  : std::array<u32, 4>{};
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase,
                     {image[0], image[1], image[2], image[3], image[4], image[5], image[6],
                      image[7], sampler[0], sampler[1], sampler[2], sampler[3]});
        texture = t;
    }
    void SetShape(::Test::Pm4Builder& dcb, u32 k) {
        const std::array<u32, 4> v = RecordDescriptor(ShapeBase + 64 * k, 3);
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 4 - Regs::ShBase, {v[0], v[1], v[2], v[3]});
        shape = k;
    }
    void SetMove(::Test::Pm4Builder& dcb, u32 m) {
        const std::array<u32, 4> v = RecordDescriptor(MoveAddress(m), 1);
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 8 - Regs::ShBase, {v[0], v[1], v[2], v[3]});
        move = m;
    }
    /// The pixel stage's user data for a stage that writes one colour.
    void SetColour(::Test::Pm4Builder& dcb, u32 c) {
        const std::array<u32, 4> words = UserColour(c);
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase,
                     {words[0], words[1], words[2], words[3]});
        colour = c;
    }
    /// A draw with the current texture (or colour), triangle and move, into the model too.
    void Draw(::Test::Pm4Builder& dcb, bool coloured = false) {
        dcb.DrawIndexAuto(3);
        for (u32 p = 0; p < Size * Size; ++p) {
            const u32 pixel = coloured ? ColourPixel(colour) : texels[texture][p];
            want[p] = coverage[shape][move][p] ? pixel : want[p];
        }
    }
    /// A stream too short for a run that samples each texture once (the parts find them in
    /// the memos the draw-recording thread fills), then drawn.
    void WarmUp(VAddr ps) {
        ::Test::Pm4Builder dcb;
        SetUpScene(dcb, ps);
        SetShape(dcb, 0);
        SetMove(dcb, 0);
        for (u32 t = 0; t < Textures; ++t) {
            SetTexture(dcb, t);
            Draw(dcb);
        }
        Submit(dcb);
        Sync();
    }

    struct StageTurns {
        u32 changes = 0; ///< changes of pixel stage after the first draw
        u32 fourths = 0; ///< draws of the fourth-target stage
    };
    /// After a warm-up with `sampling`, a stream of `draws` draws in which `sampling` and
    /// `colouring` take turns every third draw, each draw another shape and texture or colour.
    /// With `fourth` set, every 50th draw is one of the fourth-target stage and the next goes
    /// back; with `move_at_changes`, each change of stage also moves the shapes.
    StageTurns WriteStageTurns(::Test::Pm4Builder& dcb, u32 draws, u32 seed, VAddr sampling,
                               VAddr colouring, VAddr fourth, bool with_fourth,
                               bool move_at_changes) {
        WarmUp(sampling);
        SetUpScene(dcb, sampling);
        SetShape(dcb, 0);
        SetMove(dcb, 0);
        std::mt19937 choose{seed};
        StageTurns turns;
        for (u32 i = 0; i < draws; ++i) {
            const bool other = with_fourth && i % 50 == 25;
            const bool coloured = other || (i / 3) % 2 == 1;
            if (other) {
                SetPixelStage(dcb, fourth);
                ++turns.fourths;
            } else if (i % 3 == 0 || (with_fourth && i % 50 == 26)) {
                SetPixelStage(dcb, coloured ? colouring : sampling);
                if (move_at_changes) {
                    SetMove(dcb, choose() % Moves);
                }
                turns.changes += i > 0 ? 1 : 0;
            }
            SetShape(dcb, choose() % Shapes);
            if (coloured) {
                SetColour(dcb, choose() % 8);
            } else {
                SetTexture(dcb, choose() % Textures);
            }
            Draw(dcb, coloured);
        }
        return turns;
    }

    static std::string Stops(const Rasterizer::DrawWorkerStats& runs) {
        std::string stops;
        for (u32 r = 0; r < NumPartStopReasons; ++r) {
            if (runs.stops[r] + runs.handed_back[r] != 0) {
                stops += fmt::format("{} {}+{}; ", PartStopReasonNames[r], runs.stops[r],
                                     runs.handed_back[r]);
            }
        }
        return stops;
    }

    VAddr vs = 0;
    std::array<std::array<Vertex, 3>, Shapes> shapes;
    std::array<std::array<std::vector<bool>, Moves>, Shapes> coverage;
    std::array<std::vector<u32>, Textures> texels;
    std::vector<u32> want;
    u32 texture = 0;
    u32 colour = 0;
    u32 shape = 0;
    u32 move = 0;
};

// Each draw of the long stream changes one thing: the triangle's V# or the move's (the vertex
// stage's first or second buffer) or the texture's T# (the pixel stage's images). Recorded in
// parts, each such draw binds one stage again: with the switch on one buffer or the image set,
// with it off all of the vertex stage's buffers or the pixel stage's images and sampler.
TEST_F(PartRebindTest, APartBindsAgainOnlyTheResourcesWhoseDescriptorsChanged) {
    constexpr u32 Draws = 600;
    const VAddr ps = PlaceProgram(memory, "ps_sample", 0xD2A40302);
    struct Case {
        const char* name;
        const char* workers;
        const char* rebind;
    };
    for (const Case& c : {Case{"four workers", "4", "1"}, Case{"no workers", "0", "1"},
                          Case{"one worker", "1", "1"}, Case{"seven workers", "7", "1"},
                          Case{"four workers, the switch off", "4", "0"},
                          Case{"no workers, the switch off", "0", "0"}}) {
        SCOPED_TRACE(c.name);
        g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", c.workers},
                            {"VANTOR_RESOURCE_REBIND", c.rebind},
                            {"VANTOR_MIN_RUN", "16"}};
        ::Test::LogCapture log;
        StartScene(16);
        WarmUp(ps);
        ::Test::Pm4Builder dcb;
        SetUpScene(dcb, ps);
        SetTexture(dcb, 0);
        SetShape(dcb, 0);
        SetMove(dcb, 0);
        std::mt19937 choose{11};
        u32 changes = 0; ///< draws after the first that changed a buffer's or the image's words
        for (u32 i = 0; i < Draws; ++i) {
            if (i > 0) {
                switch (choose() % 3) {
                case 0:
                    SetShape(dcb, (shape + 1 + choose() % (Shapes - 1)) % Shapes);
                    break;
                case 1:
                    SetMove(dcb, (move + 1 + choose() % (Moves - 1)) % Moves);
                    break;
                default:
                    SetTexture(dcb, (texture + 1 + choose() % (Textures - 1)) % Textures);
                    break;
                }
                ++changes;
            }
            Draw(dcb);
        }
        HoldReplayUntilPublished();
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), Textures + Draws) << rasterizer->LastSkipReason();
        const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
        if (c.workers[0] == '0') {
            EXPECT_EQ(runs.runs, 0u);
        } else {
            EXPECT_GT(runs.runs, 0u);
            EXPECT_GT(runs.draws_by_parts, Draws / 2) << Stops(runs);
            // Every draw a part took after its piece's first changed one stage, which it bound
            // again in place; a piece's first binds in full.
            EXPECT_GT(runs.stages_rebound_on_parts, Draws / 2) << Stops(runs);
            EXPECT_LE(runs.stages_rebound_on_parts, changes);
            EXPECT_GT(runs.buffers_rebound_on_parts, 0u);
            EXPECT_GT(runs.texture_sets_rebound_on_parts, 0u);
            const u64 vertex_stages =
                runs.stages_rebound_on_parts - runs.texture_sets_rebound_on_parts;
            if (c.rebind[0] == '1') {
                EXPECT_EQ(runs.buffers_rebound_on_parts, vertex_stages);
            } else {
                // Each time all of the vertex stage's buffers: its two and any the translator
                // adds.
                ASSERT_GT(vertex_stages, 0u);
                EXPECT_EQ(runs.buffers_rebound_on_parts % vertex_stages, 0u);
                EXPECT_GE(runs.buffers_rebound_on_parts / vertex_stages, 2u);
            }
            for (const PartStopReason never :
                 {PartStopReason::SignatureSize, PartStopReason::BadRecord}) {
                const u32 r = static_cast<u32>(never);
                EXPECT_EQ(runs.stops[r] + runs.handed_back[r], 0u) << Stops(runs);
            }
        }
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        EXPECT_EQ(log.Count("differed"), 0u) << "no shortcut disagreed with its full path";
        Destroy();
    }
}

// A pixel stage that samples and one that writes its user data's colour give two pipelines
// into the same attachments; the long stream changes between them every third draw. With
// VANTOR_STRETCH_ANY_PIPELINE on a run goes on across the changes, its parts binding the other
// pipeline and its resources themselves; with it off each change ends the look-ahead and no
// stretch of one pipeline is long enough for a run. A pixel stage that also writes a fourth
// colour target needs other attachments: its draws end the runs, which go on after them.
TEST_F(PartRebindTest, ARunGoesOnAcrossPipelinesThatShareTheAttachments) {
    constexpr u32 Draws = 600;
    const VAddr sampling = PlaceProgram(memory, "ps_sample", 0xD2A40311);
    const VAddr colouring = PlaceProgram(memory, "ps_user_colour", 0xD2A40312);
    const VAddr fourth = PlaceProgram(memory, "ps_user_colour_fourth", 0xD2A40313);
    struct Case {
        const char* name;
        const char* workers;
        const char* stretch;
        bool fourth = false; ///< every 50th draw's pixel stage also writes a fourth target
    };
    for (const Case& c : {Case{"four workers", "4", "1"}, Case{"four workers, the switch off", "4", "0"},
                          Case{"one worker", "1", "1"}, Case{"seven workers", "7", "1"},
                          Case{"no workers", "0", "1"},
                          Case{"four workers, a fourth target now and then", "4", "1", true}}) {
        SCOPED_TRACE(c.name);
        g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", c.workers},
                            {"VANTOR_STRETCH_ANY_PIPELINE", c.stretch},
                            {"VANTOR_MIN_RUN", "16"}};
        ::Test::LogCapture log;
        StartScene(16);
        ::Test::Pm4Builder dcb;
        const u32 fourths =
            WriteStageTurns(dcb, Draws, 13, sampling, colouring, fourth, c.fourth, true).fourths;
        HoldReplayUntilPublished();
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), Textures + Draws)
            << rasterizer->LastSkipReason();
        const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
        const u64 other_pipeline = runs.no_run[static_cast<u32>(NoRunReason::EndsOtherPipeline)];
        if (c.workers[0] == '0') {
            EXPECT_EQ(runs.runs, 0u);
        } else if (c.fourth) {
            // Each of those draws ends the look-ahead that meets it, and the one that starts
            // after it (of its pipeline) ends at the next draw; the runs go on between.
            EXPECT_GE(other_pipeline, fourths);
            EXPECT_LE(other_pipeline, 2 * fourths);
            EXPECT_GT(runs.runs, fourths / 2);
            EXPECT_GT(runs.draws_by_parts, Draws / 2) << Stops(runs);
        } else if (c.stretch[0] == '1') {
            EXPECT_GT(runs.runs, 0u);
            EXPECT_EQ(other_pipeline, 0u);
            EXPECT_GT(runs.draws_by_parts, Draws / 2) << Stops(runs);
        } else {
            EXPECT_GT(other_pipeline, Draws / 8);
            EXPECT_EQ(runs.runs, 0u);
            EXPECT_EQ(runs.draws_by_parts, 0u);
        }
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        EXPECT_EQ(log.Count("differed"), 0u) << "no shortcut disagreed with its full path";
        Destroy();
    }
}

// Every draw of the long stream clamps with a sampler never made before: a part hands each back
// ("new sampler"). A part of more than 64 draws runs out of pieces and ends there (the draw-
// recording thread records the rest); a shorter part ends at its last draw, which it hands back
// too. Every draw is drawn once, as the model has it.
TEST_F(PartRebindTest, APartEndsWhenItsPiecesRunOutOrAtItsLastDraw) {
    constexpr u32 Draws = 400;
    const VAddr ps = PlaceProgram(memory, "ps_sample", 0xD2A40321);
    struct Case {
        const char* name;
        const char* workers;
        bool out_of_pieces; ///< the parts are longer than 64 draws
    };
    for (const Case& c : {Case{"one worker", "1", true}, Case{"seven workers", "7", false}}) {
        SCOPED_TRACE(c.name);
        g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", c.workers}, {"VANTOR_MIN_RUN", "16"}};
        ::Test::LogCapture log;
        StartScene(16);
        WarmUp(ps);
        ::Test::Pm4Builder dcb;
        SetUpScene(dcb, ps);
        SetMove(dcb, 0);
        std::mt19937 choose{17};
        for (u32 i = 0; i < Draws; ++i) {
            SetShape(dcb, choose() % Shapes);
            SetTexture(dcb, choose() % Textures, i);
            Draw(dcb);
        }
        HoldReplayUntilPublished();
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), Textures + Draws) << rasterizer->LastSkipReason();
        const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
        EXPECT_GT(runs.runs, 0u);
        EXPECT_GT(runs.handed_back[static_cast<u32>(PartStopReason::NewSampler)], Draws / 4)
            << Stops(runs);
        if (c.out_of_pieces) {
            EXPECT_GT(runs.stops_no_piece_left, 0u) << Stops(runs);
        } else {
            EXPECT_EQ(runs.stops_no_piece_left, 0u) << Stops(runs);
            EXPECT_GT(runs.stops_last_draw, 0u) << Stops(runs);
        }
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        EXPECT_EQ(log.Count("differed"), 0u) << "no shortcut disagreed with its full path";
        Destroy();
    }
}

// The same kind of stream drawn on the draw-recording thread alone, where the draws after the
// first are repeats: each binds again only the stage whose registers changed (the vertex stage
// for a triangle or a move, the pixel stage for a texture), and a stage it bound that way
// before only in the buffer or the image set whose words changed (with VANTOR_RESOURCE_REBIND
// off, the whole stage); one whose registers changed only where no descriptor lies binds and
// pushes nothing. With VANTOR_REPEAT_PARTIAL off every repeat binds all stages; with
// repeats off every draw is a full one. The picture is the CPU model's in every case. One
// repeat in 64 that bound stage by stage is bound in full as well and compared; a difference
// (injected) logs it, turns partial rebinding off, and the draws after it bind all stages.
// Without the draw pipe, where no pipeline is looked up ahead, the pipeline of each repeat
// is found by asking only whether the changed stage still fits it (VANTOR_REPEAT_LOOKUP; off,
// a full lookup), one in 64 looked up in full as well; a difference (injected) logs it and
// turns those lookups off.
TEST_F(PartRebindTest, ARepeatBindsAgainOnlyTheStagesAndResourcesWhoseDescriptorsChanged) {
    constexpr u32 Draws = 400;
    const VAddr ps = PlaceProgram(memory, "ps_sample", 0xD2A40331);
    enum class Inject { None, Partial, Lookup };
    struct Case {
        const char* name;
        const char* repeats;
        const char* partial;
        const char* rebind;
        Inject inject = Inject::None;
        /// Machine threads: 4 gives no draw pipe.
        u32 threads = 16;
        const char* lookup = "1";
    };
    for (const Case& c :
         {Case{"stage by stage, what changed", "1", "1", "1"},
          Case{"stage by stage, whole stages", "1", "1", "0"},
          Case{"all stages", "1", "0", "1"}, Case{"no repeats", "0", "1", "1"},
          Case{"stage by stage, a mismatch injected", "1", "1", "1", Inject::Partial},
          Case{"no pipe, stage by stage", "1", "1", "1", Inject::None, 4},
          Case{"no pipe, stage by stage, full lookups", "1", "1", "1", Inject::None, 4, "0"},
          Case{"no pipe, stage by stage, a stage lookup mismatch injected", "1", "1", "1",
               Inject::Lookup, 4}}) {
        SCOPED_TRACE(c.name);
        g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", "0"},
                            {"VANTOR_REPEAT_DRAW", c.repeats},
                            {"VANTOR_REPEAT_PARTIAL", c.partial},
                            {"VANTOR_RESOURCE_REBIND", c.rebind},
                            {"VANTOR_REPEAT_LOOKUP", c.lookup}};
        ::Test::LogCapture log;
        StartScene(c.threads);
        WarmUp(ps);
        if (c.inject == Inject::Partial) {
            rasterizer->InjectPartialMismatch();
        } else if (c.inject == Inject::Lookup) {
            rasterizer->InjectStageLookupMismatch();
        }
        ::Test::Pm4Builder dcb;
        SetUpScene(dcb, ps);
        SetTexture(dcb, 0);
        SetShape(dcb, 0);
        SetMove(dcb, 0);
        std::mt19937 choose{13};
        for (u32 i = 0; i < Draws; ++i) {
            switch (choose() % 4) {
            case 0:
                SetShape(dcb, (shape + 1 + choose() % (Shapes - 1)) % Shapes);
                break;
            case 1:
                SetMove(dcb, (move + 1 + choose() % (Moves - 1)) % Moves);
                break;
            case 2:
                // A user-data word past those the vertex stage loads: its registers change,
                // its descriptors do not.
                dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 14 - Regs::ShBase, {i});
                break;
            default:
                SetTexture(dcb, (texture + 1 + choose() % (Textures - 1)) % Textures);
                break;
            }
            Draw(dcb);
        }
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), Textures + Draws) << rasterizer->LastSkipReason();
        const Rasterizer::RepeatStats& stats = rasterizer->GetRepeatStats();
        if (c.repeats[0] == '1') {
            EXPECT_GT(stats.repeats, Draws / 2);
            EXPECT_GT(stats.rebound, Draws / 2);
        } else {
            EXPECT_EQ(stats.repeats, 0u);
        }
        const bool partial = c.repeats[0] == '1' && c.partial[0] == '1';
        const bool only_changed = partial && c.rebind[0] == '1';
        // Every repeat's registers changed only in user data.
        if (c.inject == Inject::Lookup) {
            EXPECT_EQ(stats.stage_lookups, 64u);
            EXPECT_EQ(stats.stage_lookups_verified, 1u);
            EXPECT_TRUE(rasterizer->StageLookupsOff());
            EXPECT_EQ(log.Count("A repeat draw's stage lookup differed from the full one; stage "
                                "lookups are off for the session"),
                      1u);
        } else {
            EXPECT_EQ(stats.stage_lookups >= stats.repeats && stats.repeats > 0,
                      c.repeats[0] == '1' && c.threads < 8 && c.lookup[0] == '1');
            EXPECT_EQ(stats.stage_lookups_verified, stats.stage_lookups / 64);
            EXPECT_FALSE(rasterizer->StageLookupsOff());
        }
        if (c.inject == Inject::Partial) {
            // The 64th was compared and differed: none after it.
            EXPECT_EQ(stats.partial, 64u);
            EXPECT_EQ(stats.partial_verified, 1u);
            EXPECT_TRUE(rasterizer->PartialRebindingOff());
            EXPECT_EQ(log.Count("A repeat draw's partly bound descriptors (vs 0xd2a40301, ps "
                                "0xd2a40331, stages "),
                      1u);
            EXPECT_EQ(log.Count("partial rebinding is off for the session"), 1u);
            EXPECT_EQ(log.Count("differed"), 1u);
        } else {
            EXPECT_EQ(stats.partial >= stats.rebound && stats.partial > 0, partial);
            EXPECT_EQ(stats.partial_verified, stats.partial / 64);
            EXPECT_FALSE(rasterizer->PartialRebindingOff());
            EXPECT_EQ(log.Count("differed"), c.inject == Inject::Lookup ? 1u : 0u)
                << "no other shortcut disagreed with its full path";
            // Each repeat but the first (whose stages both changed) bound one stage again and
            // left the other bound.
            EXPECT_EQ(stats.stages_kept > stats.partial * 9 / 10, partial);
            EXPECT_EQ(stats.stages_rebound + stats.buffers_rebound > 0, partial);
            // Inside a stage bound before: one of the vertex stage's two buffers, the other
            // kept, or the pixel stage's images and sampler.
            EXPECT_EQ(stats.buffers_rebound > 0, only_changed);
            EXPECT_EQ(stats.buffers_kept >= stats.buffers_rebound && stats.buffers_kept > 0,
                      only_changed);
            EXPECT_EQ(stats.texture_sets_rebound > 0, only_changed);
            // A vertex stage bound that way before whose descriptors stayed: nothing bound, and
            // with the push block the same, nothing pushed.
            EXPECT_EQ(stats.stages_equal > 0, partial);
            EXPECT_EQ(stats.unpushed > 0, partial);
            EXPECT_LE(stats.unpushed, stats.stages_equal);
        }
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        Destroy();
    }
}

// With VANTOR_REPEAT_REBIND_ALL off a repeat whose stage registers changed first compares the
// descriptor words its stages would bind with the bound ones: changed buffer words bind the
// buffers again and nothing else, unchanged words bind nothing, and another texture declines
// the repeat (19). Each decline costs the pipeline's score 8, each comparison that held gains 4
// (up to 32); below 0 its full draws keep no words, and the repeats after them decline, each
// giving 1 back, until it is 0 again. The picture is the CPU model's throughout, also where a
// draw goes back to the triangle of the full draw it repeats.
TEST_F(PartRebindTest, ARepeatComparingDescriptorsBindsOnlyChangedBuffersAndDeclinesOnTextures) {
    const VAddr ps = PlaceProgram(memory, "ps_sample", 0xD2A40351);
    const VAddr colouring = PlaceProgram(memory, "ps_user_colour", 0xD2A40352);
    // Without the draw pipe the pipeline drawn with last is the cache's.
    g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", "0"}, {"VANTOR_REPEAT_REBIND_ALL", "0"}};
    ::Test::LogCapture log;
    StartScene(4);
    WarmUp(ps);
    const Rasterizer::RepeatStats& stats = rasterizer->GetRepeatStats();
    const auto score = [&] {
        return rasterizer->RepeatDescriptorScore(rasterizer->Pipelines()->LastDrawPipeline());
    };
    std::mt19937 choose{23};
    // Draws changing the vertex stage's buffers or a word no descriptor lies in, each back
    // and forth between two values, so that the stage's registers often come back to those of
    // the full draw; then `textures` draws each with another texture.
    u32 word = 0;
    const auto draw = [&](u32 buffer_changes, u32 textures) {
        ::Test::Pm4Builder dcb;
        for (u32 i = 0; i < buffer_changes; ++i) {
            switch (choose() % 3) {
            case 0:
                word ^= 1;
                dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 14 - Regs::ShBase, {word});
                break;
            case 1:
                SetShape(dcb, shape == 0 ? 5 : 0);
                break;
            default:
                SetMove(dcb, move == 0 ? 2 : 0);
                break;
            }
            Draw(dcb);
        }
        for (u32 i = 0; i < textures; ++i) {
            SetTexture(dcb, (texture + 1) % Textures);
            Draw(dcb);
        }
        Submit(dcb);
        Sync();
    };
    // Whatever the warm-up's textures cost, the score climbs back and then to its top.
    draw(30, 0);
    EXPECT_EQ(score(), 32);
    EXPECT_GT(stats.buffers_only, 10u);
    const u64 declined = stats.declined[19];
    const u64 buffers_only = stats.buffers_only;
    // Four textures bring it to 0, the fifth below.
    draw(1, 5);
    EXPECT_EQ(score(), -8);
    EXPECT_EQ(stats.declined[19], declined + 5);
    // Eight declines give it back; then the comparisons hold again.
    draw(14, 0);
    EXPECT_EQ(stats.declined[19], declined + 13);
    EXPECT_GE(score(), 8);
    EXPECT_GT(stats.buffers_only, buffers_only + 2);
    // No stage was bound again, no pipeline switched, and nothing needed comparing in full.
    EXPECT_EQ(stats.rebound, 0u);
    EXPECT_EQ(stats.switched, 0u);
    EXPECT_FALSE(rasterizer->RepeatDrawsOff());
    EXPECT_EQ(log.Count("differed"), 0u);
    EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
    Destroy();

    // A draw whose registers come back to those of the full draw it repeats, after a repeat
    // that bound other buffers (the colour's user data), binds the full draw's back.
    StartScene(4);
    ::Test::Pm4Builder dcb;
    SetUpScene(dcb, colouring);
    SetShape(dcb, 0);
    SetMove(dcb, 0);
    for (const u32 c : {1u, 6u, 1u}) {
        SetColour(dcb, c);
        Draw(dcb, true);
    }
    Submit(dcb);
    Sync();
    EXPECT_EQ(rasterizer->GetRepeatStats().repeats, 2u);
    EXPECT_EQ(rasterizer->GetRepeatStats().buffers_only, 2u);
    EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
    Destroy();
}

// On the draw-recording thread alone, a repeat goes on across a change between the sampling
// and the colouring pixel stage (pipelines of the same stages into the same attachments): it
// binds the other pipeline and all its stages (VANTOR_REPEAT_REBIND_ALL; off, each change is a
// full draw). A pixel stage that also writes a fourth target needs other attachments: the
// change to it and back are full draws. The picture is the CPU model's either way.
TEST_F(PartRebindTest, ARepeatGoesOnWithAnotherPipelineIntoTheSameAttachments) {
    constexpr u32 Draws = 300;
    const VAddr sampling = PlaceProgram(memory, "ps_sample", 0xD2A40341);
    const VAddr colouring = PlaceProgram(memory, "ps_user_colour", 0xD2A40342);
    const VAddr fourth = PlaceProgram(memory, "ps_user_colour_fourth", 0xD2A40343);
    struct Case {
        const char* name;
        const char* rebind_all;
        bool fourth;
    };
    for (const Case& c : {Case{"switching", "1", false}, Case{"not switching", "0", false},
                          Case{"switching, a fourth target now and then", "1", true}}) {
        SCOPED_TRACE(c.name);
        g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", "0"},
                            {"VANTOR_REPEAT_REBIND_ALL", c.rebind_all}};
        ::Test::LogCapture log;
        StartScene(16);
        ::Test::Pm4Builder dcb;
        const auto [changes, fourths] =
            WriteStageTurns(dcb, Draws, 17, sampling, colouring, fourth, c.fourth, false);
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), Textures + Draws) << rasterizer->LastSkipReason();
        const Rasterizer::RepeatStats& stats = rasterizer->GetRepeatStats();
        if (c.rebind_all[0] == '1') {
            EXPECT_GT(stats.repeats, Draws / 2);
            // Most changes of pipeline repeat (the verified ones and those needing a barrier
            // are drawn in full); none into the fourth target's attachments or back.
            EXPECT_GT(stats.switched, changes * 3 / 4);
            EXPECT_LE(stats.switched, changes - fourths);
            EXPECT_GE(stats.declined[16], 2 * fourths);
        } else {
            // Comparing descriptors first: another texture declines too.
            EXPECT_GT(stats.repeats, Draws / 4);
            EXPECT_GT(stats.declined[19], 0u);
            EXPECT_EQ(stats.switched, 0u);
            EXPECT_GE(stats.declined[16], changes - stats.verified);
        }
        EXPECT_FALSE(rasterizer->RepeatDrawsOff());
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        EXPECT_EQ(log.Count("differed"), 0u) << "no shortcut disagreed with its full path";
        Destroy();
    }
}

#endif

} // namespace
} // namespace Render::Vk
