// Draw-worker parts that bind vertex buffers, index buffers and indirect arguments themselves,
// from command streams on the CPU device: the same pictures with the workers on and off, the
// ranges a part bound in their arena uploaded before its pieces play, and the bindings a part
// leaves to the draw-recording thread.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "common/logging/line_limit.h"
#include "render/fast_paths.h"
#include "render/vulkan/vk_common.h"
#include "render/vulkan/vk_rasterizer_draw_fixture.h"
#include "shader_translator/frontend/fetch_shader.h"
#include "support/log_capture.h"

namespace Render::Vk {
namespace {

namespace Regs = AmdGpu::Regs;

#ifdef PIPELINE_PROGRAMS_DIR

constexpr VAddr IndexAddress = Base + 0x20000;
constexpr VAddr ArgumentAddress = Base + 0x30000;
/// Vertices no draw before the run reads, in the 2 MiB of guest memory that the first draw
/// makes resident.
constexpr VAddr FarVertexAddress = Base + 0x180000;

/// Word 3 of a vertex buffer of four 32-bit floats.
constexpr u32 FloatXyzw = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 7 << 12 | 14 << 15;

class PartBuffersTest : public RasterizerDrawTest {
public:
    // The translator reads the fetch shader and its table in the command processor's memory.
    void SetUp() override {
        RasterizerDrawTest::SetUp();
        Shader::Gcn::SetTranslatorGuestMemory(&memory);
        for (u32 t = 0; t < 4; ++t) {
            const s64 x = (t % 2) * 30 + 2;
            const s64 y = (t / 2) * 30 + 2;
            const std::array<Vertex, 3> shape{
                {{x * 256, y * 256}, {(x + 26) * 256, (y + 3) * 256}, {(x + 4) * 256, (y + 27) * 256}}};
            long_run_coverage[t] = ReferenceCoverage(shape);
            long_run_vertices.insert(long_run_vertices.end(), shape.begin(), shape.end());
        }
    }
    void TearDown() override {
        RasterizerDrawTest::TearDown();
        Shader::Gcn::SetTranslatorGuestMemory(nullptr);
    }
    /// A program placed as it stands (the fetch shader) in the command processor's memory.
    VAddr PlaceRaw(const std::string& name) { return PlaceRawProgram(memory, name); }
    /// A fetch shader's table with the position's descriptor at dword 4: `records` vertices of
    /// 16 bytes at `vertices`, of the format in `word3`.
    VAddr PlaceTable(VAddr vertices, u32 records, u32 word3 = FloatXyzw) {
        const std::vector<u32> table{0,
                                     0,
                                     0,
                                     0,
                                     static_cast<u32>(vertices),
                                     static_cast<u32>(vertices >> 32) | 16u << 16,
                                     records,
                                     word3};
        return reinterpret_cast<VAddr>(memory.Place(table).data());
    }
    /// The triangle draw with the vertex stage that fetches its position through the fetch
    /// shader and `table`, and the pixel stage of the user-data colour.
    void SetUpFetchDraw(::Test::Pm4Builder& dcb, VAddr table) {
        SetUpDraw(dcb, vs, ps);
        dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                     {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 1, 4u << 1});
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 - Regs::ShBase,
                     {static_cast<u32>(fetch), static_cast<u32>(fetch >> 32)});
        SetTable(dcb, table);
    }
    static void SetTable(::Test::Pm4Builder& dcb, VAddr table) {
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 2 - Regs::ShBase,
                     {static_cast<u32>(table), static_cast<u32>(table >> 32)});
    }
    void PlacePrograms(u64 hash) {
        vs = PlaceProgram(memory, "vs_fetch_attribute", hash);
        ps = PlaceProgram(memory, "ps_user_colour", hash + 1);
        fetch = PlaceRaw("fetch_position");
    }
    /// The stops and hand-backs of the runs, by name.
    std::string Stops() const {
        const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
        std::string text;
        for (u32 r = 0; r < NumPartStopReasons; ++r) {
            if (runs.stops[r] + runs.handed_back[r] != 0) {
                text += fmt::format("{} {}+{}; ", PartStopReasonNames[r], runs.stops[r],
                                    runs.handed_back[r]);
            }
        }
        return text;
    }
    std::string NoRuns() const {
        const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
        std::string text;
        for (u32 r = 0; r < NumNoRunReasons; ++r) {
            if (runs.no_run[r] != 0) {
                text += fmt::format("{} {}; ", NoRunReasonNames[r], runs.no_run[r]);
            }
        }
        return text;
    }
    u64 AllStops() const {
        u64 n = 0;
        for (u32 r = 0; r < NumPartStopReasons; ++r) {
            n += StopsFor(static_cast<PartStopReason>(r));
        }
        return n;
    }
    u64 StopsFor(PartStopReason reason) const {
        const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
        return runs.stops[static_cast<u32>(reason)] + runs.handed_back[static_cast<u32>(reason)];
    }
    /// Plays `dcb` once it is published whole: every draw is recorded, at least one run
    /// started, its parts stopped or handed back for `reason` alone, and the picture is `want`.
    void ExpectHandedBackAt(const ::Test::Pm4Builder& dcb, PartStopReason reason,
                            const std::vector<u32>& want) {
        HoldReplayUntilPublished();
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), LongRunDraws) << rasterizer->LastSkipReason();
        EXPECT_GE(rasterizer->GetDrawWorkerStats().runs, 1u) << NoRuns();
        EXPECT_GT(StopsFor(reason), 0u) << Stops();
        EXPECT_EQ(StopsFor(reason), AllStops()) << Stops();
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
    }

    /// 160 draws of the first 1 to 4 of four triangles, blended additively so that each pixel
    /// counts the draws that covered it: `special` sets the vertex source before every ninth
    /// draw, `normal` sets it back after that draw. The counts a CPU model gives. Indexed, the
    /// draws take their indices from the index base the callbacks set.
    std::vector<u32> LongRun(::Test::Pm4Builder& dcb,
                             const std::function<void(::Test::Pm4Builder&)>& special,
                             const std::function<void(::Test::Pm4Builder&)>& normal,
                             bool indexed = false) {
        // Red adds one step of 1/255 per covering draw: source and destination factors one.
        dcb.SetContextReg(Regs::CB_BLEND0_CONTROL - Regs::ContextBase, {1u << 30 | 1u | 1u << 8});
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase,
                     {std::bit_cast<u32>(1.0f / 255.0f), 0, 0, 0});
        normal(dcb);
        std::vector<u32> want(Size * Size, Background);
        for (u32 i = 0; i < LongRunDraws; ++i) {
            if (i % 9 == 5) {
                special(dcb);
            } else if (i % 9 == 6) {
                normal(dcb);
            }
            const u32 drawn = 1 + (i * 7) % 4;
            if (indexed) {
                dcb.DrawIndexOffset2(3 * drawn, 0, 3 * drawn);
            } else {
                dcb.DrawIndexAuto(3 * drawn);
            }
            for (u32 t = 0; t < drawn; ++t) {
                for (u32 p = 0; p < Size * Size; ++p) {
                    want[p] += long_run_coverage[t][p] ? 1u : 0u;
                }
            }
        }
        return want;
    }
    /// The four triangles' vertices at `address`.
    void PlaceLongRunVertices(VAddr address) { PlaceShape(address, long_run_vertices); }

    /// The LongRun picture of the draws `drawn(i)` lets draw.
    std::vector<u32> LongRunPicture(const std::function<bool(u32)>& drawn) const {
        std::vector<u32> want(Size * Size, Background);
        for (u32 i = 0; i < LongRunDraws; ++i) {
            for (u32 t = 0; drawn(i) && t < 1 + (i * 7) % 4; ++t) {
                for (u32 p = 0; p < Size * Size; ++p) {
                    want[p] += long_run_coverage[t][p] ? 1u : 0u;
                }
            }
        }
        return want;
    }

    /// A stage record's fixed part and its words (the user data, then the flattened words).
    using StageRecordEdit = std::function<void(const GraphicsPipeline&,
                                               DrawRecords::StageRecordHeader&, u32* words)>;
    /// Once the stream submitted next is published whole (as HoldReplayUntilPublished waits
    /// for it), and before the draw-recording thread replays it, `edit` may change the stage
    /// records of its draw records in the pipe; returns how many records it saw.
    std::function<u32()> EditStageRecordsAhead(StageRecordEdit edit) {
        stage_record_edit = std::move(edit);
        records_edited = 0;
        drains_before_edit = rasterizer->Pipe()->DrainWaits();
        rasterizer->EnqueueToDrawPipe(
            [](void* context, const u8*, u32, u32) {
                auto& self = *static_cast<PartBuffersTest*>(context);
                const DrawPipe& pipe = *self.rasterizer->Pipe();
                WaitUntilPublishedWhole(pipe, self.drains_before_edit);
                const u64 seen = pipe.PublishedPosition();
                for (u64 at = pipe.NextPosition(); at < seen; at = pipe.PositionAfter(at)) {
                    u32 size = 0;
                    u8* body = const_cast<u8*>(pipe.BodyAt(at, &size));
                    DrawRecords::RecordHeader header;
                    if (!body || (std::memcpy(&header, body, sizeof(header)),
                                  header.kind != static_cast<u32>(DrawRecordKind::Draw) ||
                                      header.pipeline == 0)) {
                        continue;
                    }
                    const auto& pipeline =
                        *reinterpret_cast<const GraphicsPipeline*>(header.pipeline);
                    DrawRecords::ForEachStageRecord(
                        header, body, size,
                        [&](const DrawRecords::StageRecordHeader& fixed, const u8* words) {
                            DrawRecords::StageRecordHeader edited = fixed;
                            u8* out = const_cast<u8*>(words);
                            std::vector<u32> values(fixed.user_data_count + fixed.flat_count);
                            std::memcpy(values.data(), out, values.size() * 4);
                            self.stage_record_edit(pipeline, edited, values.data());
                            std::memcpy(out - sizeof(edited), &edited, sizeof(edited));
                            std::memcpy(out, values.data(), values.size() * 4);
                        });
                    ++self.records_edited;
                }
            },
            this, nullptr, 0, 0);
        return [this] { return records_edited.load(); };
    }

    StageRecordEdit stage_record_edit;
    std::atomic<u32> records_edited{0};
    /// The pipe's drain waits when the edit was queued.
    u64 drains_before_edit = 0;
    static constexpr u32 LongRunDraws = 160;
    std::vector<Vertex> long_run_vertices;
    std::array<std::vector<bool>, 4> long_run_coverage;
    VAddr vs = 0;
    VAddr ps = 0;
    VAddr fetch = 0;
};

