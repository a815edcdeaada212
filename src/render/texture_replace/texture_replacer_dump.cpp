// Texture dumps: the read-back recorded into the running command stream, and the writer
// thread that turns finished read-backs into .dds and .png files.

#include <chrono>
#include <cstring>
#include <fstream>
#include <stb_image_write.h>
#include <fmt/format.h>
#include <vulkan/vulkan_format_traits.hpp>
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/thread.h"
#include "render/buffer_cache/buffer.h"
#include "render/texture_cache/image.h"
#include "render/texture_replace/texture_replacer.h"
#include "render/vulkan/vk_instance.h"
#include "render/vulkan/vk_runtime.h"
#include "render/vulkan/vk_scheduler.h"

namespace Render {

/// One dump in flight: what is read back and where its files go. Releasing it gives back its
/// charge to the bytes in flight, whether its files were written or not.
struct TextureReplacer::DumpJob {
    // Path without an extension; Write appends ".dds" and ".png", so both files of one dump share
    // a stem.
    std::filesystem::path path;
    u32 vk_format = 0;
    u32 width = 0;
    u32 height = 0;
    u32 levels = 0;
    u32 dxgi_format = 0;
    u64 level0_size = 0;
    // Grows while WriteDump lays out the levels back to back, and ends as both the buffer's size
    // and the byte count written after the header.
    u64 total_size = 0;
    // Either buffer may be null: this one when the format has no DXGI number, rgba_buffer when no
    // .png can be made. Write checks each on its own.
    std::unique_ptr<Buffer> level_buffer;
    std::unique_ptr<Buffer> rgba_buffer;
    UniqueImage rgba_image;
    // Shared with the replacer, so a job that outlives it can still give back its charge.
    std::shared_ptr<std::atomic<u64>> in_flight;
    u64 estimate = 0;

    // The same estimate that WriteDump added is taken off here, so any path that drops the job,
    // written or not, keeps the counter balanced.
    ~DumpJob() {
        if (in_flight) {
            in_flight->fetch_sub(estimate);
        }
    }
    void Write() const;
};

/// The writer: a queue of finished dumps served by one thread, started with the first one.
/// The replacer owns it and closes it (writing what it holds); a dump the GPU finishes after
/// that is released unwritten.
struct TextureReplacer::DumpWriter {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<DumpJob>> queue;
    bool closed = false;
    bool writing = false;
    std::thread thread;

    // Called when the GPU has finished a dump. A closed queue drops the job after unlocking, so
    // freeing its buffers does not hold the mutex.
    void Push(std::shared_ptr<DumpJob> job) {
        std::unique_lock lock{mutex};
        if (closed) {
            lock.unlock();
            job.reset();
            return;
        }
        queue.push_back(std::move(job));
        // Checked under the mutex, so two pushes cannot both start a thread. Once closed is set
        // this point is not reached, and no thread starts after Close.
        if (!thread.joinable()) {
            thread = std::thread{[this] { Run(); }};
        }
        cv.notify_one();
    }

    void Run() {
        Common::SetCurrentThreadName("VantorEmberlin:TextureDump");
        std::unique_lock lock{mutex};
        while (true) {
            cv.wait(lock, [&] { return !queue.empty() || closed; });
            // Waking with an empty queue means closed. Jobs still queued at closing are written
            // first, because the queue is looked at before the flag matters.
            if (queue.empty()) {
                return;
            }
            std::shared_ptr<DumpJob> job = std::move(queue.front());
            queue.pop_front();
            writing = true;
            // File writing and PNG compression run without the mutex, so Push does not wait for
            // them.
            lock.unlock();
            job->Write();
            // Released after Write has closed its files, so a bytes-in-flight count of zero means
            // no write is still going on.
            job.reset();
            lock.lock();
            writing = false;
        }
    }

