// The video decoders' costs: a 1080p H.264 stream through the software decoder library (worker,
// NV12 conversion, copy into the game's frame buffers) against a bare libavcodec send/receive
// loop over the same packets, one access unit's way from SetDecodeInput to its picture against
// the bare send and receive, the NV12 copy's block and row paths against a memcpy of the
// picture's bytes, and the NV12 conversion against sws_scale alone. The streams are made at
// start with the ffmpeg command line.

#include "bench/ratio_report.h"
#include "core/libraries/videodec/decoder_common.h"
#include "core/libraries/videodec/nv12_frame.h"
#include "core/libraries/videodec/vdecsw.h"
#include "core/signals.h"
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace Libraries::Videodec;
using namespace Libraries::Vdecsw;

// An encoded stream kept whole, with its access units as offsets into bytes. Offsets, unlike
// pointers, stay valid when the struct is moved or copied.
struct Stream {
    std::vector<u8> bytes;
    std::vector<std::pair<u64, u64>> units; ///< position, size
};

// The whole-stream benchmarks decode the reordered one. The benchmarks that expect one picture for
// each unit sent need the low-delay one.
struct Streams {
    Stream reordered; ///< B-frames: pictures come out late
    Stream low_delay; ///< each access unit gives its picture at once
};

// A file that can't be opened gives an empty vector, not an error.
std::vector<u8> ReadAll(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Collects what the command writes to its standard output. A pipe that can't be opened gives an
// empty string, which MakeStream then meets as a stream with no packets.
std::string Output(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return text;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        // The buffer has no terminating zero, so the count from fread sets how much is appended.
        text.append(buffer, n);
    }
    pclose(pipe);
    return text;
}

// Encodes 60 frames at 30 a second, two seconds of 1080p, then has ffprobe list where each packet
// lies in the file. Either step failing ends the program, as no benchmark here could go on without
// its stream.
Stream MakeStream(const std::string& dir, const std::string& name, const std::string& params) {
    const std::string file = dir + "/" + name + ".h264";
    // The params go in unquoted so that the shell splits them into separate arguments; the file
    // name is quoted and stays one.
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:"
                                "rate=30 -frames:v 60 -c:v libx264 -preset veryfast " +
                                params + " -pix_fmt yuv420p -f h264 '" + file + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        std::exit(1);
    }
    Stream stream{ReadAll(file), {}};
    std::istringstream lines{Output("ffprobe -v error -f h264 -show_entries packet=pos,size "
                                    "-of csv=p=0 '" + file + "'")};
    std::string line;
    while (std::getline(lines, line)) {
        u64 size = 0;
        u64 pos = 0;
        // ffprobe prints fields in its own order, size before pos, whatever order they were asked
        // for. A line "1234,0" is read as size 1234 at position 0 and stored as the pair (0,
        // 1234). A line without two numbers, such as one with N/A for its position, is skipped.
        if (std::sscanf(line.c_str(), "%lu,%lu", &size, &pos) == 2) {
            stream.units.emplace_back(pos, size);
        }
    }
    if (stream.units.empty()) {
        std::fprintf(stderr, "ffprobe found no packets\n");
        std::exit(1);
    }
    return stream;
}

// The streams are made on the first call and shared by all later ones. Callers ask for them before
// their timed loop, so the encoding is never part of a measurement.
const Streams& GetStreams() {
    static const Streams streams = [] {
        // mkdtemp writes the folder's name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/vantor-video-bench-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (dir == nullptr) {
            std::fprintf(stderr, "no temporary folder\n");
            std::exit(1);
        }
        // Two B-frames with adaptive placement off give a fixed reordering pattern. The
        // zerolatency tune turns B-frames and lookahead off, so pictures are coded in display
        // order.
        Streams s{MakeStream(dir, "reordered", "-x264-params bframes=2:b-adapt=0:log-level=error"),
                  MakeStream(dir, "low_delay", "-tune zerolatency -x264-params log-level=error")};
        // Both streams are in memory by now, so the folder can go.
        std::filesystem::remove_all(dir);
        return s;
    }();
    return streams;
}