// A generated frame of 4,000 draws of eight triangles in eight colours whose positions come
// through the fetch shader from one vertex buffer, the colour, the triangle or a blend
// constant changing between some of them: once as indexed draws, the triangle chosen by the
// index offset (and one of two rotations of its indices), once with three draws in four
// indirect, the triangle chosen by the argument record's first vertex. The same picture as a
// CPU painter's model with no draw workers and with 1, 4 and 7, whose parts bind the vertex
// and index buffers and the argument ranges themselves; also on a device without dynamic
// vertex input, where the pipelines hold the vertex input and the parts bind only buffers.
TEST_F(PartBuffersTest, FramesOfVertexIndexAndIndirectDrawsAreTheSameWithAndWithoutWorkers) {
    constexpr u32 Draws = 4000;
    constexpr u32 Shapes = 8;
    PlacePrograms(0xD2A40181);
    std::array<std::vector<bool>, Shapes> coverage;
    std::vector<Vertex> vertices;
    for (u32 k = 0; k < Shapes; ++k) {
        const std::array<Vertex, 3> shape = GridTriangle(k);
        coverage[k] = ReferenceCoverage(shape);
        vertices.insert(vertices.end(), shape.begin(), shape.end());
    }
    const VAddr table = PlaceTable(VertexAddress, 3 * Shapes);
    // Triangle k's indices at 6k, then rotated once.
    std::vector<u16> indices;
    for (u32 k = 0; k < Shapes; ++k) {
        const u16 f = static_cast<u16>(3 * k);
        indices.insert(indices.end(), {f, u16(f + 1), u16(f + 2), u16(f + 1), u16(f + 2), f});
    }
    enum class Mode { Indexed, Indirect };
    const auto frame = [&](Mode mode, std::vector<u32>& want) {
        ::Test::Pm4Builder dcb;
        SetUpFetchDraw(dcb, table);
        if (mode == Mode::Indexed) {
            dcb.IndexType(0);
            dcb.IndexBase(static_cast<u32>(IndexAddress), static_cast<u32>(IndexAddress >> 32));
        } else {
            dcb.SetBase(ArgumentAddress);
        }
        want.assign(Size * Size, Background);
        const auto paint = [&](u32 shape, u32 colour) {
            for (u32 p = 0; p < Size * Size; ++p) {
                want[p] = coverage[shape][p] ? ColourPixel(colour) : want[p];
            }
        };
        const auto set_colour = [&](u32 colour) {
            const auto c = UserColour(colour);
            dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase, {c[0], c[1], c[2], c[3]});
        };
        u32 colour = 1;
        set_colour(colour);
        if (mode == Mode::Indirect) {
            // The draw-recording thread reads each argument record first, before any run.
            for (u32 k = 0; k < Shapes; ++k) {
                dcb.DrawIndirect(16 * k);
                paint(k, colour);
            }
        }
        std::mt19937 random{11};
        u32 shape = 0;
        u32 blend = 0;
        for (u32 i = 0; i < Draws; ++i) {
            const u32 r = random() % 16;
            if (r < 4) {
                colour = random() % 8;
                set_colour(colour);
            } else if (r < 7) {
                shape = random() % Shapes;
            } else if (r == 7) {
                blend ^= 0x3F000000;
                dcb.SetContextReg(Regs::CB_BLEND_RED - Regs::ContextBase, {blend});
            }
            if (mode == Mode::Indexed) {
                dcb.DrawIndexOffset2(6 * Shapes, 6 * shape + 3 * (i % 2), 3);
                paint(shape, colour);
            } else if (i % 4 == 0) {
                dcb.DrawIndexAuto(3);
                paint(0, colour);
            } else {
                dcb.DrawIndirect(16 * shape);
                paint(shape, colour);
            }
        }
        return dcb;
    };
    struct Variant {
        const char* name;
        Mode mode;
        const char* workers;
        /// A device without dynamic vertex input: the pipelines hold their vertex input.
        bool static_input = false;
    };
    for (const Variant& v :
         {Variant{"indexed, no workers", Mode::Indexed, "0"},
          Variant{"indexed, one worker", Mode::Indexed, "1"},
          Variant{"indexed, four workers", Mode::Indexed, "4"},
          Variant{"indexed, seven workers", Mode::Indexed, "7"},
          Variant{"indirect, no workers", Mode::Indirect, "0"},
          Variant{"indirect, four workers", Mode::Indirect, "4"},
          Variant{"indirect, seven workers", Mode::Indirect, "7"},
          Variant{"indexed, no workers, static vertex input", Mode::Indexed, "0", true},
          Variant{"indexed, four workers, static vertex input", Mode::Indexed, "4", true},
          Variant{"indirect, four workers, static vertex input", Mode::Indirect, "4", true}}) {
        SCOPED_TRACE(v.name);
        std::vector<u32> want;
        const ::Test::Pm4Builder dcb = frame(v.mode, want);
        g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", v.workers}, {"VANTOR_MIN_RUN", "16"}};
        ::Test::LogCapture log;
        mask_caps = nullptr;
        if (v.static_input) {
            mask_caps = [](PipelineDeviceCaps& caps) { caps.dynamic_vertex_input = false; };
        }
        Start(16);
        ASSERT_EQ(rasterizer->Pipelines()->Caps().dynamic_vertex_input,
                  !v.static_input && instance->Flags().vertex_input_dynamic_state);
        PlaceShape(VertexAddress, vertices);
        std::memcpy(guest.bytes.data() + (IndexAddress - Base), indices.data(), indices.size() * 2);
        // Argument record k draws triangle k.
        for (u32 k = 0; k < Shapes; ++k) {
            const std::array<u32, 4> args{3, 1, 3 * k, 0};
            std::memcpy(guest.bytes.data() + (ArgumentAddress - Base) + 16 * k, args.data(), 16);
        }
        // The draw-recording thread replays the stream once it is published whole, so the
        // parts' share does not depend on how far the command thread runs ahead of it.
        HoldReplayUntilPublished();
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), Draws + (v.mode == Mode::Indirect ? Shapes : 0))
            << rasterizer->LastSkipReason() << ": " << rasterizer->Pipelines()->LastSkipReason();
        const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
        if (v.workers[0] != '0') {
            EXPECT_GT(runs.runs, 0u);
            EXPECT_GT(runs.draws_by_parts, Draws / 4);
            EXPECT_GT(runs.rebound_on_parts, 0u);
            // The parts bound every vertex, index and argument range themselves, each with
            // the user data of its draw's stage records.
            EXPECT_EQ(StopsFor(PartStopReason::VertexBuffer) +
                          StopsFor(PartStopReason::IndexBuffer) +
                          StopsFor(PartStopReason::IndirectArguments),
                      0u)
                << Stops();
            EXPECT_EQ(StopsFor(PartStopReason::BadRecord), 0u) << Stops();
        } else {
            EXPECT_EQ(runs.runs, 0u);
        }
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        EXPECT_EQ(log.Count("differed"), 0u);
        Destroy();
    }
}

