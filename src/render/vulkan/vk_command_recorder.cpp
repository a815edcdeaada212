/*
 * Turns Vulkan calls into records that are replayed later, or issues them at once. A CommandSink
 * normally sends a call to the calling thread's current CommandList, else to the CommandRecorder's
 * ring, else straight to its command buffer. The ring's producer reserves, fills and commits one
 * record at a time; positions are published in batches, and the consumer thread replays the
 * records in order. A list can be filled on another thread and is replayed whole by
 * CommandList::Execute once closed. DynamicState sits in front and drops state that has not
 * changed. Ring positions are growing byte counts, masked only to address the ring.
 */
#include "render/vulkan/vk_command_recorder.h"

#include <algorithm>
#include <chrono>
#include <dlfcn.h>
#include <sched.h>
#include <vector>
#include <immintrin.h>
#include "common/ab_variant.h"
#include "common/perf.h"
#include "common/logging/log.h"
#include "common/sampler.h"
#include "common/thread.h"
#include "render/vulkan/vk_scheduler.h"

namespace Render::Vk {

namespace {

u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Precedes each ring record. A null `function` marks padding at the ring's end. `size` covers
// header and payload, so adding it to a record's position gives the next record.
struct Header {
    ReplayFunction function;
    u32 size;
    u32 reserved;
};
static_assert(sizeof(Header) == CommandRecorder::HeaderSize);

// The offset from the module's load base stays the same from run to run even when the module is
// loaded elsewhere. When dladdr cannot place the function, the absolute address is returned
// instead.
u64 ExecutableOffset(ReplayFunction function) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(function), &info) && info.dli_fbase) {
        return reinterpret_cast<u64>(function) - reinterpret_cast<u64>(info.dli_fbase);
    }
    return reinterpret_cast<u64>(function);
}

// How many times the consumer polls before it sleeps. On a machine with few cores a long spin
// would take time from the threads that produce the work. The answer is worked out once and kept.
u32 SpinLimit() {
    static const u32 limit = Common::HasFewCores() ? 64 : 2048;
    return limit;
}

} // namespace

// Frees the chunks without walking the records. A payload that owns heap memory is freed by its
// replay or its discard function, so one of the two must have run before.
CommandList::~CommandList() = default;

// Returns a reference, so the caller installs or clears the list for its own thread by assigning
// to it. While it is non-null, sinks used on this thread record into that list, even if they also
// have a recorder.
CommandList*& CommandList::Current() {
    thread_local CommandList* current = nullptr;
    return current;
}

// Appends a record and returns the place for its payload, which the caller must fill before Close.
// Bytes there may be left from an earlier use of the chunk. `discard` may be null when the payload
// owns nothing. A record never spans two chunks.
void* CommandList::Begin(ReplayFunction replay, u32 payload_size, DiscardFunction discard) {
    // Adds 32 bytes ahead of the payload and rounds up to 16: a payload of 20 bytes gives (20 +
    // 47) & ~15 = 64. Record sizes therefore stay multiples of 16.
    const u64 size = (u64{payload_size} + 47) & ~u64{15};
    ASSERT_MSG(size <= ChunkSize, "Recorded command too large: {} bytes", size);
    if (chunks.empty()) {
        chunks.emplace_back(new u8[ChunkSize]());
        current_chunk = 0;
        chunk_offset = 0;
    }
    if (ChunkSize - chunk_offset < size) {
        // A null replay function tells Walk that the rest of this chunk is unused. Without it, a
        // reused chunk would have Walk run an old record that still lies there. When less than a
        // header is left no mark is needed, because Walk's loop condition stops there by itself.
        if (ChunkSize - chunk_offset >= HeaderSize) {
            std::memset(chunks[current_chunk].get() + chunk_offset, 0, sizeof(ReplayFunction));
        }
        // After a reset the later chunks are still allocated, so a new one is made only when the
        // last has been used up.
        if (current_chunk + 1 == chunks.size()) {
            chunks.emplace_back(new u8[ChunkSize]());
        }
        ++current_chunk;
        chunk_offset = 0;
    }
    u8* record = chunks[current_chunk].get() + chunk_offset;
    const u32 size32 = static_cast<u32>(size);
    std::memcpy(record, &replay, sizeof(replay));
    std::memcpy(record + 8, &discard, sizeof(discard));
    std::memcpy(record + 16, &size32, sizeof(size32));
    chunk_offset += size;
    ++record_count;
    return record + HeaderSize;
}

// The release store makes all records written before it visible to the thread that sees `closed`
// set in Execute or Discard. Nothing may be added to the list after this.
void CommandList::Close() {
    closed.store(true, std::memory_order_release);
    closed.notify_all();
}

template <typename F>
void CommandList::Walk(F&& f) {
    // Chunks past `current_chunk` can hold records of an earlier, longer use, so they are not
    // visited. In the current chunk `chunk_offset` is the end; in the full ones before it the null
    // mark or the lack of room for a header is.
    for (u64 c = 0; c < chunks.size() && c <= current_chunk; ++c) {
        const u64 usable = c == current_chunk ? chunk_offset : ChunkSize;
        u8* base = chunks[c].get();
        u64 offset = 0;
        while (offset + HeaderSize <= usable) {
            ReplayFunction replay;
            DiscardFunction discard;
            u32 size;
            std::memcpy(&replay, base + offset, sizeof(replay));
            if (!replay) {
                break;
            }
            std::memcpy(&discard, base + offset + 8, sizeof(discard));
            std::memcpy(&size, base + offset + 16, sizeof(size));
            f(replay, discard, base + offset + HeaderSize);
            offset += size;
        }
    }
}

// Runs as a record itself: the payload is just the list's address, so the list must outlive the
// replay. It can be reached before the list is finished, which lets the list's place in the
// command order be fixed while another thread still fills it.
void CommandList::Execute(const void* payload, VkCommandBuffer* target) {
    CommandList* list;
    std::memcpy(&list, payload, sizeof(list));
    // Spins briefly for a list that is about to close and then blocks on the atomic. The second
    // loop checks again after each wake, as a wait may return early.
    for (u32 i = 0; i < 1024 && !list->closed.load(std::memory_order_acquire); ++i) {
        _mm_pause();
    }
    while (!list->closed.load(std::memory_order_acquire)) {
        list->closed.wait(false, std::memory_order_acquire);
    }
    list->Walk([target](ReplayFunction replay, DiscardFunction, void* record) {
        replay(record, target);
    });
    list->replayed.store(true, std::memory_order_release);
    list->replayed.notify_all();
}

// The counterpart of Execute for a list that will not be replayed: it gives each record's discard
// function the chance to free what the payload owns. Running both on the same contents would free
// that memory twice.
void CommandList::Discard() {
    while (!closed.load(std::memory_order_acquire)) {
        closed.wait(false, std::memory_order_acquire);
    }
    Walk([](ReplayFunction, DiscardFunction discard, void* record) {
        if (discard) {
            discard(record);
        }
    });
    replayed.store(true, std::memory_order_release);
    replayed.notify_all();
}