    void Close() {
        std::thread joined;
        {
            std::scoped_lock lock{mutex};
            closed = true;
            // The thread is moved out under the mutex but joined outside it, since Run needs the
            // mutex to finish. A second Close finds nothing to join.
            joined = std::move(thread);
            cv.notify_all();
        }
        if (joined.joinable()) {
            joined.join();
        }
    }
};

namespace {

void PutU32(std::array<u8, 148>& header, std::size_t offset, u32 value) {
    std::memcpy(header.data() + offset, &value, 4);
}

// stb's write callback. It appends, so the result is right however many pieces the encoder hands
// over.
void AppendBytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<u8>*>(context);
    const auto* bytes = static_cast<const u8*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

} // namespace

// Runs on the writer thread, after the GPU has finished the copies; nothing here touches the image
// or the replacer.
void TextureReplacer::DumpJob::Write() const {
    if (level_buffer) {
        // Memory that is not host coherent must be synced before the CPU reads what the GPU wrote,
        // or stale cache contents could reach the file.
        if (!level_buffer->IsCoherent()) {
            level_buffer->SyncMapped(0, total_size);
        }
        // The 148 bytes are the 4-byte magic, the 124-byte DDS header and the 20-byte DX10
        // extension that starts at offset 128. Fields not set below stay zero.
        std::array<u8, 148> header{};
        PutU32(header, 0, 0x20534444);
        PutU32(header, 4, 124);
        PutU32(header, 8, 0x000A1007);
        PutU32(header, 12, height);
        PutU32(header, 16, width);
        PutU32(header, 20, static_cast<u32>(level0_size));
        PutU32(header, 28, levels);
        PutU32(header, 76, 32);
        PutU32(header, 80, 4);
        PutU32(header, 84, 0x30315844);
        // Two or more levels also set the capability bits that announce a mip chain; a single
        // level is marked as a plain texture.
        PutU32(header, 108, levels >= 2 ? 0x401008 : 0x1000);
        PutU32(header, 128, dxgi_format);
        PutU32(header, 132, 3);
        // Array size one: a file holds a single layer, whichever one WriteDump was asked for.
        PutU32(header, 140, 1);
        const std::filesystem::path file = path.string() + ".dds";
        std::ofstream out{file, std::ios::binary | std::ios::trunc};
        out.write(reinterpret_cast<const char*>(header.data()), header.size());
        out.write(reinterpret_cast<const char*>(level_buffer->MappedData()),
                  static_cast<std::streamsize>(total_size));
        // A failed open leaves the stream in a failed state and turns the writes into no-ops, so
        // this one test covers the open as well.
        if (!out) {
            LOG_WARNING(Render_Vulkan, "Texture dump: could not write {}", file.string());
        }
    }
    if (rgba_buffer) {
        // Four bytes per pixel with no row padding, matching the tightly packed copy: 256x128
        // gives 131072 bytes and a stride of 1024.
        const u64 size = u64{width} * height * 4;
        if (!rgba_buffer->IsCoherent()) {
            rgba_buffer->SyncMapped(0, size);
        }
        std::vector<u8> png;
        if (stbi_write_png_to_func(&AppendBytes, &png, static_cast<int>(width),
                                   static_cast<int>(height), 4, rgba_buffer->MappedData(),
                                   static_cast<int>(width * 4)) != 0) {
            std::ofstream out{path.string() + ".png", std::ios::binary | std::ios::trunc};
            if (out) {
                out.write(reinterpret_cast<const char*>(png.data()),
                          static_cast<std::streamsize>(png.size()));
            }
        }
    }
}

// Records the read-back into the current command buffer and leaves the files to the writer. False
// means nothing was recorded or charged; true means the job is under way, not that its files exist
// yet.
bool TextureReplacer::WriteDump(Image& image, u64 number, const std::filesystem::path& folder,
                                u64 limit, u32 layer) {
    // A dump reads the game's own data: the native backing for the read-back, the scaled one
    // shown again afterwards.
    struct NativeForDump {
        Image& image;
        bool scaled;
        explicit NativeForDump(Image& i)
            : image{i}, scaled{i.scaled_backing && i.backing == i.scaled_backing.get()} {
            image.LeaveScaledBacking();
        }
        // Runs on every return, the early refusals included, so a scaled image is never left on
        // its native backing by a dump.
        ~NativeForDump() {
            if (scaled && image.scaled_backing) {
                image.backing = image.scaled_backing.get();
                if (g_image_changed_hook) {
                    g_image_changed_hook(image);
                }
            }
        }
    } native{image};

    const ImageInfo& info = image.info;
    // Copies to a buffer and blits into a single-sampled target's buffer path need a
    // single-sampled source, so both the description and the backing are checked.
    if (image.IsNull() || info.num_samples > 1 || layer >= LayerCount(info) ||
        image.backing->num_samples > 1) {
        return false;
    }
    // Charge for one dump: the RGBA8 picture plus the guest size, standing in for the level data.
    // A 1024x1024 texture with 1 MiB of guest data costs 4 + 1 = 5 MiB, so 51 of them fit under a
    // 256 MiB limit and the 52nd is refused.
    const u64 estimate = u64{4} * info.width * info.height + info.guest_size;
    if (dump_bytes_in_flight->load() + estimate > limit) {
        return false;
    }
    const u32 f = info.format;
    const bool depth = f == VK_FORMAT_D32_SFLOAT || f == VK_FORMAT_D32_SFLOAT_S8_UINT;
    // The depth aspect of D32 copies out as one 32-bit float per texel, so it is described as R32;
    // stencil is not read.
    const u32 vk_format = depth ? VK_FORMAT_R32_SFLOAT : f;
    const VkImageAspectFlags aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    if ((image.aspect_mask & aspect) == 0 || MipLevelSize(vk_format, info.width, info.height, 0) == 0) {
        return false; // no copy of a defined size can read it
    }
    // Depth gives level 0 only. A mip count of zero is taken as one.
    const u32 levels = depth ? 1u : std::max<u32>(info.mip_levels, 1);
    // The .png comes from a blit into RGBA8, which needs blit-source support and cannot turn depth
    // into colour.
    const bool png = !depth && (instance.GetFormatFeatureFlags(static_cast<VkFormat>(f)) &
                                VK_FORMAT_FEATURE_2_BLIT_SRC_BIT) != 0;
    const u32 dxgi = ToDxgiFormat(vk_format);
    // Without a DXGI number there is no .dds, but a blittable format still gets its .png. Only
    // when neither is possible is the dump refused.
    if (dxgi == 0 && !png) {
        return false;
    }
    // Charged after the last refusal; from here the job's destructor is what gives it back.
    dump_bytes_in_flight->fetch_add(estimate);
    if (!writer) {
        writer = std::make_shared<DumpWriter>();
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);

    auto job = std::make_shared<DumpJob>();
    job->in_flight = dump_bytes_in_flight;
    job->estimate = estimate;
    // For number 0x1234, a 256x128 BC7 texture is named "0000000000001234_256x128_Bc7UnormBlock".
    // The 16 leading digits are what KeyOfFileName reads back.
    job->path = folder / fmt::format("{:016x}_{}x{}_{}", number, info.width, info.height,
                                     FormatName(vk_format));
    job->vk_format = vk_format;
    job->width = info.width;
    job->height = info.height;
    job->levels = levels;
    job->dxgi_format = dxgi;
    job->level0_size = MipLevelSize(vk_format, info.width, info.height, 0);

    constexpr u64 Transfer = VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_BLIT_BIT;
    // Copies and blits are not allowed inside a rendering scope, so it is ended before anything is
    // recorded, and the layout transition is flushed ahead of the first copy.
    scheduler.EndRendering();
    runtime.TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, Transfer,
                            VK_ACCESS_2_TRANSFER_READ_BIT);
    runtime.FlushBarriers();
    const VkCommandBuffer cmd = scheduler.CommandBuffer();
    const VkImage source = image.Handle();
    if (dxgi != 0) {
        boost::container::small_vector<VkBufferImageCopy, 16> regions;
        for (u32 i = 0; i < levels; ++i) {
            VkBufferImageCopy region{};
            // The running total is this level's offset. For a 256x256 BC7 texture level 0 sits at
            // 0 with 65536 bytes, level 1 at 65536 with 16384, level 2 at 81920.
            region.bufferOffset = job->total_size;
            region.imageSubresource = {aspect, i, layer, 1};
            region.imageExtent = {LevelExtent(info.width, i), LevelExtent(info.height, i), 1};
            regions.push_back(region);
            job->total_size += MipLevelSize(vk_format, info.width, info.height, i);
        }
        job->level_buffer = std::make_unique<Buffer>(instance, 0, job->total_size,
                                                     MemoryUsage::HostCached, "texture dump");
        Vk::Dispatch().vkCmdCopyImageToBuffer(cmd, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                              job->level_buffer->Handle(),
                                              static_cast<u32>(regions.size()), regions.data());
    }
    if (png) {
        const bool srgb = std::string_view{vk::componentNumericFormat(
                              static_cast<vk::Format>(f), 0)} == "SRGB";
        VkImageCreateInfo create{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        create.imageType = VK_IMAGE_TYPE_2D;
        // An sRGB source gets an sRGB target, so the blit's decoding and encoding cancel out. A
        // UNORM target would store linear values and the .png would look too dark.
        create.format = srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
        create.extent = {info.width, info.height, 1};
        create.mipLevels = 1;
        create.arrayLayers = 1;
        create.samples = VK_SAMPLE_COUNT_1_BIT;
        create.tiling = VK_IMAGE_TILING_OPTIMAL;
        create.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        create.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        job->rgba_image = UniqueImage{instance.GetDevice(), &instance.GetAllocator()};
        // On failure rgba_buffer stays null and Write skips the .png; a recorded .dds copy still
        // goes ahead.
        if (job->rgba_image.TryCreate(create) == VK_SUCCESS) {
            const VkImage rgba = job->rgba_image.image;
            const auto barrier = [&](u64 src_access, u64 dst_access, VkImageLayout from,
                                     VkImageLayout to) {
                const VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2,
                                              nullptr,
                                              Transfer,
                                              src_access,
                                              Transfer,
                                              dst_access,
                                              from,
                                              to,
                                              VK_QUEUE_FAMILY_IGNORED,
                                              VK_QUEUE_FAMILY_IGNORED,
                                              rgba,
                                              {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
                const VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO, nullptr, 0,
                                                  0, nullptr, 0, nullptr, 1, &b};
                Vk::Dispatch().vkCmdPipelineBarrier2(cmd, &dependency);
            };
            // The old contents may be discarded through the undefined layout because the blit
            // fills the whole image.
            barrier(0, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            VkImageBlit blit{};
            blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, layer, 1};
            blit.srcOffsets[1] = {static_cast<s32>(info.width), static_cast<s32>(info.height), 1};
            blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            // Equal extents on both sides make this a pure format conversion, texel for texel, so
            // nearest filtering loses nothing.
            blit.dstOffsets[1] = blit.srcOffsets[1];
            Vk::Dispatch().vkCmdBlitImage(cmd, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rgba,
                                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit,
                                          VK_FILTER_NEAREST);
            // Makes the blit's result visible to the following copy and moves the image to the
            // layout that copy reads from.
            barrier(VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
            job->rgba_buffer = std::make_unique<Buffer>(
                instance, 0, u64{info.width} * info.height * 4, MemoryUsage::HostCached,
                "texture dump rgba");
            VkBufferImageCopy region{};
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            region.imageExtent = {info.width, info.height, 1};
            Vk::Dispatch().vkCmdCopyImageToBuffer(cmd, rgba, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                                  job->rgba_buffer->Handle(), 1, &region);
        }
    }
    // Makes the transfer writes to both buffers visible to host reads; waiting for the GPU alone
    // does not guarantee that.
    const VkMemoryBarrier2 to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, Transfer,
                                   VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT,
                                   VK_ACCESS_2_HOST_READ_BIT};
    const VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO, nullptr, 0, 1, &to_host,
                                      0, nullptr, 0, nullptr};
    Vk::Dispatch().vkCmdPipelineBarrier2(cmd, &dependency);
    // A weak reference, so pending operations do not keep the writer alive. If it is gone by then,
    // the job is just released.
    std::weak_ptr<DumpWriter> to{writer};
    // The closure owns the job, which keeps its buffers and the temporary image alive while the
    // GPU may still use them.
    scheduler.DeferPriorityOperation([job = std::move(job), to]() mutable {
        if (const auto w = to.lock()) {
            w->Push(std::move(job));
        }
        job.reset();
    });
    return true;
}

