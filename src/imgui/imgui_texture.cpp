// The texture manager's worker: one thread, started with the first picture queued, that reads
// and decodes PNGs with libpng's simplified reader and passes them to the uploader. A picture
// dropped by every copy before its turn is skipped.

#include "imgui/imgui_texture.h"
#include "common/host/file_stream.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <png.h>
#include "common/logging/log.h"
#include "common/thread.h"

namespace ImGui {

// The state that all copies of a picture share. Copies own it, while the worker's queue holds it
// weakly, so dropping the last copy cancels a waiting job.
struct RefCountedTexture::Shared {
    ~Shared() {
        // Runs on whichever thread lets go last, which is the worker if the copies vanish during
        // decoding. A null id or a null releaser leaves nothing to call.
        if (const ImTextureID id = texture.load(std::memory_order_acquire); id && releaser) {
            releaser(id);
        }
    }

    std::filesystem::path path; ///< read on the worker when bytes is empty
    std::vector<u8> bytes;
    std::atomic<u32> width{0};
    std::atomic<u32> height{0};
    /// Published last (release), so that a reader that sees it sees the size too.
    std::atomic<ImTextureID> texture{nullptr};
    TextureReleaser releaser = nullptr; ///< written by the worker before the id
    // Set after every other field, so once it reads true the id and decoded no longer change.
    std::atomic<bool> done{false};
    std::atomic<bool> decoded{false};
};

namespace {

// Equals 67,108,864 bytes: a 4096 x 4096 picture at 4 bytes a pixel just fits, and one more row is
// refused.
constexpr u64 MaxPixelBytes = 64ull << 20;
constexpr u64 MaxFileBytes = 64ull << 20;

struct UploadPair {
    TextureUploader upload = nullptr;
    TextureReleaser release = nullptr;
};
std::mutex g_uploader_mutex;
UploadPair g_uploader;

// Copies both pointers under one lock, so an uploader is never paired with another one's releaser.
UploadPair Uploader() {
    std::scoped_lock lock{g_uploader_mutex};
    return g_uploader;
}

// A queue with one thread, started by Queue when none is running. After Stop has joined it, a
// later Queue starts a new one.
class Worker {
public:
    // Destroying a std::thread that is still joinable ends the program, so the join has to happen
    // first.
    ~Worker() { Stop(); }

    void Queue(std::weak_ptr<RefCountedTexture::Shared> job) {
        std::scoped_lock lock{mutex};
        if (!thread.joinable()) {
            stop = false;
            thread = std::thread{[this] { Run(); }};
        }
        jobs.push_back(std::move(job));
        cv.notify_one();
    }

    void Stop() {
        {
            // Setting stop under the mutex keeps the worker from missing the wake-up between
            // testing its condition and going to sleep.
            std::scoped_lock lock{mutex};
            stop = true;
            jobs.clear();
        }
        cv.notify_all();
        if (thread.joinable()) {
            // Joined with the mutex released, because Run needs it to wake and see stop. The
            // uploader runs on this thread and must not call Stop, as a thread can't join itself.
            thread.join();
        }
    }

private:
    void Run() {
        Common::SetCurrentThreadName("VantorEmberlin:ImGuiTextureManager");
        for (;;) {
            std::weak_ptr<RefCountedTexture::Shared> next;
            {
                std::unique_lock lock{mutex};
                cv.wait(lock, [this] { return stop || !jobs.empty(); });
                // Tested before the queue, so a stop wins over waiting jobs.
                if (stop) {
                    return;
                }
                next = std::move(jobs.front());
                jobs.pop_front();
            }
            // Holds the picture alive while it is processed. The mutex is already free here, so a
            // slow decode doesn't block Queue.
            if (auto job = next.lock()) {
                Process(*job);
            }
        }
    }