void CommandList::WaitAndReset() {
    while (!replayed.load(std::memory_order_acquire)) {
        replayed.wait(false, std::memory_order_acquire);
    }
    // The chunks keep their memory and old bytes, and only the position goes back to the start. A
    // list that is filled again and again thus stops allocating once it has reached its largest
    // size.
    current_chunk = 0;
    chunk_offset = 0;
    record_count = 0;
    closed.store(false, std::memory_order_release);
}

// Also gives the chunk memory back. The list stays usable: Begin finds no chunks and allocates the
// first one anew.
void CommandList::WaitAndRelease() {
    WaitAndReset();
    chunks.clear();
    chunks.shrink_to_fit();
}

namespace {

// Builds the dependency info at replay, because its pointers must refer to the payload where it
// now lies. More than four image barriers live in a heap array owned by the record; it is freed
// after the call, so a barrier record can be replayed only once.
void ReplayBarrier(const void* payload, VkCommandBuffer* target) {
    auto* p = static_cast<BarrierPayload*>(const_cast<void*>(payload));
    const VkDependencyInfo info{VK_STRUCTURE_TYPE_DEPENDENCY_INFO,
                                nullptr,
                                p->flags,
                                p->has_memory_barrier ? 1u : 0u,
                                p->has_memory_barrier ? &p->memory_barrier : nullptr,
                                0,
                                nullptr,
                                static_cast<u32>(p->image_count),
                                p->Images()};
    Dispatch().vkCmdPipelineBarrier2(*target, &info);
    if (p->image_capacity > 4) {
        delete[] p->images;
    }
}

void DiscardBarrier(void* payload) {
    auto* p = static_cast<BarrierPayload*>(payload);
    if (p->image_capacity > 4) {
        delete[] p->images;
    }
}

/// The descriptor record: a header, the writes, then their image, buffer and texel infos.
struct DescriptorRecord {
    u32 bind_point;
    u64 layout;
    u32 set_index;
    u32 write_count;
    u64 device;
    u64 set;
};

void ReplayDescriptorWrites(const void* payload, VkCommandBuffer* target) {
    auto* record = static_cast<DescriptorRecord*>(const_cast<void*>(payload));
    // The writes start right behind the fixed header. Their info pointers already refer to arrays
    // further on in this same record, so they are valid only while the record stays where it was
    // built.
    auto* writes = reinterpret_cast<VkWriteDescriptorSet*>(record + 1);
    const auto bind_point = static_cast<VkPipelineBindPoint>(record->bind_point);
    const auto layout = reinterpret_cast<VkPipelineLayout>(record->layout);
    auto& d = Dispatch();
    // A non-null set is updated here, at replay, and then bound; the handle is patched into the
    // writes first. A null set means push descriptors, where Vulkan ignores dstSet, so the writes
    // go out as recorded.
    if (record->set != 0) {
        const auto set = reinterpret_cast<VkDescriptorSet>(record->set);
        for (u32 i = 0; i < record->write_count; ++i) {
            writes[i].dstSet = set;
        }
        d.vkUpdateDescriptorSets(reinterpret_cast<VkDevice>(record->device), record->write_count,
                                 writes, 0, nullptr);
        d.vkCmdBindDescriptorSets(*target, bind_point, layout, record->set_index, 1, &set, 0,
                                  nullptr);
    } else {
        d.vkCmdPushDescriptorSetKHR(*target, bind_point, layout, record->set_index,
                                    record->write_count, writes);
    }
}

} // namespace

// The bytewise copy hands a heap array of images over to the record. The caller's payload must not
// free it; ReplayBarrier or DiscardBarrier does.
void CommandList::PipelineBarrier2(const BarrierPayload& payload) {
    void* out = Begin(&ReplayBarrier, sizeof(BarrierPayload), &DiscardBarrier);
    std::memcpy(out, &payload, sizeof(payload));
}

// Copies the writes and everything they point to into one record, so the caller's arrays may go as
// soon as this returns. The target is the thread's current list or, without one, the sink's
// recorder, which must then be non-null.
void RecordDescriptorWrites(const CommandSink& sink, VkPipelineBindPoint bind_point,
                            VkPipelineLayout layout, u32 set_index,
                            std::span<const VkWriteDescriptorSet> writes, VkDevice device,
                            VkDescriptorSet set) {
    u64 images = 0, buffers = 0, texels = 0;
    for (const auto& w : writes) {
        // The record outlives the caller's structures: an extension chain would dangle.
        ASSERT_MSG(w.pNext == nullptr, "Recorded descriptor writes cannot carry a pNext chain");
        // The first non-null pointer decides the kind. The copying loop below tests in the same
        // order; if the two disagreed, the infos would run past the space counted for them.
        if (w.pImageInfo) {
            images += w.descriptorCount;
        } else if (w.pBufferInfo) {
            buffers += w.descriptorCount;
        } else if (w.pTexelBufferView) {
            texels += w.descriptorCount;
        }
    }
    // On a 64-bit build the header is 40 bytes and a write 64. Two writes, one with two images and
    // one with one buffer, take 40 + 2 * 64 + 2 * 24 + 24 = 240 bytes.
    const u64 size = sizeof(DescriptorRecord) + writes.size() * sizeof(VkWriteDescriptorSet) +
                     images * sizeof(VkDescriptorImageInfo) +
                     buffers * sizeof(VkDescriptorBufferInfo) + texels * sizeof(VkBufferView);
    ASSERT_MSG(size <= CommandRecorder::MaxRecordSize, "Recorded command too large: {} bytes",
               size);
    CommandList* list = CommandList::Current();
    void* out = list ? list->Begin(&ReplayDescriptorWrites, static_cast<u32>(size))
                     : sink.recorder->BeginRecord(&ReplayDescriptorWrites, size);
    auto* record = static_cast<DescriptorRecord*>(out);
    *record = {static_cast<u32>(bind_point), reinterpret_cast<u64>(layout), set_index,
               static_cast<u32>(writes.size()), reinterpret_cast<u64>(device),
               reinterpret_cast<u64>(set)};
    auto* out_writes = reinterpret_cast<VkWriteDescriptorSet*>(record + 1);
    // The three info arrays follow one another without gaps, each starting where the count of the
    // one before ends. These pointers then move forward as the loop below hands out entries.
    auto* out_images = reinterpret_cast<VkDescriptorImageInfo*>(out_writes + writes.size());
    auto* out_buffers = reinterpret_cast<VkDescriptorBufferInfo*>(out_images + images);
    auto* out_texels = reinterpret_cast<VkBufferView*>(out_buffers + buffers);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        auto w = writes[i];
        const u32 n = w.descriptorCount;
        // Each copied write is redirected to its own slice of the record, and the pointers after
        // the chosen one are cleared so that none of the caller's addresses is kept. With images
        // of counts 2 and 3, the second write points at entry 2 of the image array.
        if (w.pImageInfo) {
            std::copy_n(w.pImageInfo, n, out_images);
            w.pImageInfo = out_images;
            w.pBufferInfo = nullptr;
            w.pTexelBufferView = nullptr;
            out_images += n;
        } else if (w.pBufferInfo) {
            std::copy_n(w.pBufferInfo, n, out_buffers);
            w.pBufferInfo = out_buffers;
            w.pTexelBufferView = nullptr;
            out_buffers += n;
        } else if (w.pTexelBufferView) {
            std::copy_n(w.pTexelBufferView, n, out_texels);
            w.pTexelBufferView = out_texels;
            out_texels += n;
        }
        out_writes[i] = w;
    }
    // A ring record becomes part of the stream only when it is committed, which must wait until
    // the writes are in place. A list needs no such step, as it is not read before Close.
    if (!list) {
        sink.recorder->CommitReserved();
    }
}