// Every ninth draw of a run takes its vertices from memory no draw before the run read, which
// a part finds in the arena of guest memory that the command buffer does not use yet: the part
// binds it there and lists it, and the draw-recording thread uploads the listed ranges before
// any piece plays, so those draws see the vertices (a missed upload draws nothing). Once
// through the fetch shader's vertex buffer, once through the vertex stage's own buffer. With
// VANTOR_WORKER_SYNCS=0 the part hands such draws back instead.
TEST_F(PartBuffersTest, ARangeAPartListsIsUploadedBeforeItsPiecesPlay) {
    constexpr u32 FarRecords = 0x6000; // 384 KiB: more than a part may copy itself
    PlacePrograms(0xD2A40191);
    const VAddr buffer_vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A40193);
    const VAddr near_table = PlaceTable(VertexAddress, 12);
    const VAddr far_table = PlaceTable(FarVertexAddress, FarRecords);
    const auto set_buffer = [](::Test::Pm4Builder& dcb, VAddr at, u32 records) {
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 4 - Regs::ShBase,
                     {static_cast<u32>(at), static_cast<u32>(at >> 32) | 16u << 16, records,
                      4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15});
    };
    struct Variant {
        const char* name;
        bool fetch;
        const char* workers;
        const char* syncs;
        PartStopReason handed; ///< without syncs
    };
    for (const Variant& v :
         {Variant{"vertex buffer", true, "4", "1", PartStopReason::VertexBuffer},
          Variant{"vertex buffer, no syncs", true, "4", "0", PartStopReason::VertexBuffer},
          Variant{"vertex buffer, no workers", true, "0", "1", PartStopReason::VertexBuffer},
          Variant{"the stage's buffer", false, "4", "1", PartStopReason::BufferUpload},
          Variant{"the stage's buffer, no syncs", false, "4", "0", PartStopReason::BufferUpload}}) {
        SCOPED_TRACE(v.name);
        ::Test::Pm4Builder dcb;
        std::vector<u32> want;
        if (v.fetch) {
            SetUpFetchDraw(dcb, near_table);
            want = LongRun(
                dcb, [&](::Test::Pm4Builder& d) { SetTable(d, far_table); },
                [&](::Test::Pm4Builder& d) { SetTable(d, near_table); });
        } else {
            SetUpDraw(dcb, buffer_vs, ps);
            dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                         {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 1, 4u << 1});
            want = LongRun(
                dcb, [&](::Test::Pm4Builder& d) { set_buffer(d, FarVertexAddress, FarRecords); },
                [&](::Test::Pm4Builder& d) { set_buffer(d, VertexAddress, 12); });
        }
        g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", v.workers},
                            {"VANTOR_WORKER_SYNCS", v.syncs},
                            {"VANTOR_MIN_RUN", "16"}};
        Start(16);
        PlaceLongRunVertices(VertexAddress);
        PlaceLongRunVertices(FarVertexAddress);
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), LongRunDraws) << rasterizer->LastSkipReason();
        const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
        if (v.workers[0] == '0') {
            EXPECT_EQ(runs.runs, 0u);
        } else if (v.syncs[0] == '1') {
            EXPECT_GE(runs.runs, 1u);
            EXPECT_GT(runs.upload_ranges, 0u);
            EXPECT_EQ(runs.hand_backs + runs.parts_stopped, 0u) << Stops();
            EXPECT_EQ(runs.draws_by_stage_b, 0u);
        } else {
            EXPECT_EQ(runs.upload_ranges, 0u);
            EXPECT_GT(StopsFor(v.handed), 0u) << Stops();
        }
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        Destroy();
    }
}