/// The packets with FFmpeg's padding, made once.
std::vector<std::vector<u8>> PaddedUnits(const Stream& stream) {
    std::vector<std::vector<u8>> units;
    for (const auto& [pos, size] : stream.units) {
        // libavcodec's bitstream readers may read past the end of a packet, so each unit gets
        // zeroed padding after its data. The vector's size therefore includes the padding; the
        // decode loops take the packet size from stream.units instead.
        std::vector<u8> unit(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(unit.data(), stream.bytes.data() + pos, size);
        units.push_back(std::move(unit));
    }
    return units;
}

// Owns one software decoder for a scope. The library's structures are built as plain byte arrays
// with fields at fixed offsets, so these offsets and sizes must match what the library reads.
struct VdecswDecoderHandle {
    VdecswDecoderHandle() {
        std::array<u8, 72> config{};
        const u64 size = 72;
        const u32 codec = 1;
        const s32 width = 1920;
        const s32 height = 1080;
        // The first 8 bytes hold the structure's own size, 72. The codec goes to bytes 12 to 15,
        // the width to 24 to 27 and the height to 28 to 31; the rest stays zero.
        std::memcpy(config.data(), &size, 8);
        std::memcpy(config.data() + 0x0C, &codec, 4);
        std::memcpy(config.data() + 0x18, &width, 4);
        std::memcpy(config.data() + 0x1C, &height, 4);
        std::array<u8, 72> resource{};
        std::memcpy(resource.data(), &size, 8);
        std::array<u8, 72> info{};
        std::memcpy(info.data(), &size, 8);
        sceVdecswCreateDecoder(config.data(), resource.data(), &handle);
        sceVdecswQueryDecoderMemoryInfo(config.data(), info.data());
        // Bytes 56 to 63 of the answer give the frame buffer size, which the benchmarks use to
        // allocate their output vector.
        std::memcpy(&buffer_size, info.data() + 0x38, 8);
    }
    ~VdecswDecoderHandle() { sceVdecswDeleteDecoder(handle); }

    // Six 64-bit fields make the 48 bytes named in the first one; the unit's index goes in the
    // last. The data is passed by address straight out of the stream, with no padded copy as in
    // the bare loops.
    s32 Input(const Stream& stream, std::size_t i) {
        std::array<u64, 6> input{48, reinterpret_cast<u64>(stream.bytes.data() + stream.units[i].first),
                                 stream.units[i].second, 0, 0, i};
        return sceVdecswSetDecodeInput(handle, input.data());
    }
    // Three 64-bit fields, 24 bytes: the size, the buffer's address and its capacity. The vector
    // must not be resized or destroyed while the decoder may still write to it.
    s32 Output(std::vector<u8>& buffer) {
        const std::array<u64, 3> frame_buffer{24, reinterpret_cast<u64>(buffer.data()),
                                              buffer.size()};
        return sceVdecswSetDecodeOutput(handle, frame_buffer.data());
    }

    u64 handle = 0;
    u64 buffer_size = 0;
};

// Each pass creates a decoder, queues the whole stream, then collects pictures until none is left.
// Creating and deleting the decoder is timed, as opening the codec is in BM_BareDecodeLoop.
void BM_VdecswStream(benchmark::State& state) {
    const Stream& stream = GetStreams().reordered;
    std::size_t pictures = 0;
    for (auto _ : state) {
        VdecswDecoderHandle decoder;
        std::vector<u8> buffer(decoder.buffer_size);
        for (std::size_t i = 0; i < stream.units.size(); ++i) {
            decoder.Input(stream, i);
        }
        // Ends the sequence so that pictures held back for reordering come out too; the loop below
        // then runs until the decoder has no more.
        sceVdecswFinalizeDecodeSequence(decoder.handle);
        while (true) {
            std::array<u8, 56> output{};
            // The size field is a little-endian 64-bit value in a zeroed array, so setting its
            // lowest byte to 56 sets all of it.
            output[0] = 56;
            decoder.Output(buffer);
            sceVdecswSyncDecodeOutput(decoder.handle, output.data());
            // The byte just after the size field tells whether a picture was given; zero ends the
            // loop before it is counted.
            if (output[8] == 0) {
                break;
            }
            ++pictures;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(pictures));
}
BENCHMARK(BM_VdecswStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same reordered stream through libavcodec alone. The padded units are made before the loop,
// so their copying isn't timed.
void BM_BareDecodeLoop(benchmark::State& state) {
    const Stream& stream = GetStreams().reordered;
    const auto units = PaddedUnits(stream);
    std::size_t pictures = 0;
    for (auto _ : state) {
        CodecPtr codec = OpenDecoder(true, 1920, 1080);
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        // Takes every picture that is ready. A negative result means either that more input is
        // needed or, after the flush, that the stream has ended.
        const auto drain = [&] {
            while (avcodec_receive_frame(codec.get(), frame) >= 0) {
                ++pictures;
                av_frame_unref(frame);
            }
        };
        for (std::size_t i = 0; i < units.size(); ++i) {
            // The packet only borrows the unit's memory: it has no buffer reference, so
            // av_packet_free leaves the data alone. The cast is there because the field isn't
            // const.
            packet->data = const_cast<u8*>(units[i].data());
            packet->size = static_cast<int>(stream.units[i].second);
            avcodec_send_packet(codec.get(), packet);
            // With B-frames a packet may give no picture or more than one, so the output is
            // emptied after each send. A decoder with full output would refuse the next packet.
            drain();
        }
        // A null packet starts the flush, and the drain after it gets the delayed pictures. A
        // flushed decoder takes no new packets, which is one reason the codec is opened again in
        // each pass.
        avcodec_send_packet(codec.get(), nullptr);
        drain();
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
    state.SetItemsProcessed(static_cast<int64_t>(pictures));
}
BENCHMARK(BM_BareDecodeLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

/// One access unit of a low-delay stream from SetDecodeInput to its picture in the frame
/// buffer (the stream is walked round, its first unit an IDR picture).
void BM_VdecswInputToPicture(benchmark::State& state) {
    const Stream& stream = GetStreams().low_delay;
    VdecswDecoderHandle decoder;
    std::vector<u8> buffer(decoder.buffer_size);
    std::size_t i = 0;
    for (auto _ : state) {
        std::array<u8, 56> output{};
        output[0] = 56;
        std::array<u8, 48> done{};
        // The frame buffer is queued before the input, so the picture has a place to go as soon as
        // it is decoded. The sync on the output then waits for the picture, and the sync on the
        // input takes back the finished unit.
        decoder.Output(buffer);
        decoder.Input(stream, i);
        sceVdecswSyncDecodeOutput(decoder.handle, output.data());
        sceVdecswSyncDecodeInput(decoder.handle, done.data());
        i = (i + 1) % stream.units.size();
    }
}
BENCHMARK(BM_VdecswInputToPicture)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSendReceive(benchmark::State& state) {
    const Stream& stream = GetStreams().low_delay;
    const auto units = PaddedUnits(stream);
    CodecPtr codec = OpenDecoder(true, 1920, 1080);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::size_t i = 0;
    for (auto _ : state) {
        packet->data = const_cast<u8*>(units[i].data());
        packet->size = static_cast<int>(stream.units[i].second);
        avcodec_send_packet(codec.get(), packet);
        // One receive for one send is enough because each low-delay unit gives its picture at
        // once. With the reordered stream this loop would fall behind.
        avcodec_receive_frame(codec.get(), frame);
        av_frame_unref(frame);
        i = (i + 1) % units.size();
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
}
BENCHMARK(BM_BareSendReceive)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Makes a picture with known contents for the copy and conversion benchmarks. NV12 has two planes,
// so the loop stops at the null third; YUV420P fills all three.
FramePtr MakeFrame(AVPixelFormat format, int width, int height) {
    FramePtr frame{av_frame_alloc()};
    frame->format = format;
    frame->width = width;
    frame->height = height;
    // Alignment 1: a 1920-wide picture's lines are exactly its width, as decoded NV12 is.
    av_frame_get_buffer(frame.get(), 1);
    // Both formats here carry their chroma at half height.
    for (int plane = 0; plane < 3 && frame->data[plane] != nullptr; ++plane) {
        // Rounded up so that an odd height keeps its last chroma row: 1080 gives 540, 1081 would
        // give 541.
        const int rows = plane == 0 ? height : (height + 1) / 2;
        // The planes are filled with 0x40, 0x60 and 0x80 over the full line size.
        std::memset(frame->data[plane], 0x40 + plane * 0x20,
                    static_cast<std::size_t>(frame->linesize[plane]) * rows);
    }
    return frame;
}

// Shared by the block and row benchmarks: the width alone decides which path CopyNV12Frame takes.
// The buffer is sized by LayoutOf, the layout the picture has in the game's memory, not by the
// frame's own lines.
void CopyNv12(benchmark::State& state, int width) {
    const FramePtr frame = MakeFrame(AV_PIX_FMT_NV12, width, 1080);
    const Nv12Layout layout = LayoutOf(width, 1080);
    std::vector<u8> buffer(layout.picture_size);
    for (auto _ : state) {
        CopyNV12Frame(buffer.data(), buffer.size(), *frame);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * layout.picture_size));
}
void BM_CopyNV12FrameBlock(benchmark::State& state) {
    CopyNv12(state, 1920);
}
BENCHMARK(BM_CopyNV12FrameBlock)->Unit(benchmark::kMicrosecond);
void BM_CopyNV12FrameRows(benchmark::State& state) {
    // Two pixels wider than the block case, which is enough to send the copy row by row.
    CopyNv12(state, 1922);
}
BENCHMARK(BM_CopyNV12FrameRows)->Unit(benchmark::kMicrosecond);

// Takes its size from the same LayoutOf call as CopyNv12, so each copy and its anchor count the
// same number of bytes.
void Memcpy(benchmark::State& state, int width) {
    const u64 size = LayoutOf(width, 1080).picture_size;
    std::vector<u8> source(size, 0x40);
    std::vector<u8> buffer(size);
    for (auto _ : state) {
        std::memcpy(buffer.data(), source.data(), size);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
void BM_MemcpyPicture1920(benchmark::State& state) {
    Memcpy(state, 1920);
}
BENCHMARK(BM_MemcpyPicture1920)->Unit(benchmark::kMicrosecond);
void BM_MemcpyPicture1922(benchmark::State& state) {
    Memcpy(state, 1922);
}
BENCHMARK(BM_MemcpyPicture1922)->Unit(benchmark::kMicrosecond);

void BM_ConvertNV12Frame(benchmark::State& state) {
    const FramePtr frame = MakeFrame(AV_PIX_FMT_YUV420P, 1920, 1080);
    // Declared outside the loop and passed in on each call, so a scaler context stored by the
    // first conversion can serve the later ones. The NV12 frame, in contrast, is new each time and
    // its release is timed.
    SwsPtr context;
    for (auto _ : state) {
        FramePtr nv12 = ConvertNV12Frame(context, *frame, false, Common::Log::Class::Lib_Vdecsw);
        benchmark::DoNotOptimize(nv12.get());
    }
}
BENCHMARK(BM_ConvertNV12Frame)->Unit(benchmark::kMicrosecond);

void BM_SwsScaleAlone(benchmark::State& state) {
    const FramePtr frame = MakeFrame(AV_PIX_FMT_YUV420P, 1920, 1080);
    FramePtr nv12{av_frame_alloc()};
    nv12->format = AV_PIX_FMT_NV12;
    nv12->width = 1920;
    nv12->height = 1080;
    // The destination frame and the context are made once, so the loop times only the scaling.
    av_frame_get_buffer(nv12.get(), 0);
    SwsContext* context = sws_getContext(1920, 1080, AV_PIX_FMT_YUV420P, 1920, 1080,
                                         AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr, nullptr,
                                         nullptr);
    for (auto _ : state) {
        // The whole picture goes in as one slice, from row 0 for 1080 rows. Source and destination
        // are the same size, so the work is the change of chroma layout.
        sws_scale(context, frame->data, frame->linesize, 0, 1080, nv12->data, nv12->linesize);
        benchmark::DoNotOptimize(nv12->data[0]);
    }
    sws_freeContext(context);
}
BENCHMARK(BM_SwsScaleAlone)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    // The fault dispatcher arms the checked guest copies the pictures go out through; without
    // it they take the system-call path.
    Core::SignalDispatch::Instance();
    // UseRealTime adds "/real_time" to a registered name, so rows for those benchmarks carry the
    // suffix and the others don't. Both sides of a pair work on the same stream or picture size,
    // which must stay so for the ratio to mean anything.
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_VdecswStream/real_time", "BM_BareDecodeLoop/real_time", 1.15},
         {"BM_VdecswInputToPicture/real_time", "BM_BareSendReceive/real_time", 1.15},
         {"BM_CopyNV12FrameBlock", "BM_MemcpyPicture1920", 1.5},
         {"BM_CopyNV12FrameRows", "BM_MemcpyPicture1922", 1.5},
         {"BM_ConvertNV12Frame", "BM_SwsScaleAlone", 1.1}});
}