// Up to four regions are held inline, so common small copies need no allocation. Five or more go
// to a heap array that the returned object owns without a destructor to free it: whoever takes the
// value must see that Free is called once.
CopyRegionList CopyRegionList::From(std::span<const VkBufferCopy> regions) {
    CopyRegionList list{};
    list.count = regions.size();
    if (list.count > 4) {
        list.heap = new VkBufferCopy[list.count];
    }
    std::copy(regions.begin(), regions.end(), const_cast<VkBufferCopy*>(list.Data()));
    return list;
}

// Depends on `count` to know whether there is a heap array, so the count is cleared last. A second
// call on the same object does nothing, but a bytewise copy of it would still hold the old
// pointer.
void CopyRegionList::Free() {
    if (count > 4) {
        delete[] heap;
    }
    heap = nullptr;
    count = 0;
}

namespace {

void ReplayBufferCopy(const void* payload, VkCommandBuffer* target) {
    auto* p = static_cast<BufferCopyPayload*>(const_cast<void*>(payload));
    // With `ahead` set, the copy goes into that scheduler's upload command buffer, which is asked
    // for at replay and not when the copy was recorded. Otherwise it joins the main stream at its
    // place.
    const VkCommandBuffer cmd = p->ahead ? p->ahead->UploadCommandBufferForReplay() : *target;
    Dispatch().vkCmdCopyBuffer(cmd, p->source, p->destination,
                               static_cast<u32>(p->regions.count), p->regions.Data());
    p->regions.Free();
}

void DiscardBufferCopy(void* payload) {
    static_cast<BufferCopyPayload*>(payload)->regions.Free();
}

void RecordBufferCopy(const CommandSink& sink, const BufferCopyPayload& payload) {
    if (CommandList* list = CommandList::Current()) {
        std::memcpy(list->Begin(&ReplayBufferCopy, sizeof(payload), &DiscardBufferCopy), &payload,
                    sizeof(payload));
    } else {
        // Ring records carry no discard function, unlike the list records above. The regions are
        // freed by the replay, which each committed ring record reaches because Stop drains the
        // ring before it ends the consumer.
        sink.recorder->Write(&ReplayBufferCopy, payload);
    }
}

} // namespace

void CommandSink::CopyBuffer(VkBuffer source, VkBuffer destination,
                             std::span<const VkBufferCopy> regions) const {
    if (scheduler) {
        scheduler->CountSpan(SpanCounter::Copies);
    }
    // With nothing to defer to, the caller's span is passed straight on and no region list is
    // built.
    if (!CommandList::Current() && !recorder) {
        Dispatch().vkCmdCopyBuffer(command_buffer, source, destination,
                                   static_cast<u32>(regions.size()), regions.data());
        return;
    }
    RecordBufferCopy(*this, {CopyRegionList::From(regions), source, destination, nullptr});
}

// Records a copy for the upload command buffer instead of the one the draws go to. The sink must
// have a scheduler, as it is used without a check. The direct path needs both no current list and
// either no recorder or direct mode.
void CommandSink::CopyBufferAhead(VkBuffer source, VkBuffer destination,
                                  std::span<const VkBufferCopy> regions) const {
    if (!CommandList::Current() && (!scheduler->Recorder() || scheduler->IsDirectMode())) {
        Dispatch().vkCmdCopyBuffer(scheduler->UploadCommandBuffer(), source, destination,
                                   static_cast<u32>(regions.size()), regions.data());
        return;
    }
    // This sink takes the scheduler's recorder, whatever recorder the calling sink has. The last
    // member of the payload is what sends the copy to the upload buffer at replay.
    const CommandSink ring{scheduler->Recorder(), VK_NULL_HANDLE, scheduler};
    RecordBufferCopy(ring, {CopyRegionList::From(regions), source, destination, scheduler});
}

void CommandSink::PushDescriptorSet(VkDevice device, VkPipelineBindPoint bind_point,
                                    VkPipelineLayout layout, VkDescriptorSet set,
                                    std::span<const VkWriteDescriptorSet> writes) const {
    if (recorder || CommandList::Current()) {
        RecordDescriptorWrites(*this, bind_point, layout, 0, writes, device, set);
        return;
    }
    // The caller's writes are const and the set has to be filled in, so a copy is patched. The
    // info pointers can stay as they are, because the update happens before this returns.
    std::vector<VkWriteDescriptorSet> copy(writes.begin(), writes.end());
    for (auto& w : copy) {
        w.dstSet = set;
    }
    auto& d = Dispatch();
    d.vkUpdateDescriptorSets(device, static_cast<u32>(copy.size()), copy.data(), 0, nullptr);
    d.vkCmdBindDescriptorSets(command_buffer, bind_point, layout, 0, 1, &set, 0, nullptr);
}

void CommandSink::PipelineBarrier2(const VkDependencyInfo& info) const {
    CommandList* list = CommandList::Current();
    // The span counters belong to the thread that records the scheduler's own commands; a
    // draw worker's lists are not counted.
    if (scheduler && !list) {
        scheduler->CountBarrier(info);
    }
    if (!list && !recorder) {
        Dispatch().vkCmdPipelineBarrier2(command_buffer, &info);
        return;
    }
    // The recorded form has room for one memory barrier and a list of image barriers. Buffer
    // barriers or an extension chain would be lost in it, so callers that may record must not pass
    // them.
    ASSERT(info.memoryBarrierCount <= 1 && info.bufferMemoryBarrierCount == 0 &&
           info.pNext == nullptr);
    BarrierPayload payload{};
    payload.has_memory_barrier = info.memoryBarrierCount == 1;
    if (payload.has_memory_barrier) {
        payload.memory_barrier = info.pMemoryBarriers[0];
    }
    payload.flags = info.dependencyFlags;
    payload.image_count = info.imageMemoryBarrierCount;
    // The capacity is what the replay and discard functions test to decide on the delete: three
    // barriers give 4 and stay inline, six give 6 and use the heap. It must not exceed 4 without
    // an allocation.
    payload.image_capacity = std::max<u64>(4, payload.image_count);
    if (payload.image_count > 4) {
        payload.images = new VkImageMemoryBarrier2[payload.image_count];
    }
    std::copy_n(info.pImageMemoryBarriers, payload.image_count, payload.Images());
    if (list) {
        list->PipelineBarrier2(payload);
    } else {
        recorder->Write(&ReplayBarrier, payload);
    }
}