// Every ninth draw of a run binds the vertex stage's buffer over the whole mapped memory from
// its first byte: 64 MiB and more is a huge binding, which a part binds by the windows the draw
// reads (or, with VANTOR_HUGE_WORKER_WINDOWS=0, hands back as a huge buffer); one byte less is
// an ordinary range, which the command buffer already uses and which a part cannot copy, so
// the part hands it back as an upload ordered with the GPU work. A huge buffer that ends in
// memory no buffer holds yet gets no window on a part. Every draw lands once.
TEST_F(PartBuffersTest, ABufferOf64MiBIsAHugeBindingOnAPartAndOneByteLessIsNot) {
    constexpr u64 Huge = 64 * MiB;
    const VAddr buffer_vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A401A1);
    const VAddr colour_ps = PlaceProgram(memory, "ps_user_colour", 0xD2A401A2);
    struct Case {
        const char* name;
        VAddr at;
        u64 bytes;
        const char* windows;
        std::optional<PartStopReason> handed; ///< none: the part binds it
    };
    for (const Case& c :
         {Case{"exactly 64 MiB", Base, Huge, "1", std::nullopt},
          Case{"exactly 64 MiB, no windows on parts", Base, Huge, "0", PartStopReason::HugeBuffer},
          Case{"one byte less", Base, Huge - 1, "1", PartStopReason::UploadInOrderLarge},
          // Its last byte in guest memory no buffer holds yet: no window on a part.
          Case{"exactly 64 MiB from 64 KiB on", Base + 0x10000, Huge, "1",
               PartStopReason::UploadHugeWindow}}) {
        SCOPED_TRACE(c.name);
        const auto set_buffer = [&c](::Test::Pm4Builder& dcb, u32 stride, u64 records) {
            dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 4 - Regs::ShBase,
                         {static_cast<u32>(c.at), static_cast<u32>(c.at >> 32) | stride << 16,
                          static_cast<u32>(records),
                          4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15});
        };
        ::Test::Pm4Builder dcb;
        SetUpDraw(dcb, buffer_vs, colour_ps);
        dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                     {static_cast<u32>(colour_ps >> 8), static_cast<u32>(colour_ps >> 40), 1,
                      4u << 1});
        const std::vector<u32> want = LongRun(
            dcb, [&](::Test::Pm4Builder& d) { set_buffer(d, 1, c.bytes); },
            [&](::Test::Pm4Builder& d) { set_buffer(d, 1, 192); });
        g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", "4"},
                            {"VANTOR_HUGE_WORKER_WINDOWS", c.windows},
                            {"VANTOR_MIN_RUN", "16"}};
        Make(16);
        rasterizer->PrepareRange(Base, 128 * MiB);
        rasterizer->MapMemory(Base, 128 * MiB);
        std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (TargetAddress - Base)),
                    Size * Size, Background);
        PlaceLongRunVertices(c.at);
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), LongRunDraws) << rasterizer->LastSkipReason();
        const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
        EXPECT_GE(runs.runs, 1u) << NoRuns();
        if (c.handed) {
            EXPECT_GT(StopsFor(*c.handed), 0u) << Stops();
            EXPECT_EQ(StopsFor(*c.handed), AllStops()) << Stops();
        } else {
            EXPECT_EQ(runs.hand_backs + runs.parts_stopped, 0u) << Stops();
        }
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        Destroy();
    }
}


/// The vertex stage that reads its vertices through its own buffer, and the pixel stage of
/// the user-data colour, for LongRun; `vertex_buffer(dcb, at, records)` sets the buffer.
struct BufferStageDraw {
    VAddr vs;
    VAddr ps;
    static void SetBuffer(::Test::Pm4Builder& dcb, VAddr at, u32 records) {
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 4 - Regs::ShBase,
                     {static_cast<u32>(at), static_cast<u32>(at >> 32) | 16u << 16, records,
                      4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15});
    }
    void SetUp(RasterizerDrawTest& test, ::Test::Pm4Builder& dcb) const {
        test.SetUpDraw(dcb, vs, ps);
        dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                     {static_cast<u32>(ps >> 8), static_cast<u32>(ps >> 40), 1, 4u << 1});
    }
};