    static void Process(RefCountedTexture::Shared& job) {
        // A file that is missing, too large or cut short leaves bytes empty. DecodePng refuses
        // that, so each of these ends in the same warning and still counts as done.
        if (job.bytes.empty() && !job.path.empty()) {
            Common::Host::FileReadStream file{job.path};
            std::error_code ec;
            const auto size = std::filesystem::file_size(job.path, ec);
            if (file && !ec && size <= MaxFileBytes) {
                job.bytes.resize(size);
                file.read(reinterpret_cast<char*>(job.bytes.data()),
                          static_cast<std::streamsize>(size));
                if (!file) {
                    job.bytes.clear();
                }
            }
        }
        auto image = DecodePng(job.bytes);
        job.bytes = {};
        if (image) {
            job.width.store(image->width, std::memory_order_relaxed);
            job.height.store(image->height, std::memory_order_relaxed);
            // The release store publishes the two sizes above. It comes before the upload, so a
            // picture can be decoded with a size while its id is still null.
            job.decoded.store(true, std::memory_order_release);
            // Without an uploader the id stays null for good: the pixels are dropped here and the
            // job isn't queued again.
            if (const UploadPair pair = Uploader(); pair.upload) {
                // A plain field, made visible by the release store of the id below; the destructor
                // loads the id first and then reads it.
                job.releaser = pair.release;
                job.texture.store(pair.upload(*image), std::memory_order_release);
            }
        } else {
            LOG_WARNING(ImGui, "an overlay picture could not be decoded ({})",
                        job.path.empty() ? std::string{"from memory"} : job.path.string());
        }
        job.done.store(true, std::memory_order_release);
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::weak_ptr<RefCountedTexture::Shared>> jobs;
    bool stop = false;
    std::thread thread;
};

Worker& TheWorker() {
    static Worker worker;
    return worker;
}

} // namespace

std::optional<DecodedImage> DecodePng(std::span<const u8> bytes) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // Reads only the header, so the size can be checked before any pixel memory is set aside.
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        return std::nullopt;
    }
    // Has libpng convert palette, grey and 16-bit pictures to the 4 bytes a pixel that the size
    // below counts on.
    image.format = PNG_FORMAT_RGBA;
    // Widened before multiplying: PNG sides stay below 2^31, so the product fits in 64 bits.
    const u64 size = u64{image.width} * image.height * 4;
    if (image.width == 0 || image.height == 0 || size > MaxPixelBytes) {
        // A read that was begun but won't be finished leaves libpng's state allocated until this
        // call.
        png_image_free(&image);
        return std::nullopt;
    }
    DecodedImage out{image.width, image.height, std::vector<u8>(size)};
    // The row stride of 0 means tightly packed rows, width x 4 bytes each, as DecodedImage
    // expects.
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

RefCountedTexture RefCountedTexture::DecodePngFile(std::filesystem::path path) {
    RefCountedTexture texture;
    texture.shared = std::make_shared<Shared>();
    texture.shared->path = std::move(path);
    // Passed on as a weak pointer, so the caller has to keep a copy of the returned handle or the
    // picture is skipped.
    TheWorker().Queue(texture.shared);
    return texture;
}

RefCountedTexture RefCountedTexture::DecodePngMemory(std::span<const u8> bytes) {
    RefCountedTexture texture;
    texture.shared = std::make_shared<Shared>();
    // Copied before returning, so the caller's bytes need to last only for this call.
    texture.shared->bytes.assign(bytes.begin(), bytes.end());
    TheWorker().Queue(texture.shared);
    return texture;
}

ImTextureID RefCountedTexture::GetTexture() const {
    return shared ? shared->texture.load(std::memory_order_acquire) : nullptr;
}

bool RefCountedTexture::Done() const {
    // A default-made handle has no picture and answers false for good; test Empty before waiting
    // on it.
    return shared && shared->done.load(std::memory_order_acquire);
}

bool RefCountedTexture::Decoded() const {
    return shared && shared->decoded.load(std::memory_order_acquire);
}

u32 RefCountedTexture::Width() const {
    // Going through Decoded gives the acquire that makes the relaxed read of the size valid.
    return Decoded() ? shared->width.load(std::memory_order_relaxed) : 0;
}

u32 RefCountedTexture::Height() const {
    return Decoded() ? shared->height.load(std::memory_order_relaxed) : 0;
}

void SetTextureUploader(TextureUploader uploader, TextureReleaser releaser) {
    // Doesn't wait for an upload in progress: a picture that already took its copy of the pair
    // finishes with the old one.
    std::scoped_lock lock{g_uploader_mutex};
    g_uploader = {uploader, releaser};
}

void StopTextureWorker() {
    TheWorker().Stop();
}

} // namespace ImGui