// Sends the state whose dirty bit is set and clears the bit. Values are copied into the lambdas,
// so later changes to this object cannot reach a command that is replayed afterwards. A value that
// matters only under some test waits, still dirty, until that test is on.
void DynamicState::Commit(const DynamicStateCaps& caps, const CommandSink& sink) {
    const auto take = [this](u32 bit) {
        if (!(dirty & bit)) {
            return false;
        }
        dirty &= ~bit;
        return true;
    };
    if (take(Viewports)) {
        struct P {
            // The count is capped at the array's 16 entries, so the replayed call cannot read
            // beyond the copied array.
            std::array<VkViewport, 16> v;
            u64 count;
        } p{viewports, std::min<u64>(viewport_count, 16)};
        sink.Emit([p](VkCommandBuffer cmd) {
            Dispatch().vkCmdSetViewportWithCount(cmd, static_cast<u32>(p.count), p.v.data());
        });
    }
    if (take(Scissors)) {
        struct P {
            std::array<VkRect2D, 16> r;
            u64 count;
        } p{scissors, std::min<u64>(scissor_count, 16)};
        sink.Emit([p](VkCommandBuffer cmd) {
            Dispatch().vkCmdSetScissorWithCount(cmd, static_cast<u32>(p.count), p.r.data());
        });
    }
    if (take(DepthTestEnable)) {
        const VkBool32 on = depth_test_enable;
        sink.Emit([on](VkCommandBuffer cmd) { Dispatch().vkCmdSetDepthTestEnable(cmd, on); });
    }
    if (take(DepthWriteEnable)) {
        const VkBool32 on = depth_write_enable;
        sink.Emit([on](VkCommandBuffer cmd) { Dispatch().vkCmdSetDepthWriteEnable(cmd, on); });
    }
    // The test flag is checked before the bit is taken. Set the compare op with the test off and
    // the bit survives; the next Commit with the test on sends the latest value. Swapping the
    // operands would lose it.
    if (depth_test_enable && take(DepthCompareOp)) {
        const auto op = static_cast<VkCompareOp>(depth_compare_op);
        sink.Emit([op](VkCommandBuffer cmd) { Dispatch().vkCmdSetDepthCompareOp(cmd, op); });
    }
    // Here the bit is taken first, so a device without depth bounds clears it and sends nothing,
    // and it does not come up again in each later Commit.
    if (take(DepthBoundsTestEnable) && caps.depth_bounds) {
        const VkBool32 on = depth_bounds_test_enable;
        sink.Emit(
            [on](VkCommandBuffer cmd) { Dispatch().vkCmdSetDepthBoundsTestEnable(cmd, on); });
    }
    if (depth_bounds_test_enable && take(DepthBounds) && caps.depth_bounds) {
        const f32 lo = depth_bounds_min, hi = depth_bounds_max;
        sink.Emit([lo, hi](VkCommandBuffer cmd) { Dispatch().vkCmdSetDepthBounds(cmd, lo, hi); });
    }
    if (take(DepthBiasEnable)) {
        const VkBool32 on = depth_bias_enable;
        sink.Emit([on](VkCommandBuffer cmd) { Dispatch().vkCmdSetDepthBiasEnable(cmd, on); });
    }
    if (depth_bias_enable && take(DepthBias)) {
        const f32 c = depth_bias_constant, cl = depth_bias_clamp, s = depth_bias_slope;
        sink.Emit(
            [c, cl, s](VkCommandBuffer cmd) { Dispatch().vkCmdSetDepthBias(cmd, c, cl, s); });
    }
    if (take(StencilTestEnable)) {
        const VkBool32 on = stencil_test_enable;
        sink.Emit([on](VkCommandBuffer cmd) { Dispatch().vkCmdSetStencilTestEnable(cmd, on); });
    }
    if (stencil_test_enable) {
        // Front and back go as one command when both are dirty and equal.
        const auto pair = [&](u32 front_bit, u32 back_bit, bool equal, auto&& emit) {
            // If both references are dirty and equal to 1, one command covers both faces. With 1
            // and 2, each face gets its own. If just the front is dirty, only the front is sent,
            // even when the values are equal.
            if ((dirty & front_bit) && (dirty & back_bit) && equal) {
                dirty &= ~(front_bit | back_bit);
                emit(VK_STENCIL_FACE_FRONT_AND_BACK, front);
                return;
            }
            if (take(front_bit)) {
                emit(VK_STENCIL_FACE_FRONT_BIT, front);
            }
            if (take(back_bit)) {
                emit(VK_STENCIL_FACE_BACK_BIT, back);
            }
        };
        // The four operations of a face go out in one Vulkan call, so the faces may share it only
        // if all four match.
        const bool same_ops = front.fail_op == back.fail_op && front.pass_op == back.pass_op &&
                              front.depth_fail_op == back.depth_fail_op &&
                              front.compare_op == back.compare_op;
        pair(StencilFrontOps, StencilBackOps, same_ops, [&](VkStencilFaceFlags face, const Stencil& s) {
            const Stencil v = s;
            sink.Emit([face, v](VkCommandBuffer cmd) {
                Dispatch().vkCmdSetStencilOp(cmd, face, static_cast<VkStencilOp>(v.fail_op),
                                             static_cast<VkStencilOp>(v.pass_op),
                                             static_cast<VkStencilOp>(v.depth_fail_op),
                                             static_cast<VkCompareOp>(v.compare_op));
            });
        });
        pair(StencilFrontReference, StencilBackReference, front.reference == back.reference,
             [&](VkStencilFaceFlags face, const Stencil& s) {
                 const u32 v = s.reference;
                 sink.Emit([face, v](VkCommandBuffer cmd) {
                     Dispatch().vkCmdSetStencilReference(cmd, face, v);
                 });
             });
        pair(StencilFrontWriteMask, StencilBackWriteMask, front.write_mask == back.write_mask,
             [&](VkStencilFaceFlags face, const Stencil& s) {
                 const u32 v = s.write_mask;
                 sink.Emit([face, v](VkCommandBuffer cmd) {
                     Dispatch().vkCmdSetStencilWriteMask(cmd, face, v);
                 });
             });
        pair(StencilFrontCompareMask, StencilBackCompareMask,
             front.compare_mask == back.compare_mask,
             [&](VkStencilFaceFlags face, const Stencil& s) {
                 const u32 v = s.compare_mask;
                 sink.Emit([face, v](VkCommandBuffer cmd) {
                     Dispatch().vkCmdSetStencilCompareMask(cmd, face, v);
                 });
             });
    }
    if (take(PrimitiveRestartEnable)) {
        const VkBool32 on = primitive_restart_enable;
        sink.Emit(
            [on](VkCommandBuffer cmd) { Dispatch().vkCmdSetPrimitiveRestartEnable(cmd, on); });
    }
    if (take(RasterizerDiscardEnable)) {
        const VkBool32 on = rasterizer_discard_enable;
        sink.Emit(
            [on](VkCommandBuffer cmd) { Dispatch().vkCmdSetRasterizerDiscardEnable(cmd, on); });
    }
    if (take(CullMode)) {
        const VkCullModeFlags mode = cull_mode;
        sink.Emit([mode](VkCommandBuffer cmd) { Dispatch().vkCmdSetCullMode(cmd, mode); });
    }
    if (take(FrontFace)) {
        const auto face = static_cast<VkFrontFace>(front_face);
        sink.Emit([face](VkCommandBuffer cmd) { Dispatch().vkCmdSetFrontFace(cmd, face); });
    }
    if (take(BlendConstants)) {
        const auto c = blend_constants;
        sink.Emit([c](VkCommandBuffer cmd) { Dispatch().vkCmdSetBlendConstants(cmd, c.data()); });
    }
    if (take(ColourWriteMasks) && caps.colour_write_mask) {
        const auto masks = colour_write_masks;
        sink.Emit([masks](VkCommandBuffer cmd) {
            Dispatch().vkCmdSetColorWriteMaskEXT(cmd, 0, 8, masks.data());
        });
    }
    if (take(LineWidth)) {
        const f32 width = line_width;
        sink.Emit([width](VkCommandBuffer cmd) { Dispatch().vkCmdSetLineWidth(cmd, width); });
    }
    // The feedback-loop dynamic state is newer than the installed headers: the device never
    // reports it here, so its bit waits.
    if (caps.feedback_loop && take(FeedbackLoop)) {
        dirty |= FeedbackLoopWritten;
    }
}