// A part binds its draws with the user data the draws' stage records carry, not with what its
// registers hold: the stage records of a long run say green as well as red for each draw,
// the registers red only. Every draw, the draw-recording thread's and the parts', adds both.
TEST_F(PartBuffersTest, APartDrawsWithTheUserDataOfItsDrawsStageRecords) {
    const BufferStageDraw scene{PlaceProgram(memory, "vs_fetch_buffer", 0xD2A401C1),
                                PlaceProgram(memory, "ps_user_colour", 0xD2A401C2)};
    ::Test::Pm4Builder dcb;
    scene.SetUp(*this, dcb);
    const auto near = [](::Test::Pm4Builder& d) { BufferStageDraw::SetBuffer(d, VertexAddress, 12); };
    std::vector<u32> want = LongRun(dcb, near, near);
    for (u32& pixel : want) {
        pixel += (pixel - Background) << 8;
    }
    g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", "4"}, {"VANTOR_MIN_RUN", "16"}};
    Start(16);
    PlaceLongRunVertices(VertexAddress);
    const auto edited = EditStageRecordsAhead(
        [](const GraphicsPipeline& pipeline, DrawRecords::StageRecordHeader& stage, u32* words) {
            if (pipeline.Stage(stage.stage)->stage != Shader::HwStage::Fragment) {
                return;
            }
            ASSERT_GE(stage.user_data_count, 2u);
            ASSERT_GE(stage.flat_count, 2u);
            words[1] = std::bit_cast<u32>(1.0f / 255.0f);
            words[stage.user_data_count + 1] = words[1];
        });
    Submit(dcb);
    Sync();
    EXPECT_EQ(edited(), LongRunDraws) << "every record was in the pipe before it was replayed";
    EXPECT_EQ(rasterizer->DrawsRecorded(), LongRunDraws) << rasterizer->LastSkipReason();
    const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
    EXPECT_GE(runs.runs, 1u) << NoRuns();
    EXPECT_GT(runs.draws_by_parts, LongRunDraws / 4) << Stops();
    EXPECT_EQ(runs.hand_backs + runs.parts_stopped, 0u) << Stops();
    EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
    Destroy();
}

// When the stream buffer has no room for a run's windows, the run is dropped before any part
// starts and the draw-recording thread records its draws one by one: the same picture as with
// runs, nothing skipped, and no new look-ahead at each of the run's draws.
TEST_F(PartBuffersTest, ARunTheStreamBufferHasNoRoomForIsRecordedDrawByDraw) {
    const BufferStageDraw scene{PlaceProgram(memory, "vs_fetch_buffer", 0xD2A401C5),
                                PlaceProgram(memory, "ps_user_colour", 0xD2A401C6)};
    ::Test::Pm4Builder dcb;
    scene.SetUp(*this, dcb);
    const auto near = [](::Test::Pm4Builder& d) { BufferStageDraw::SetBuffer(d, VertexAddress, 12); };
    const std::vector<u32> want = LongRun(dcb, near, near);
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "run reservation refused" : "run reservation granted");
        g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", "4"}, {"VANTOR_MIN_RUN", "16"}};
        Start(16);
        PlaceLongRunVertices(VertexAddress);
        // The bindings' own reservations (the user data) go through.
        std::atomic<u32> run_asks{0};
        rasterizer->SetStreamReserveFailForTest([&](Shader::BufferType type, u64 bytes) {
            if (type != Shader::BufferType::Guest) {
                return false;
            }
            EXPECT_GE(bytes, MiB / 2) << "at least two parts' windows of 256 KiB";
            ++run_asks;
            return refused;
        });
        HoldReplayUntilPublished();
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), LongRunDraws) << rasterizer->LastSkipReason();
        EXPECT_EQ(rasterizer->SkippedDraws(), 0u) << rasterizer->LastSkipReason();
        const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
        if (refused) {
            // The run is looked at once: its later draws take the draw-by-draw path without
            // looking ahead and asking again.
            EXPECT_EQ(run_asks.load(), 1u) << NoRuns();
            EXPECT_EQ(runs.no_run[static_cast<u32>(NoRunReason::Started)], 1u) << NoRuns();
            EXPECT_EQ(runs.runs, 0u) << NoRuns();
            EXPECT_EQ(runs.draws_by_parts, 0u);
            EXPECT_EQ(runs.lists_handed, 0u);
        } else {
            EXPECT_GE(run_asks.load(), 1u) << NoRuns();
            EXPECT_GE(runs.runs, 1u) << NoRuns();
            EXPECT_GT(runs.draws_by_parts, LongRunDraws / 4) << Stops();
        }
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        rasterizer->SetStreamReserveFailForTest(nullptr);
        Destroy();
    }
}

// Every ninth draw of a run points its vertices at memory that is not mapped: through the
// vertex stage's own buffer a part hands the draw back as a huge buffer, through the fetch
// shader's vertex buffer as a vertex buffer; the draw-recording thread binds the null buffer,
// so the draw draws nothing.
TEST_F(PartBuffersTest, ABufferInUnmappedMemoryIsHandedBackToTheDrawRecordingThread) {
    constexpr VAddr Unmapped = Base + 32 * MiB;
    PlacePrograms(0xD2A401D1);
    const BufferStageDraw scene{PlaceProgram(memory, "vs_fetch_buffer", 0xD2A401D4), ps};
    const VAddr near_table = PlaceTable(VertexAddress, 12);
    const VAddr unmapped_table = PlaceTable(Unmapped, 12);
    struct Case {
        const char* name;
        bool fetch;
        PartStopReason handed;
    };
    for (const Case& c : {Case{"the stage's buffer", false, PartStopReason::HugeBuffer},
                          Case{"a vertex buffer", true, PartStopReason::VertexBuffer}}) {
        SCOPED_TRACE(c.name);
        ::Test::Pm4Builder dcb;
        if (c.fetch) {
            SetUpFetchDraw(dcb, near_table);
            LongRun(
                dcb, [&](::Test::Pm4Builder& d) { SetTable(d, unmapped_table); },
                [&](::Test::Pm4Builder& d) { SetTable(d, near_table); });
        } else {
            scene.SetUp(*this, dcb);
            LongRun(
                dcb, [](::Test::Pm4Builder& d) { BufferStageDraw::SetBuffer(d, Unmapped, 12); },
                [](::Test::Pm4Builder& d) { BufferStageDraw::SetBuffer(d, VertexAddress, 12); });
        }
        const std::vector<u32> want = LongRunPicture([](u32 i) { return i % 9 != 5; });
        g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", "4"}, {"VANTOR_MIN_RUN", "16"}};
        Start(16);
        PlaceLongRunVertices(VertexAddress);
        ExpectHandedBackAt(dcb, c.handed, want);
        Destroy();
    }
}