void TextureReplacer::CloseDumpWriter() {
    if (writer) {
        // The closed writer is kept, so a job arriving later finds the flag and is dropped.
        writer->Close();
    }
}

void TextureReplacer::WaitForDumps() {
    runtime.FlushBarriers();
    // The GPU has to finish first, since only then do jobs reach the writer. The polling after it
    // ends when all charges are returned, or after 20 seconds.
    scheduler.Wait(scheduler.CurrentTick());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (dump_bytes_in_flight->load() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
}

// Lists the prompts folder once per replacer. Keys of files already there count as dumped, so
// those textures are not written again.
void TextureReplacer::EnsurePromptKeys() {
    if (prompts_made) {
        return;
    }
    prompts_made = true;
    prompts_dir = options.engine_dir / "textures" / "prompts";
    std::error_code ec;
    std::filesystem::create_directories(prompts_dir, ec);
    std::error_code list_error;
    for (std::filesystem::directory_iterator it{prompts_dir, list_error}, end;
         !list_error && it != end; it.increment(list_error)) {
        const std::string name = it->path().filename().string();
        // Shorter names cannot begin with a full 16-digit key.
        if (name.size() >= 16) {
            prompt_keys.insert(KeyOfFileName(name));
        }
    }
}

void TextureReplacer::AddPromptKeysForTest(u32 count) {
    EnsurePromptKeys();
    for (u32 i = 0; i < count; ++i) {
        prompt_keys.insert(0xF000'0000'0000'0000ull + i);
    }
}

// With dumping enabled, general textures go to dump_dir; otherwise only 128x128 single-layer BC3
// textures go to the prompts folder.
void TextureReplacer::NoteForDump(Image& image, u64 key) {
    const ImageInfo& info = image.info;
    if (dump_enabled) {
        if (dump_count >= MaxDumps || dumped_keys.contains(key) || !IsDumpable(image, 2048)) {
            return;
        }
        u32& c = dump_note_counts[info.guest_address];
        // Caps the dumps per guest address, so memory the game keeps rewriting cannot flood the
        // folder: 32 when both sides are below 1024, else 2. A 1024x512 texture gets 2.
        const u32 address_limit = (info.width < 1024 && info.height < 1024) ? 32 : 2;
        if (c >= address_limit) {
            return;
        }
        // Only a recorded dump is counted and remembered; one refused for the bytes in flight can
        // succeed on a later call.
        if (WriteDump(image, key, dump_dir, DumpLimit, 0)) {
            ++c;
            dumped_keys.insert(key);
            ++dump_count;
        }
        return;
    }
    if (info.width == 128 && info.height == 128 && info.array_layers == 1 &&
        (info.format == VK_FORMAT_BC3_UNORM_BLOCK || info.format == VK_FORMAT_BC3_SRGB_BLOCK)) {
        EnsurePromptKeys();
        // Stops at 600 keys, counting those found in the folder as well as new ones.
        if (prompt_keys.size() > 599 || prompt_keys.contains(key)) {
            return;
        }
        if (WriteDump(image, key, prompts_dir, DumpLimit, 0)) {
            prompt_keys.insert(key);
        }
    }
}

void TextureReplacer::DumpImage(Image& image, u64 number, const std::filesystem::path& folder) {
    if (IsDumpable(image, 2048)) {
        WriteDump(image, number, folder, TraceDumpLimit, 0);
    }
}

bool TextureReplacer::DumpImageLayers(Image& image, u64 number,
                                      const std::filesystem::path& folder) {
    const u32 layers = LayerCount(image.info);
    // Narrow layered images are dumped layer by layer, with the layer in the low 16 bits of the
    // number: 0x12 and layer 3 give 0x120003. True is returned here even if single layers were
    // refused.
    if (layers >= 2 && image.info.width <= 64) {
        for (u32 i = 0; i < layers; ++i) {
            WriteDump(image, (number << 16) | i, folder, TraceDumpLimit, i);
        }
        return true;
    }
    return IsDumpable(image, 4096) && WriteDump(image, number, folder, TraceDumpLimit, 0);
}

} // namespace Render