// Compares element by element in the given order, so the same bindings in another order count as
// different. That costs a repeated command at most, not a wrong one.
bool SameVertexInput(const VertexInputPayload& payload,
                     std::span<const VkVertexInputBindingDescription2EXT> bindings,
                     std::span<const VkVertexInputAttributeDescription2EXT> attributes) {
    if (payload.binding_count != bindings.size() || payload.attribute_count != attributes.size()) {
        return false;
    }
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const auto& x = payload.bindings[i];
        const auto& y = bindings[i];
        if (x.binding != y.binding || x.stride != y.stride || x.inputRate != y.inputRate ||
            x.divisor != y.divisor) {
            return false;
        }
    }
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        const auto& x = payload.attributes[i];
        const auto& y = attributes[i];
        if (x.location != y.location || x.binding != y.binding || x.format != y.format ||
            x.offset != y.offset) {
            return false;
        }
    }
    return true;
}

// Sends the vertex input only if it differs from `memo`, the last one sent, and returns whether it
// did. `vertex_input_again` forces a send even for equal input, for when the command buffer no
// longer holds the remembered state.
bool DynamicState::SetVertexInput(
    const CommandSink& sink, VertexInputPayload& memo,
    std::span<const VkVertexInputBindingDescription2EXT> bindings,
    std::span<const VkVertexInputAttributeDescription2EXT> attributes) {
    if (!vertex_input_again && SameVertexInput(memo, bindings, attributes)) {
        return false;
    }
    ASSERT(bindings.size() <= MaxRecordedList && attributes.size() <= MaxRecordedList);
    // Entries beyond the new counts keep old values. That is harmless, because both the comparison
    // and the replay stop at the counts.
    memo.binding_count = bindings.size();
    memo.attribute_count = attributes.size();
    std::copy(bindings.begin(), bindings.end(), memo.bindings.begin());
    std::copy(attributes.begin(), attributes.end(), memo.attributes.begin());
    sink.SetVertexInput(memo);
    vertex_input_again = false;
    return true;
}

// Remembers the last pipeline of each bind point and skips a repeated bind. The stale bit
// overrides the memory, so a rebind goes out even for the same handle. Any bind point other than
// compute is treated as graphics.
void DynamicState::BindPipeline(const CommandSink& sink, VkPipelineBindPoint bind_point,
                                VkPipeline pipeline) {
    const bool compute = bind_point == VK_PIPELINE_BIND_POINT_COMPUTE;
    VkPipeline& bound = compute ? bound_compute_pipeline : bound_graphics_pipeline;
    const u32 stale = compute ? ComputePipelineStale : GraphicsPipelineStale;
    if (bound == pipeline && (dirty & stale) == 0) {
        return;
    }
    sink.BindPipeline({bind_point, pipeline});
    bound = pipeline;
    dirty &= ~stale;
}

// The ring is left unwritten: the consumer reads only published records (padding included), so
// its pages are touched as records first reach them rather than all at the renderer's start.
CommandRecorder::CommandRecorder(Scheduler* scheduler_)
    : ring{new u8[RingSize]}, scheduler{scheduler_},
      publish_big{Common::IsAbVariant("publish_big")} {
    // The thread starts in the body, after all members have been initialised, since ConsumerLoop
    // uses them at once.
    consumer_thread = std::jthread([this](std::stop_token stop) { ConsumerLoop(stop); });
}

CommandRecorder::~CommandRecorder() {
    Stop();
}

// Draining comes first because the consumer leaves its loop on a stop request without looking for
// further records. The counter is raised after the request, so a consumer asleep on it wakes and
// sees the stop. A second call finds no joinable thread and returns.
void CommandRecorder::Stop() {
    if (!consumer_thread.joinable()) {
        return;
    }
    Drain();
    consumer_thread.request_stop();
    wake_counter.fetch_add(1, std::memory_order_acq_rel);
    wake_counter.notify_all();
    if (consumer_thread.joinable()) {
        consumer_thread.join();
    }
}

void CommandRecorder::Write(ReplayFunction function, const void* payload, u64 payload_size) {
    void* out = BeginRecord(function, payload_size);
    if (payload_size > 0) {
        std::memcpy(out, payload, payload_size);
    }
    Commit();
}

// Reserves space and writes the header, but leaves the record unpublished until it is committed.
// Only one record can be open at a time: a second call before the commit would start at the same
// position and overwrite the first.
void* CommandRecorder::BeginRecord(ReplayFunction function, u64 payload_size) {
    const u64 size = HeaderSize + ((payload_size + 15) & ~u64{15});
    ASSERT_MSG(size <= MaxRecordSize, "Recorded command too large: {} bytes", size);
    u64 offset = write_position & RingMask;
    // A record must lie in one piece, so one that does not fit before the ring's end starts again
    // at offset 0. With 48 bytes left and 64 needed, a 48-byte padding record fills the tail and
    // the position moves on by 48. Sizes are multiples of 16, the size of a header, so the padding
    // header has room.
    if (RingSize - offset < size) {
        const u64 left = RingSize - offset;
        Reserve(left);
        const Header padding{nullptr, static_cast<u32>(left), 0};
        std::memcpy(ring.get() + offset, &padding, sizeof(padding));
        // The padding is already complete, so it may count as written before the record proper
        // exists. The Reserve that follows may then publish it while it waits for space.
        write_position += left;
        reserved_end = write_position;
        offset = 0;
    }
    Reserve(size);
    const Header header{function, static_cast<u32>(size), 0};
    std::memcpy(ring.get() + offset, &header, sizeof(header));
    // Commit moves the write position here. Until then a publish, such as the one inside Reserve,
    // cannot expose the unfinished payload.
    reserved_end = write_position + size;
    return ring.get() + offset + HeaderSize;
}