// Every ninth draw of a run takes its indices from a window the buffer arenas' budget leaves no
// room for (the window of the first 64 MiB holds all of it): no buffer holds them, so the part
// hands the draw back rather than bind the null buffer, and the draw-recording thread skips it
// with its line.
TEST_F(PartBuffersTest, IndicesNoWindowHoldsAreHandedBackAndTheirDrawIsSkipped) {
    constexpr VAddr MappedEnd = Base + 16 * MiB;
    constexpr VAddr FarIndices = Base + 64 * MiB + 0x100; // zeros
    PlacePrograms(0xD2A401E1);
    const VAddr table = PlaceTable(VertexAddress, 12);
    const auto index_base = [](VAddr at) {
        return [at](::Test::Pm4Builder& d) {
            d.IndexBase(static_cast<u32>(at), static_cast<u32>(at >> 32));
        };
    };
    ::Test::Pm4Builder dcb;
    SetUpFetchDraw(dcb, table);
    dcb.IndexType(0);
    LongRun(dcb, index_base(FarIndices), index_base(IndexAddress), true);
    const std::vector<u32> want = LongRunPicture([](u32 i) { return i % 9 != 5; });
    u32 skipped = 0;
    for (u32 i = 0; i < LongRunDraws; ++i) {
        skipped += i % 9 == 5 ? 1 : 0;
    }
    g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", "4"}, {"VANTOR_MIN_RUN", "16"}};
    arena_budget = 64 * MiB;
    ::Test::LogCapture log;
    Common::Log::ResetLineLimits();
    Start(16);
    rasterizer->MapMemory(MappedEnd, 64 * MiB);
    PlaceLongRunVertices(VertexAddress);
    std::vector<u16> indices(12);
    std::iota(indices.begin(), indices.end(), u16{0});
    std::memcpy(guest.bytes.data() + (IndexAddress - Base), indices.data(), 24);
    HoldReplayUntilPublished();
    Submit(dcb);
    Sync();
    EXPECT_GE(rasterizer->GetDrawWorkerStats().runs, 1u) << NoRuns();
    EXPECT_GT(StopsFor(PartStopReason::IndexBuffer), 0u) << Stops();
    EXPECT_EQ(StopsFor(PartStopReason::IndexBuffer), AllStops()) << Stops();
    EXPECT_EQ(rasterizer->DrawsRecorded(), LongRunDraws - skipped) << Stops();
    EXPECT_EQ(rasterizer->LastSkipReason(), "index buffer in no GPU buffer");
    EXPECT_EQ(log.Count("is in no GPU buffer: the draw is skipped"), 16u)
        << "the first 16 of the limited line";
    EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
}

// Every ninth draw of a run reads its vertices through a descriptor of 2^28 records of 16
// bytes (4 GiB) that starts 256 bytes before the end of the mapped memory (2 MiB here, all of
// it resident from the first draw on): a part binds the mapped 256 bytes and draws, as it does
// a descriptor of just the 12 vertices. The size is a 64-bit product; in 32 bits it would be
// no bytes, and the draw would be handed back.
TEST_F(PartBuffersTest, AVertexBufferPast32BitsIsBoundUpToTheEndOfTheMappedMemory) {
    constexpr u64 Mapped = 2 * MiB;
    constexpr VAddr EndVertices = Base + Mapped - 0x100;
    PlacePrograms(0xD2A401E5);
    const VAddr near_table = PlaceTable(VertexAddress, 12);
    for (const u32 records : {12u, 1u << 28}) {
        SCOPED_TRACE(records);
        const VAddr end_table = PlaceTable(EndVertices, records);
        ::Test::Pm4Builder dcb;
        SetUpFetchDraw(dcb, near_table);
        const std::vector<u32> want = LongRun(
            dcb, [&](::Test::Pm4Builder& d) { SetTable(d, end_table); },
            [&](::Test::Pm4Builder& d) { SetTable(d, near_table); });
        g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", "4"}, {"VANTOR_MIN_RUN", "16"}};
        Make(16);
        rasterizer->PrepareRange(Base, Mapped);
        rasterizer->MapMemory(Base, Mapped);
        std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (TargetAddress - Base)),
                    Size * Size, Background);
        PlaceLongRunVertices(VertexAddress);
        PlaceLongRunVertices(EndVertices);
        HoldReplayUntilPublished();
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), LongRunDraws) << rasterizer->LastSkipReason();
        const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
        EXPECT_GE(runs.runs, 1u) << NoRuns();
        EXPECT_GT(runs.draws_by_parts, LongRunDraws / 4) << Stops();
        EXPECT_EQ(runs.hand_backs + runs.parts_stopped, 0u) << Stops();
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        Destroy();
    }
}

// Every ninth draw of a run fetches its vertices from a buffer of data format 0 (the console's
// invalid format), which names no vertex format: the draw is skipped with its reason and a
// warning, met by a part or by the draw-recording thread, on a device with dynamic vertex input
// as on one without (where no pipeline build is tried for it, at no draw). No vertex input
// without a format reaches the device, and the other draws draw.
TEST_F(PartBuffersTest, AVertexBufferOfDataFormatZeroSkipsItsDraw) {
    PlacePrograms(0xD2A401F1);
    const VAddr near_table = PlaceTable(VertexAddress, 12);
    const VAddr invalid_table = PlaceTable(VertexAddress, 12, FloatXyzw & ~(0xFu << 15));
    struct Case {
        const char* name;
        const char* workers;
        bool static_input;
    };
    for (const Case& c : {Case{"dynamic vertex input, no workers", "0", false},
                          Case{"dynamic vertex input, four workers", "4", false},
                          Case{"static vertex input, four workers", "4", true}}) {
        SCOPED_TRACE(c.name);
        ::Test::Pm4Builder dcb;
        SetUpFetchDraw(dcb, near_table);
        LongRun(
            dcb, [&](::Test::Pm4Builder& d) { SetTable(d, invalid_table); },
            [&](::Test::Pm4Builder& d) { SetTable(d, near_table); });
        const auto drawn = [](u32 i) { return i % 9 != 5; };
        u32 draws = 0;
        for (u32 i = 0; i < LongRunDraws; ++i) {
            draws += drawn(i) ? 1 : 0;
        }
        g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", c.workers}, {"VANTOR_MIN_RUN", "16"}};
        mask_caps = nullptr;
        if (c.static_input) {
            mask_caps = [](PipelineDeviceCaps& caps) { caps.dynamic_vertex_input = false; };
        }
        ::Test::LogCapture log;
        Start(16);
        PlaceLongRunVertices(VertexAddress);
        HoldReplayUntilPublished();
        Submit(dcb);
        Sync();
        EXPECT_EQ(rasterizer->DrawsRecorded(), draws) << rasterizer->LastSkipReason();
        EXPECT_EQ(rasterizer->SkippedDraws(), LongRunDraws - draws);
        if (c.static_input) {
            EXPECT_NE(rasterizer->Pipelines()->LastSkipReason().find(
                          "Unknown data_format=0 and num_format=7"),
                      std::string::npos)
                << rasterizer->Pipelines()->LastSkipReason();
            // The pipeline with that vertex input is never tried: only the other draws' one
            // is built, once.
            EXPECT_EQ(log.Count("Compiling graphics pipeline"), 1u);
        } else {
            EXPECT_EQ(rasterizer->LastSkipReason(), "a vertex attribute of no vertex format");
        }
        EXPECT_TRUE(log.Contains("has no vertex format (data_format=0, num_format=7)"));
        EXPECT_EQ(CountWrongPixels(ReadTarget(), LongRunPicture(drawn)), 0u);
        Destroy();
    }
    mask_caps = nullptr;
}

