// The audio decoder's costs: one second of MP3 and of AAC decoded through an instance's job
// (parser, decoder, 16-bit conversion, output writer) on 1, 4 and 16 instances against a bare
// libavcodec loop over the same bytes as often, and a 64-job batch from submission to the end of
// its wait against the host's condition-variable round trip. The streams are made at start with
// sox, lame and ffmpeg.

#include "bench/cv_ping_pong.h"
#include "bench/ratio_report.h"
#include "core/libraries/ajm/ajm.h"
#include "core/libraries/ajm/ajm_batch.h"
#include "core/libraries/ajm/ajm_context.h"
#include "core/libraries/ajm/ajm_instance.h"
#include "core/signals.h"
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using namespace Libraries::Ajm;

struct Streams {
    std::vector<u8> mp3;
    std::vector<u8> aac;
};

// Reads through stream iterators until the end of the file. A file that cannot be opened gives an
// empty vector and no error.
std::vector<u8> ReadAll(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The streams are made once, by the first caller, and then shared by reference. The benchmarks
// fetch them as an argument before their timed loop starts, so running the tools never counts as
// decoding time.
const Streams& GetStreams() {
    static const Streams streams = [] {
        // mkdtemp writes the folder's real name over the X's, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/vantor-audio-bench-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (dir == nullptr) {
            std::fprintf(stderr, "no temporary folder\n");
            std::exit(1);
        }
        const std::string d = dir;
        // Chained with && so that the one exit status checked below covers all three tools. Both
        // streams come from the same second of stereo tone at 44100 Hz.
        const std::string command =
            "cd '" + d + "' && sox -n -r 44100 -c 2 -b 16 tone.wav synth 1 sine 440 sine 660 && " +
            "lame --quiet -b 128 tone.wav tone.mp3 && ffmpeg -v error -i tone.wav -c:a aac " +
            "-b:a 128k -f adts tone.aac";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "sox, lame or ffmpeg failed\n");
            std::exit(1);
        }
        // Both files are in memory before the folder is removed.
        Streams s{ReadAll(d + "/tone.mp3"), ReadAll(d + "/tone.aac")};
        std::filesystem::remove_all(d);
        return s;
    }();
    return streams;
}

/// One job per instance per round, each decoding the whole stream, on state.range(0)
/// instances of one thread: the real-time factor is seconds of audio per second.
void DecodeJob(benchmark::State& state, AjmCodecType type, const std::vector<u8>& input,
               bool adts) {
    const auto count = static_cast<std::size_t>(state.range(0));
    // All instances write here in turn, as they run one after another. One second of 16-bit stereo
    // is 44100 * 2 * 2 = 176,400 bytes, so a whole stream fits in the 1 MiB.
    std::vector<u8> output(1 << 20);
    std::vector<std::unique_ptr<AjmInstance>> instances;
    for (std::size_t i = 0; i < count; ++i) {
        instances.push_back(AjmInstance::Create(type, 1 | (2 << 3)));
        if (!instances.back()) {
            state.SkipWithError("no decoder");
            return;
        }
    }
    u64 samples = 0;
    for (auto _ : state) {
        for (auto& instance : instances) {
            // The job is built anew for each run, so filling it in is part of the measured time.
            AjmJob job;
            job.flags = AjmFlagMultipleFrames | AjmFlagReset;
            job.input = input;
            if (adts) {
                job.init_params = std::array<u8, 8>{1, 0, 0, 0, 4, 0, 0, 0};
            }
            job.output_buffers.push_back({reinterpret_cast<u64>(output.data()), output.size()});
            instance->ExecuteJob(job);
            samples += instance->DecodedSamples();
        }
    }
    // kIsRate divides the value by the measured time. For example, 16 instances that decode 44,100
    // samples each give 16 seconds of audio per round; at 0.1 s a round that reads 160.
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(samples) / 44100.0, benchmark::Counter::kIsRate);
}

void BM_Mp3Job(benchmark::State& state) {
    DecodeJob(state, AjmCodecType::Mp3Dec, GetStreams().mp3, false);
}
// The argument becomes part of the name, as in BM_Mp3Job/4, and the table in main refers to the
// benchmarks by these names.
BENCHMARK(BM_Mp3Job)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_AacJob(benchmark::State& state) {
    DecodeJob(state, AjmCodecType::M4aacDec, GetStreams().aac, true);
}
BENCHMARK(BM_AacJob)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