void CommandRecorder::PublishInternal(bool always_wake) {
    last_published = write_position;
    // On x86 the exchange is a full barrier, which a plain store is not. It keeps the read of
    // `consumer_sleeping` below from passing it. Otherwise the producer could read "awake" while
    // the consumer, going to sleep, still read the old position, and the new records would wait
    // with nobody to wake the consumer.
    published.exchange(write_position, std::memory_order_acq_rel);
    if (always_wake || consumer_sleeping.load(std::memory_order_acquire)) {
        wake_counter.fetch_add(1, std::memory_order_acq_rel);
        wake_counter.notify_one();
    }
}

void CommandRecorder::Commit() {
    write_position = reserved_end;
    // With the A/B variant "publish_big", four times the bytes wait in the windows it runs in.
    const u64 threshold =
        publish_big && !Common::Perf::AbOffWindow.load(std::memory_order_relaxed) ? 0x4000 : 0x1000;
    // Small records gather until 4 KiB wait, or 16 KiB with the variant on, which saves shared
    // writes and wakes. The remainder is not published by time: it waits for more commits, a full
    // ring or Drain.
    if (write_position - last_published >= threshold) {
        PublishInternal(false);
    }
}

// Makes sure that n bytes after the write position are free. The cached consumer position can only
// be too old, which makes the ring look fuller than it is, so a pass on the cached value is
// correct and avoids reading the shared atomic.
void CommandRecorder::Reserve(u64 n) {
    if (write_position + n - cached_consumer <= RingSize) {
        return;
    }
    cached_consumer = consumer.load(std::memory_order_acquire);
    if (write_position + n - cached_consumer <= RingSize) {
        return;
    }
    // Needed before the wait: records held back by the commit threshold are unknown to the
    // consumer, so it could run dry and sleep while this thread waits for it to free their space.
    PublishInternal(true);
    const u64 start = NowNs();
    while (write_position + n - cached_consumer > RingSize) {
        sched_yield();
        cached_consumer = consumer.load(std::memory_order_acquire);
    }
    producer_stalls.fetch_add(1, std::memory_order_relaxed);
    producer_stall_ns.fetch_add(NowNs() - start, std::memory_order_relaxed);
}

// Returns when each committed record has been replayed; a record still open is not included. It
// must run on the producing thread, because it uses the producer's own positions. An already empty
// ring is not counted as a stall.
void CommandRecorder::Drain() {
    if (write_position != last_published) {
        PublishInternal(false);
    }
    if (consumer.load(std::memory_order_acquire) == write_position) {
        cached_consumer = write_position;
        return;
    }
    const u64 start = NowNs();
    // Short waits are spun out, and after 256 reads the core is offered to other threads, which
    // may include the consumer.
    for (u32 reads = 0; consumer.load(std::memory_order_acquire) != write_position; ++reads) {
        if (reads < 256) {
            _mm_pause();
        } else {
            sched_yield();
        }
    }
    cached_consumer = write_position;
    producer_stalls.fetch_add(1, std::memory_order_relaxed);
    producer_stall_ns.fetch_add(NowNs() - start, std::memory_order_relaxed);
}

void CommandRecorder::ReplayBindIndexBuffer(const void* payload, VkCommandBuffer* target) {
    const auto* p = static_cast<const BindIndexBufferPayload*>(payload);
    Dispatch().vkCmdBindIndexBuffer(*target, p->buffer, p->offset, p->index_type);
}

void CommandRecorder::ReplayDrawIndexed(const void* payload, VkCommandBuffer* target) {
    const auto* p = static_cast<const DrawIndexedPayload*>(payload);
    Dispatch().vkCmdDrawIndexed(*target, p->index_count, p->instance_count, p->first_index,
                                p->vertex_offset, p->first_instance);
}

namespace Replay {

namespace {
template <typename T>
const T& As(const void* payload) {
    return *static_cast<const T*>(payload);
}
} // namespace

void Draw(const void* payload, VkCommandBuffer* target) {
    const auto& p = As<DrawPayload>(payload);
    Render::Vk::Dispatch().vkCmdDraw(*target, p.vertex_count, p.instance_count, p.first_vertex,
                                     p.first_instance);
}
void DrawIndexedIndirectCount(const void* payload, VkCommandBuffer* target) {
    const auto& p = As<DrawIndirectCountPayload>(payload);
    Render::Vk::Dispatch().vkCmdDrawIndexedIndirectCount(
        *target, p.buffer, p.offset, p.count_buffer, p.count_offset, p.max_draw_count, p.stride);
}
void DrawIndirectCount(const void* payload, VkCommandBuffer* target) {
    const auto& p = As<DrawIndirectCountPayload>(payload);
    Render::Vk::Dispatch().vkCmdDrawIndirectCount(*target, p.buffer, p.offset, p.count_buffer,
                                                  p.count_offset, p.max_draw_count, p.stride);
}
void DrawIndexedIndirect(const void* payload, VkCommandBuffer* target) {
    const auto& p = As<DrawIndirectPayload>(payload);
    Render::Vk::Dispatch().vkCmdDrawIndexedIndirect(*target, p.buffer, p.offset, p.draw_count,
                                                    p.stride);
}
void DrawIndirect(const void* payload, VkCommandBuffer* target) {
    const auto& p = As<DrawIndirectPayload>(payload);
    Render::Vk::Dispatch().vkCmdDrawIndirect(*target, p.buffer, p.offset, p.draw_count, p.stride);
}
// Shares its name with the function that returns the Vulkan entry points. Inside this namespace a
// bare Dispatch() would find this one, so the calls here spell out Render::Vk::Dispatch().
void Dispatch(const void* payload, VkCommandBuffer* target) {
    const auto& p = As<DispatchPayload>(payload);
    Render::Vk::Dispatch().vkCmdDispatch(*target, p.x, p.y, p.z);
}
void DispatchIndirect(const void* payload, VkCommandBuffer* target) {
    const auto& p = As<DispatchIndirectPayload>(payload);
    Render::Vk::Dispatch().vkCmdDispatchIndirect(*target, p.buffer, p.offset);
}
void BindPipeline(const void* payload, VkCommandBuffer* target) {
    const auto& p = As<BindPipelinePayload>(payload);
    Render::Vk::Dispatch().vkCmdBindPipeline(*target, p.bind_point, p.pipeline);
}
void SetVertexInput(const void* payload, VkCommandBuffer* target) {
    const auto& p = As<VertexInputPayload>(payload);
    Render::Vk::Dispatch().vkCmdSetVertexInputEXT(
        *target, static_cast<u32>(p.binding_count), p.bindings.data(),
        static_cast<u32>(p.attribute_count), p.attributes.data());
}
void BindVertexBuffers(const void* payload, VkCommandBuffer* target) {
    const auto& p = As<BindVertexBuffersPayload>(payload);
    Render::Vk::Dispatch().vkCmdBindVertexBuffers(*target, p.first_binding,
                                                  static_cast<u32>(p.buffer_count),
                                                  p.buffers.data(), p.offsets.data());
}
// Sizes and strides are optional. A count of zero is turned into a null pointer, so that Vulkan
// does not read the array's contents as real values.
void BindVertexBuffers2(const void* payload, VkCommandBuffer* target) {
    const auto& p = As<BindVertexBuffers2Payload>(payload);
    Render::Vk::Dispatch().vkCmdBindVertexBuffers2(
        *target, p.first_binding, static_cast<u32>(p.buffer_count), p.buffers.data(),
        p.offsets.data(), p.size_count ? p.sizes.data() : nullptr,
        p.stride_count ? p.strides.data() : nullptr);
}

} // namespace Replay