// Every draw of a run reads 64 MiB of vertices through the fetch shader, which a part cannot
// bind: each hands its draw back at its vertex buffer before anything of the draw went into
// its piece, the vertex input neither, so no piece holds a command and none is played. The
// draw-recording thread draws them all.
TEST_F(PartBuffersTest, ADrawHandedBackAtItsVertexBufferLeavesNothingInThePiece) {
    PlacePrograms(0xD2A401E1);
    const VAddr table = PlaceTable(VertexAddress, static_cast<u32>(64 * MiB / 16));
    ::Test::Pm4Builder dcb;
    SetUpFetchDraw(dcb, table);
    const auto huge = [&](::Test::Pm4Builder& d) { SetTable(d, table); };
    const std::vector<u32> want = LongRun(dcb, huge, huge);
    g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", "4"}, {"VANTOR_MIN_RUN", "16"}};
    Make(16);
    rasterizer->PrepareRange(Base, 128 * MiB);
    rasterizer->MapMemory(Base, 128 * MiB);
    std::fill_n(reinterpret_cast<u32*>(guest.bytes.data() + (TargetAddress - Base)), Size * Size,
                Background);
    PlaceLongRunVertices(VertexAddress);
    ExpectHandedBackAt(dcb, PartStopReason::VertexBuffer, want);
    const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
    EXPECT_EQ(runs.draws_by_parts, 0u);
    EXPECT_EQ(runs.lists_handed, 0u) << "an empty piece is dropped";
    Destroy();
}

// Descriptor pools of 64 sets (the CPU device never runs out of pool memory), with the threads
// that took sets from each pool and the pools reset for reuse, while an object of it lives.
struct SmallDescriptorPools {
    static constexpr u32 SetsPerPool = 64;
    static inline std::mutex mutex;
    static inline PFN_vkAllocateDescriptorSets allocate = nullptr;
    static inline PFN_vkResetDescriptorPool reset = nullptr;
    static inline std::unordered_map<VkDescriptorPool, u32> sets;
    static inline std::unordered_map<VkDescriptorPool, std::set<std::thread::id>> takers;
    static inline u32 resets = 0;

    SmallDescriptorPools() {
        std::scoped_lock lock{mutex};
        sets.clear();
        takers.clear();
        resets = 0;
        allocate = Dispatch().vkAllocateDescriptorSets;
        reset = Dispatch().vkResetDescriptorPool;
        Dispatch().vkAllocateDescriptorSets = &Allocate;
        Dispatch().vkResetDescriptorPool = &Reset;
    }
    ~SmallDescriptorPools() {
        Dispatch().vkAllocateDescriptorSets = allocate;
        Dispatch().vkResetDescriptorPool = reset;
    }
    static VKAPI_ATTR VkResult VKAPI_CALL Allocate(VkDevice device,
                                                   const VkDescriptorSetAllocateInfo* info,
                                                   VkDescriptorSet* out) {
        {
            std::scoped_lock lock{mutex};
            u32& used = sets[info->descriptorPool];
            if (used + info->descriptorSetCount > SetsPerPool) {
                return VK_ERROR_OUT_OF_POOL_MEMORY;
            }
            used += info->descriptorSetCount;
            takers[info->descriptorPool].insert(std::this_thread::get_id());
        }
        return allocate(device, info, out);
    }
    static VKAPI_ATTR VkResult VKAPI_CALL Reset(VkDevice device, VkDescriptorPool pool,
                                                VkDescriptorPoolResetFlags flags) {
        {
            std::scoped_lock lock{mutex};
            sets[pool] = 0;
            ++resets;
        }
        return reset(device, pool, flags);
    }
};

