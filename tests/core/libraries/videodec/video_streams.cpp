/*
 * Makes the test streams by running ffmpeg and ffprobe through the shell and keeps each one in
 * memory until the program ends. GetStream looks a kind up in a static map; on a miss it has
 * MakePart encode each part and decode it back to reference pictures, joins the encoded parts into
 * one file, and has ffprobe list that file's packets and frames. Failed tool runs are recorded as
 * gtest failures. The map has no lock, so calls of GetStream must not overlap.
 */
#include "video_streams.h"
#include "support/test_env.h"
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

namespace Test {

namespace {

// A file that cannot be opened gives an empty vector, since the iterator then starts at its end.
std::vector<u8> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Run(const std::string& command) {
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    return status == 0;
}

std::string Output(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << command;
        return text;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        text.append(buffer, n);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return text;
}

/// The values of key in ffprobe's compact output ("a=1|b=2" lines), in order.
std::vector<u64> Values(const std::string& text, const std::string& key) {
    std::vector<u64> values;
    std::istringstream lines{text};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields{line};
        std::string field;
        while (std::getline(fields, field, '|')) {
            // The key has to stand at the start of a field, so "size" does not match "pkt_size=9".
            // The line "pos=0|size=812" gives 812 for it. stoull throws on text without a number,
            // such as "N/A".
            if (field.rfind(key + "=", 0) == 0) {
                values.push_back(std::stoull(field.substr(key.size() + 1)));
            }
        }
    }
    return values;
}

struct Part {
    std::string encoder; ///< the ffmpeg output options
    u32 width;
    u32 height;
    int frames;
    bool converted; ///< not 4:2:0: the library scales with the fast bilinear scaler
};

std::string Quote(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

/// Encodes one part and appends its reference pictures.
bool MakePart(const std::filesystem::path& dir, const std::string& name, const Part& part,
              std::vector<VideoFrame>& reference) {
    const auto stream = dir / (name + ".bit");
    const auto raw = dir / (name + ".nv12");
    const std::string size = std::to_string(part.width) + "x" + std::to_string(part.height);
    // The pattern is made at an even size and scaled to the asked one (it rounds odd sizes).
    const std::string source = "testsrc2=size=" + std::to_string(part.width + part.width % 2) +
                               "x" + std::to_string(part.height + part.height % 2) +
                               ":rate=25,scale=" + std::to_string(part.width) + ":" +
                               std::to_string(part.height);
    if (!Run("ffmpeg -nostdin -v error -y -f lavfi -i '" + source + "' -frames:v " +
             std::to_string(part.frames) + " " + part.encoder + " " + Quote(stream)) ||
        !Run("ffmpeg -nostdin -v error -y -i " + Quote(stream) +
             (part.converted ? " -sws_flags fast_bilinear" : "") +
             " -pix_fmt nv12 -f rawvideo " + Quote(raw))) {
        return false;
    }
    const std::vector<u8> bytes = ReadBytes(raw);
    // Odd sizes round up for chroma only: 63 x 35 has 63 * 35 = 2205 luma bytes and 18 rows of 64
    // chroma bytes, 3357 in all.
    const u64 frame_size =
        u64{part.width} * part.height + u64{(part.width + 1) & ~1u} * ((part.height + 1) / 2);
    EXPECT_EQ(bytes.size(), frame_size * part.frames) << name;
    // A trailing piece shorter than a frame is not taken, so a short file gives fewer reference
    // pictures.
    for (u64 at = 0; at + frame_size <= bytes.size(); at += frame_size) {
        reference.push_back({part.width, part.height,
                             {bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + frame_size)}});
    }
    return true;
}

const std::string X264 = "-c:v libx264 -preset veryfast -x264-params bframes=2:b-adapt=0:log-level=error "
                         "-pix_fmt yuv420p -f h264";
const std::string X264_444 = "-c:v libx264 -preset veryfast -x264-params bframes=2:b-adapt=0:log-level=error "
                             "-pix_fmt yuv444p -f h264";
// GetStream searches this text for "hevc" to choose ffprobe's input format, so an HEVC encoder
// string must contain the word and an H.264 one must not.
const std::string X265 = "-c:v libx265 -preset ultrafast -x265-params log-level=error:bframes=2 "
                         "-pix_fmt yuv420p -f hevc";

// GetStream reads the first part without a check, so each new kind needs a case here. All parts of
// a kind must share one codec, as only the first part's encoder is looked at.
std::vector<Part> PartsOf(StreamKind kind) {
    switch (kind) {
    case StreamKind::H264_1080p:
        return {{X264, 1920, 1080, 8, false}};
    case StreamKind::H264_1922:
        return {{X264, 1922, 1080, 4, false}};
    case StreamKind::H264_Small:
        return {{X264, 64, 36, 12, false}};
    case StreamKind::Hevc_1080p:
        return {{X265, 1920, 1080, 4, false}};
    case StreamKind::Hevc_Small:
        return {{X265, 128, 72, 8, false}};
    case StreamKind::H264_444Odd:
        return {{X264_444, 63, 35, 6, true}};
    case StreamKind::H264_444Change:
        return {{X264_444, 640, 360, 4, true}, {X264_444, 1280, 720, 4, true}};
    }
    return {};
}

} // namespace