namespace {
void NoDiscard(void*) {}
// Records a payload straight into the given list, whatever list is current on the thread. The
// payload is copied as bytes, so T must be trivially copyable and own nothing that a discard would
// have to free.
template <typename T>
void RecordInList(CommandList& list, ReplayFunction replay, const T& payload) {
    std::memcpy(list.Begin(replay, sizeof(T), &NoDiscard), &payload, sizeof(T));
}
} // namespace

// Chooses the target for one fixed-size payload. All three paths use the same replay function, so
// a command behaves alike whether deferred or direct. `list_backed` changes only which discard
// function is stored, and neither choice frees anything, so a payload that owns memory must not be
// sent this way.
template <typename T>
void CommandSink::Send(ReplayFunction replay, const T& payload, bool list_backed) const {
    if (CommandList* list = CommandList::Current()) {
        std::memcpy(list->Begin(replay, sizeof(T), list_backed ? &NoDiscard : nullptr), &payload,
                    sizeof(T));
    } else if (recorder) {
        recorder->Write(replay, payload);
    } else {
        // Replay functions take a pointer to a mutable handle, which this const method cannot give
        // to its own member. A replay function that changed the handle would change just this
        // copy.
        VkCommandBuffer target = command_buffer;
        replay(&payload, &target);
    }
}

void CommandSink::Draw(const DrawPayload& payload) const {
    Send(&Replay::Draw, payload);
}
void CommandSink::DrawIndexed(const DrawIndexedPayload& payload) const {
    Send(&CommandRecorder::ReplayDrawIndexed, payload);
}
void CommandSink::DrawIndirect(const DrawIndirectPayload& payload) const {
    Send(&Replay::DrawIndirect, payload);
}
void CommandSink::DrawIndexedIndirect(const DrawIndirectPayload& payload) const {
    Send(&Replay::DrawIndexedIndirect, payload);
}
void CommandSink::DrawIndirectCount(const DrawIndirectCountPayload& payload) const {
    Send(&Replay::DrawIndirectCount, payload);
}
void CommandSink::DrawIndexedIndirectCount(const DrawIndirectCountPayload& payload) const {
    Send(&Replay::DrawIndexedIndirectCount, payload);
}
void CommandSink::DispatchGroups(const DispatchPayload& payload) const {
    Send(&Replay::Dispatch, payload);
}
void CommandSink::DispatchIndirect(const DispatchIndirectPayload& payload) const {
    Send(&Replay::DispatchIndirect, payload);
}
void CommandSink::BindIndexBuffer(const BindIndexBufferPayload& payload) const {
    Send(&CommandRecorder::ReplayBindIndexBuffer, payload);
}
void CommandSink::BindPipeline(const BindPipelinePayload& payload) const {
    Send(&Replay::BindPipeline, payload);
}
void CommandSink::SetVertexInput(const VertexInputPayload& payload) const {
    Send(&Replay::SetVertexInput, payload, true);
}
void CommandSink::BindVertexBuffers(const BindVertexBuffersPayload& payload) const {
    Send(&Replay::BindVertexBuffers, payload, true);
}
void CommandSink::BindVertexBuffers2(const BindVertexBuffers2Payload& payload) const {
    Send(&Replay::BindVertexBuffers2, payload, true);
}

void CommandList::SetVertexInput(const VertexInputPayload& payload) {
    RecordInList(*this, &Replay::SetVertexInput, payload);
}
void CommandList::BindVertexBuffers(const BindVertexBuffersPayload& payload) {
    RecordInList(*this, &Replay::BindVertexBuffers, payload);
}
void CommandList::BindVertexBuffers2(const BindVertexBuffers2Payload& payload) {
    RecordInList(*this, &Replay::BindVertexBuffers2, payload);
}

// The consumer thread's body. `p` is the position replayed so far and `d` the last one published.
// It polls, then sleeps, and hands each published stretch to ReplayAt; only the replay counts as
// busy time.
void CommandRecorder::ConsumerLoop(std::stop_token stop) {
    Common::SetCurrentThreadName("VantorEmberlin:CommandRecorder");
    Common::SetCurrentThreadHighPriority();
    Common::PinCurrentThreadToPerformanceCores();
    Common::SpreadCurrentThread(2);
    Common::Sampler::Add("recorder");
    u64 p = 0;
    while (!stop.stop_requested()) {
        u64 d = published.load(std::memory_order_acquire);
        for (u32 i = 0; d == p && i < SpinLimit(); ++i) {
            _mm_pause();
            d = published.load(std::memory_order_acquire);
        }
        if (d == p) {
            // The order prevents a lost wake: announce the sleep, read the counter, then look at
            // `published` again. A publish before that look is seen by it; a later one finds the
            // flag set and raises the counter, so wait(seen) returns at once or is woken.
            consumer_sleeping.store(true, std::memory_order_seq_cst);
            const u32 seen = wake_counter.load(std::memory_order_seq_cst);
            if (published.load(std::memory_order_seq_cst) == p && !stop.stop_requested()) {
                wake_counter.wait(seen, std::memory_order_seq_cst);
            }
            consumer_sleeping.store(false, std::memory_order_release);
            continue;
        }
        const u64 start = NowNs();
        p = ReplayAt(p, d);
        busy_ns.fetch_add(NowNs() - start, std::memory_order_relaxed);
    }
    // A thread that has ended must not be signalled by the sampler.
    Common::Sampler::Remove("recorder");
}

// Replays the records in [p, end) and returns the position reached. Payloads are passed as
// pointers into the ring, without a copy; that works because a record never wraps round the ring's
// end.
u64 CommandRecorder::ReplayAt(u64 p, u64 end) {
    u64 replayed = 0;
    while (p < end) {
        Header header;
        std::memcpy(&header, ring.get() + (p & RingMask), sizeof(header));
        if (header.function == &ReplayBindIndexBuffer &&
            draws_per_multi_draw.load(std::memory_order_relaxed) != 0) {
            // A result equal to p means that nothing was fused and nothing was issued, so the bind
            // is replayed below like any other record. Zero draws per multi-draw switches the
            // whole attempt off.
            const u64 after = TryFusedRun(p, end);
            if (after != p) {
                p = after;
                consumer.store(p, std::memory_order_release);
                continue;
            }
        }
        if (header.function) {
            header.function(ring.get() + (p & RingMask) + HeaderSize, &replay_target);
            ++replayed;
        }
        // The space is given back only after the replay, as the producer may overwrite it at once.
        // Doing so per record lets a stalled producer go on before the whole stretch is done.
        p += header.size;
        consumer.store(p, std::memory_order_release);
    }
    records_replayed.fetch_add(replayed, std::memory_order_relaxed);
    return p;
}