/// Parser (MP3) or ADTS lengths (AAC), send and receive: libavcodec with nothing around it.
void BareLoop(benchmark::State& state, AVCodecID id, const std::vector<u8>& input) {
    const AVCodec* codec = avcodec_find_decoder(id);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (auto _ : state) {
        // The argument counts rounds over the stream here, where DecodeJob has that many
        // instances. A fresh context each round keeps decoder state from running over from the
        // stream's end to its start.
        for (long round = 0; round < state.range(0); ++round) {
            AVCodecContext* context = avcodec_alloc_context3(codec);
            avcodec_open2(context, codec, nullptr);
            AVCodecParserContext* parser =
                id == AV_CODEC_ID_MP3 ? av_parser_init(codec->id) : nullptr;
            std::size_t at = 0;
            while (at < input.size()) {
                if (parser != nullptr) {
                    u8* data = nullptr;
                    int size = 0;
                    // The parser returns how many bytes it consumed, which moves the position on
                    // even when no whole frame has come together yet and size stays 0.
                    at += av_parser_parse2(parser, context, &data, &size, input.data() + at,
                                           static_cast<int>(input.size() - at), AV_NOPTS_VALUE,
                                           AV_NOPTS_VALUE, 0);
                    if (size == 0) {
                        continue;
                    }
                    packet->data = data;
                    packet->size = size;
                } else {
                    const u8* h = input.data() + at;
                    // The ADTS frame length has 13 bits, spread over three header bytes: two low
                    // bits, eight bits, three high bits. With 0x80, 0x2E, 0x7F that is 0 + 368 + 3
                    // = 371 bytes, header included.
                    const std::size_t length = ((h[3] & 3u) << 11) | (h[4] << 3) | (h[5] >> 5);
                    // A length below the 7 bytes of the header cannot be a frame, and a length of
                    // 0 would keep the loop in place for ever. A frame cut off by the end of the
                    // input ends the round too.
                    if (length < 7 || at + length > input.size()) {
                        break;
                    }
                    packet->data = const_cast<u8*>(h);
                    packet->size = static_cast<int>(length);
                    at += length;
                }
                avcodec_send_packet(context, packet);
                // One packet may give no frame or several, so the decoder is emptied before the
                // next packet is sent.
                while (avcodec_receive_frame(context, frame) == 0) {
                    benchmark::DoNotOptimize(frame->data[0]);
                    av_frame_unref(frame);
                }
            }
            if (parser != nullptr) {
                av_parser_close(parser);
            }
            avcodec_free_context(&context);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
}

void BM_BareMp3Loop(benchmark::State& state) {
    BareLoop(state, AV_CODEC_ID_MP3, GetStreams().mp3);
}
BENCHMARK(BM_BareMp3Loop)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_BareAacLoop(benchmark::State& state) {
    BareLoop(state, AV_CODEC_ID_AAC, GetStreams().aac);
}
BENCHMARK(BM_BareAacLoop)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

/// 64 statistics jobs in one batch, submitted and waited for.
void BM_Batch64SubmitToWait(benchmark::State& state) {
    // Google Benchmark may call this function several times while it settles the iteration count,
    // so contexts are stopped on entry as well as at the end.
    StopContexts();
    u32 context = 0;
    sceAjmInitialize(0, &context);
    alignas(8) static std::array<u8, 64 * 64> batch{};
    // Job i gets the 24 bytes from i * 24 on; the last one, job 63, ends exactly at byte 1536.
    alignas(8) static std::array<u8, 64 * 24> records{};
    u64 end = reinterpret_cast<u64>(batch.data());
    for (int i = 0; i < 64; ++i) {
        // Each call returns the address where the next job starts, so the jobs lie back to back
        // and the last return value gives the batch's size.
        end = AjmBatchJobControlBufferRa(end, AJM_STATISTICS_INSTANCE, 0x80000000ULL, 0, 0,
                                         reinterpret_cast<u64>(records.data() + i * 24), 24, 0);
    }
    const u32 size = static_cast<u32>(end - reinterpret_cast<u64>(batch.data()));
    // The batch is built once and submitted unchanged each time, so building it is not measured.
    for (auto _ : state) {
        u32 id = 0;
        if (sceAjmBatchStartBuffer(context, batch.data(), size, 0, nullptr, &id) != 0 ||
            sceAjmBatchWait(context, id, 0xFFFFFFFF, nullptr) != 0) {
            state.SkipWithError("batch failed");
            // Leaves by break, not return, so that the contexts are still stopped below.
            break;
        }
    }
    StopContexts();
}
// Measured by the wall clock, since CPU time would leave out the time this thread spends blocked
// in the wait. This also adds "/real_time" to the name used in main.
BENCHMARK(BM_Batch64SubmitToWait)->UseRealTime();

void BM_ConditionVariablePingPong(benchmark::State& state) {
    Bench::ConditionVariablePingPong(state);
}
BENCHMARK(BM_ConditionVariablePingPong)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // The program runs with the fault dispatcher, which arms the checked guest copies the
    // records and PCM go out through; without it they take the system-call path.
    Core::SignalDispatch::Instance();
    // Each row names a benchmark and its baseline exactly as registered, argument included. Equal
    // arguments on both sides mean that the stream is decoded equally often.
    return Bench::RunWithRatios(
        argc, argv,
        {{"BM_Mp3Job/1", "BM_BareMp3Loop/1", 1.3},
         {"BM_Mp3Job/4", "BM_BareMp3Loop/4", 1.3},
         {"BM_Mp3Job/16", "BM_BareMp3Loop/16", 1.3},
         {"BM_AacJob/1", "BM_BareAacLoop/1", 1.3},
         {"BM_AacJob/4", "BM_BareAacLoop/4", 1.3},
         {"BM_AacJob/16", "BM_BareAacLoop/16", 1.3},
         {"BM_Batch64SubmitToWait/real_time", "BM_ConditionVariablePingPong/real_time", 3.0}});
}