std::size_t VideoStream::UnitAt(u64 pos) const {
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (units[i].pos == pos) {
            return i;
        }
    }
    ADD_FAILURE() << "no access unit at " << pos;
    return 0;
}

const VideoStream& GetStream(StreamKind kind) {
    static TempDir dir;
    static std::map<StreamKind, std::unique_ptr<VideoStream>> made;
    // The entry is filled before any tool runs. After a failure the half-made stream therefore
    // stays in the map, and later calls return it without another try; tests that index the units
    // should first check that there are some. The unique_ptr keeps returned references valid while
    // other kinds are added.
    auto& slot = made[kind];
    if (slot) {
        return *slot;
    }
    slot = std::make_unique<VideoStream>();
    VideoStream& stream = *slot;
    const std::string name = "stream" + std::to_string(static_cast<int>(kind));
    const auto whole = dir.Path() / (name + ".bit");
    const std::vector<Part> parts = PartsOf(kind);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string part_name = name + "_" + std::to_string(i);
        if (!MakePart(dir.Path(), part_name, parts[i], stream.reference)) {
            return stream;
        }
        const std::vector<u8> bytes = ReadBytes(dir.Path() / (part_name + ".bit"));
        stream.bytes.insert(stream.bytes.end(), bytes.begin(), bytes.end());
    }
    {
        // The inner scope closes the file, so its data is written out before ffprobe opens it.
        std::ofstream out{whole, std::ios::binary};
        out.write(reinterpret_cast<const char*>(stream.bytes.data()),
                  static_cast<std::streamsize>(stream.bytes.size()));
    }
    const std::string format = parts[0].encoder.find("hevc") != std::string::npos ? "hevc" : "h264";
    const std::string packets =
        Output("ffprobe -v error -f " + format + " -show_entries packet=pos,size -of compact=p=0 " +
               Quote(whole));
    const std::vector<u64> sizes = Values(packets, "size");
    const std::vector<u64> positions = Values(packets, "pos");
    EXPECT_EQ(sizes.size(), positions.size());
    for (std::size_t i = 0; i < sizes.size() && i < positions.size(); ++i) {
        stream.units.push_back({positions[i], sizes[i]});
    }
    // ffprobe lists frames in the order they are shown, each with the position of the packet it
    // came from. UnitAt turns such a position into an index in decode order.
    stream.display_pos = Values(Output("ffprobe -v error -f " + format +
                                       " -show_entries frame=pkt_pos -of compact=p=0 " +
                                       Quote(whole)),
                                "pkt_pos");
    EXPECT_EQ(stream.display_pos.size(), stream.reference.size()) << name;
    return stream;
}

} // namespace Test