// A pipeline of 32 storage buffers, more than the CPU device pushes, binds them through
// descriptor sets. Three frames of 2,000 draws of eight triangles, each draw's colour the sum
// of the 31 buffers of one of eight tables (every buffer adds to it, so a buffer bound wrong or
// not at all changes the pixel), colour and triangle changing between some draws: the same
// pictures as a CPU painter's model with no draw workers and with 1, 4 and 7, whose parts bind
// those draws themselves, each thread taking its sets from pools of its own. The pools fill,
// are retired and are reset for reuse only once the GPU passed the submission that played the
// pieces using them (the validation layer reports a pool reset while its sets are in use).
// With VANTOR_WORKER_DESC_SETS=0 no run starts for the pipeline.
TEST_F(PartBuffersTest, DrawsOfADescriptorSetPipelineAreBoundByPartsFromTheirOwnPools) {
    constexpr u32 Draws = 2000;
    constexpr u32 Frames = 3;
    constexpr u32 Shapes = 8;
    constexpr u32 Buffers = 31;
    constexpr VAddr DataBase = Base + 0x50000;
    const VAddr buffer_vs = PlaceProgram(memory, "vs_fetch_buffer", 0xD2A401B1);
    const VAddr sum_ps = PlaceProgram(memory, "ps_sum_31_buffers", 0xD2A401B2);
    std::array<std::vector<bool>, Shapes> coverage;
    std::vector<Vertex> vertices;
    for (u32 k = 0; k < Shapes; ++k) {
        const std::array<Vertex, 3> shape = GridTriangle(k);
        coverage[k] = ReferenceCoverage(shape);
        vertices.insert(vertices.end(), shape.begin(), shape.end());
    }
    // Colour c's buffers: the first adds 2/32 to each channel c has (and alpha), every other
    // one 1/32, so that the 31 add up to exactly 1. Their tables are in the command
    // processor's memory, where the shader translator reads them.
    std::array<VAddr, 8> tables{};
    for (u32 c = 0; c < 8; ++c) {
        std::vector<u32> table;
        for (u32 i = 0; i < Buffers; ++i) {
            const VAddr data = DataBase + (c * Buffers + i) * 16;
            table.insert(table.end(), {static_cast<u32>(data),
                                       static_cast<u32>(data >> 32) | 16u << 16, 1, FloatXyzw});
        }
        tables[c] = reinterpret_cast<VAddr>(memory.Place(table).data());
    }
    const auto place_buffers = [&] {
        for (u32 c = 0; c < 8; ++c) {
            for (u32 i = 0; i < Buffers; ++i) {
                const f32 share = i == 0 ? 2.0f / 32.0f : 1.0f / 32.0f;
                const std::array<f32, 4> values{c & 1 ? share : 0.0f, c & 2 ? share : 0.0f,
                                                c & 4 ? share : 0.0f, share};
                std::memcpy(guest.bytes.data() + (DataBase + (c * Buffers + i) * 16 - Base),
                            values.data(), 16);
            }
        }
    };
    std::vector<u32> want(Size * Size, Background);
    const auto paint = [&](u32 shape, u32 colour) {
        for (u32 p = 0; p < Size * Size; ++p) {
            want[p] = coverage[shape][p] ? ColourPixel(colour) : want[p];
        }
    };
    const auto set_colour = [&](::Test::Pm4Builder& dcb, u32 colour) {
        const VAddr table = tables[colour];
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_PS_0 - Regs::ShBase,
                     {static_cast<u32>(table), static_cast<u32>(table >> 32)});
    };
    const auto set_shape = [&](::Test::Pm4Builder& dcb, u32 shape) {
        const VAddr at = VertexAddress + 48 * shape;
        dcb.SetShReg(Regs::SPI_SHADER_USER_DATA_VS_0 + 4 - Regs::ShBase,
                     {static_cast<u32>(at), static_cast<u32>(at >> 32) | 16u << 16});
    };
    const auto start_stream = [&](::Test::Pm4Builder& dcb) {
        SetUpDraw(dcb, buffer_vs, sum_ps);
        dcb.SetShReg(Regs::SPI_SHADER_PGM_LO_PS - Regs::ShBase,
                     {static_cast<u32>(sum_ps >> 8), static_cast<u32>(sum_ps >> 40), 1 | 2u << 6,
                      2u << 1});
    };
    // The first stream draws every colour once, too few draws for a run: every buffer is the
    // buffer cache's before the frames.
    ::Test::Pm4Builder warm_up;
    start_stream(warm_up);
    for (u32 c = 0; c < 8; ++c) {
        set_colour(warm_up, c);
        set_shape(warm_up, c);
        warm_up.DrawIndexAuto(3);
        paint(c, c);
    }
    std::vector<::Test::Pm4Builder> frames(Frames);
    std::mt19937 random{17};
    for (::Test::Pm4Builder& dcb : frames) {
        start_stream(dcb);
        u32 colour = random() % 8;
        u32 shape = random() % Shapes;
        set_colour(dcb, colour);
        set_shape(dcb, shape);
        for (u32 i = 0; i < Draws; ++i) {
            const u32 r = random() % 16;
            if (r < 4) {
                colour = random() % 8;
                set_colour(dcb, colour);
            } else if (r < 7) {
                shape = random() % Shapes;
                set_shape(dcb, shape);
            }
            dcb.DrawIndexAuto(3);
            paint(shape, colour);
        }
    }
    struct Variant {
        const char* name;
        const char* workers;
        const char* desc_sets;
    };
    for (const Variant& v : {Variant{"no workers", "0", "1"}, Variant{"one worker", "1", "1"},
                             Variant{"four workers", "4", "1"},
                             Variant{"seven workers", "7", "1"},
                             Variant{"four workers, no sets on workers", "4", "0"}}) {
        SCOPED_TRACE(v.name);
        g_rasterizer_env = {{"VANTOR_DRAW_WORKERS", v.workers},
                            {"VANTOR_WORKER_DESC_SETS", v.desc_sets},
                            {"VANTOR_MIN_RUN", "16"}};
        ::Test::LogCapture log;
        const SmallDescriptorPools pools;
        Start(16);
        PlaceShape(VertexAddress, vertices);
        place_buffers();
        Submit(warm_up);
        Sync();
        // Each frame is submitted to the GPU and finished before the next.
        for (const ::Test::Pm4Builder& dcb : frames) {
            HoldReplayUntilPublished();
            Submit(dcb);
            Sync();
            Finish();
        }
        EXPECT_EQ(rasterizer->DrawsRecorded(), 8 + Frames * Draws)
            << rasterizer->LastSkipReason() << ": " << rasterizer->Pipelines()->LastSkipReason();
        const Rasterizer::DrawWorkerStats& runs = rasterizer->GetDrawWorkerStats();
        std::set<std::thread::id> takers;
        {
            std::scoped_lock lock{SmallDescriptorPools::mutex};
            for (const auto& [pool, threads] : SmallDescriptorPools::takers) {
                EXPECT_EQ(threads.size(), 1u) << "a pool taken from by one thread only";
                takers.insert(threads.begin(), threads.end());
            }
            // Pools filled and were used again, frame after frame.
            EXPECT_GT(SmallDescriptorPools::resets, 0u);
        }
        if (v.workers[0] == '0') {
            EXPECT_EQ(runs.runs, 0u);
            EXPECT_EQ(takers.size(), 1u);
        } else if (v.desc_sets[0] == '0') {
            EXPECT_EQ(runs.runs, 0u);
            EXPECT_GT(runs.no_run[static_cast<u32>(NoRunReason::NoPushDescs)], 0u) << NoRuns();
            EXPECT_EQ(takers.size(), 1u);
        } else {
            EXPECT_GT(runs.runs, 0u) << NoRuns();
            EXPECT_GT(runs.draws_by_parts, Frames * Draws / 4) << Stops();
            EXPECT_GT(runs.rebound_on_parts, Frames * Draws / 8) << Stops();
            EXPECT_EQ(runs.hand_backs + runs.parts_stopped, 0u) << Stops();
            // The draw-recording thread and workers took sets, each from its own pools.
            EXPECT_GE(takers.size(), 2u);
        }
        EXPECT_EQ(CountWrongPixels(ReadTarget(), want), 0u);
        EXPECT_EQ(log.Count("differed"), 0u);
        Destroy();
    }
}

#endif

} // namespace
} // namespace Render::Vk