// Counts which commands end a run, split by whether a draw had been collected. The first sight of
// a function claims a free slot. If another claim wins, the failed exchange loads the winner into
// `current`, so the test below still matches an equal function. With all slots taken by others,
// nothing is counted.
void CommandRecorder::CountBreaker(ReplayFunction function, bool after_draw) {
    for (std::size_t i = 0; i < breakers.size(); ++i) {
        ReplayFunction current = breakers[i].load(std::memory_order_acquire);
        if (current == nullptr &&
            breakers[i].compare_exchange_strong(current, function, std::memory_order_acq_rel)) {
            current = function;
        }
        if (current == function) {
            (after_draw ? breaks_after : breaks_before)[i].fetch_add(1,
                                                                    std::memory_order_relaxed);
            return;
        }
    }
}

// Tries to turn a run of index-buffer binds and indexed draws, beginning with the bind at `start`,
// into one multi-draw. It first scans without issuing anything, expressing each draw's first index
// relative to the first bind, and then emits the draws together. Returns the position after the
// last fused draw, or `start` if fewer than two were found.
u64 CommandRecorder::TryFusedRun(u64 start, u64 end) {
    const auto* base = ring.get();
    BindIndexBufferPayload bind;
    std::memcpy(&bind, base + (start & RingMask) + HeaderSize, sizeof(bind));
    const bool wide = bind.index_type == VK_INDEX_TYPE_UINT32;
    const u64 mask = wide ? 3 : 1;
    const u32 shift = wide ? 2 : 1;
    const u32 limit = draws_per_multi_draw.load(std::memory_order_relaxed);
    std::vector<VkMultiDrawIndexedInfoEXT> draws;
    draws.reserve(64);
    u64 bound_offset = bind.offset;
    u64 after_last_draw = start;
    u64 offset_at_last_draw = bind.offset;
    u64 records_to_last_draw = 0;
    u32 instance_count = 0;
    u32 first_instance = 0;
    u64 scanned = 0;
    // Why the scan ended: 0 another command, 1 a bind or first index that cannot be expressed from
    // the first bind, 2 different instance values, 3 the end of the published records, 4 the draw
    // limit. It starts as 3 because running out of records leaves the loop without setting it.
    u32 reason = 3;
    u64 p = start;
    while (p < end) {
        if (draws.size() >= limit) {
            reason = 4;
            break;
        }
        Header header;
        std::memcpy(&header, base + (p & RingMask), sizeof(header));
        const u8* payload = base + (p & RingMask) + HeaderSize;
        if (header.function == nullptr) {
            p += header.size; // padding: part of the scan, not a command
            continue;
        }
        if (header.function == &ReplayBindIndexBuffer) {
            BindIndexBufferPayload next;
            std::memcpy(&next, payload, sizeof(next));
            // The shared base must stay valid for the later draws: same buffer, same index type,
            // and an offset that is not below the first and lies a whole number of indices from
            // it.
            if (next.buffer != bind.buffer || next.index_type != bind.index_type ||
                next.offset < bind.offset || ((next.offset - bind.offset) & mask) != 0) {
                reason = 1;
                break;
            }
            bound_offset = next.offset;
        } else if (header.function == &ReplayDrawIndexed) {
            DrawIndexedPayload draw;
            std::memcpy(&draw, payload, sizeof(draw));
            // A multi-draw has one instance count and one first instance for all its draws, so the
            // first draw sets them and a different one ends the run. Vertex offsets may differ, as
            // each entry carries its own.
            if (!draws.empty() &&
                (draw.instance_count != instance_count || draw.first_instance != first_instance)) {
                reason = 2;
                break;
            }
            // With 32-bit indices, a first bind at 0x1000, a later one at 0x1100 and a first index
            // of 6, this gives (0x100 >> 2) + 6 = 70.
            const u64 first = ((bound_offset - bind.offset) >> shift) + draw.first_index;
            if (first > 0xffffffffull) {
                reason = 1;
                break;
            }
            if (draws.empty()) {
                instance_count = draw.instance_count;
                first_instance = draw.first_instance;
            }
            draws.push_back({static_cast<u32>(first), draw.index_count, draw.vertex_offset});
            // Remembers the state as of this draw. Binds scanned after the last draw are not part
            // of the result and are replayed normally later. The `+ 1` counts this draw, which
            // `scanned` does not include yet.
            after_last_draw = p + header.size;
            offset_at_last_draw = bound_offset;
            records_to_last_draw = scanned + 1;
        } else {
            reason = 0;
            CountBreaker(header.function, !draws.empty());
            break;
        }
        ++scanned;
        p += header.size;
    }
    run_end[reason].fetch_add(1, std::memory_order_relaxed);
    // One draw gains nothing from fusing. No Vulkan call has been made so far, so going back to
    // `start` repeats nothing; the end reason has been counted all the same.
    if (draws.size() < 2) {
        return start;
    }
    auto& d = Dispatch();
    d.vkCmdBindIndexBuffer(replay_target, bind.buffer, bind.offset, bind.index_type);
    d.vkCmdDrawMultiIndexedEXT(replay_target, static_cast<u32>(draws.size()), draws.data(),
                               instance_count, first_instance,
                               sizeof(VkMultiDrawIndexedInfoEXT), nullptr);
    // Commands after the run expect the index buffer as the last fused bind left it. Without this
    // rebind, a following draw with no bind of its own would read from the first offset.
    if (offset_at_last_draw != bind.offset) {
        d.vkCmdBindIndexBuffer(replay_target, bind.buffer, offset_at_last_draw, bind.index_type);
    }
    records_replayed.fetch_add(records_to_last_draw, std::memory_order_relaxed);
    draws_fused.fetch_add(draws.size(), std::memory_order_relaxed);
    multi_draw_calls.fetch_add(1, std::memory_order_relaxed);
    return after_last_draw;
}

// Returns the totals since the last call. The plain counters are read and zeroed in one step each,
// so an increment falls into this reading or the next. They are not taken together, so values from
// one call may differ slightly in time.
CommandRecorder::Stats CommandRecorder::TakeStats() {
    Stats s;
    s.records = records_replayed.exchange(0);
    s.stalls = producer_stalls.exchange(0);
    s.stall_ns = producer_stall_ns.exchange(0);
    s.busy_ns = busy_ns.exchange(0);
    s.draws_fused = draws_fused.exchange(0);
    s.multi_draw_calls = multi_draw_calls.exchange(0);
    for (std::size_t i = 0; i < run_end.size(); ++i) {
        s.run_end[i] = run_end[i].exchange(0);
    }
    struct Entry {
        std::size_t slot;
        u64 before, after;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < breakers.size(); ++i) {
        if (breakers[i].load()) {
            entries.push_back({i, breaks_before[i].load(), breaks_after[i].load()});
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.before + a.after > b.before + b.after;
    });
    // Only the eight most frequent breakers are reported and zeroed. The others keep their counts,
    // so a rarer one adds up over several calls until it ranks. The slots themselves stay claimed
    // by their functions.
    for (std::size_t i = 0; i < entries.size() && i < 8; ++i) {
        const auto& e = entries[i];
        breaks_before[e.slot].store(0);
        breaks_after[e.slot].store(0);
        s.breakers.push_back({ExecutableOffset(breakers[e.slot].load()), e.before, e.after});
    }
    return s;
}

} // namespace Render::Vk
