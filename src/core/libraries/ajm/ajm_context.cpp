// Decoder contexts: instance and batch tables, the bounded batch queue and its worker.
//
// A batch's state is one atomic word: the worker moves it Queued -> Processing and a cancel
// moves it Queued -> Cancelled, each by compare-exchange, so exactly one of them wins and a
// batch that ran is never reported cancelled.

#include "core/libraries/ajm/ajm_context.h"
#include "common/host/futex.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "core/guest_copy.h"
#include "core/libraries/ajm/ajm_error.h"
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

namespace Libraries::Ajm {

AjmContext::AjmContext() {
    // The thread starts in the constructor's body, when all members already exist; it uses the
    // ring, the mutexes and the tables right away.
    worker = std::jthread([this](std::stop_token stop) {
        Common::SetCurrentThreadName("VantorEmberlin:AjmWorker");
        ProcessBatch(stop);
    });
}

AjmContext::~AjmContext() {
    // The stop request also wakes a worker asleep on the empty queue, as that wait takes the stop
    // token. The join then keeps the members alive until the worker has finished the batch it is
    // on.
    worker.request_stop();
    if (worker.joinable()) {
        worker.join();
    }
}

s32 AjmContext::RegisterCodec(u32 codec_type) {
    if (codec_type >= registered.size()) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    if (registered[codec_type]) {
        return ORBIS_AJM_ERROR_CODEC_ALREADY_REGISTERED;
    }
    registered[codec_type] = true;
    return 0;
}

// The order of the checks decides which error the game sees: a bad codec type comes before missing
// revision bits (the low three flag bits), and those come before an unregistered codec.
s32 AjmContext::InstanceCreate(u32 codec_type, u64 flags, u32& instance_id) {
    if (codec_type >= registered.size()) {
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    if ((flags & 7) == 0) {
        return ORBIS_AJM_ERROR_WRONG_REVISION_FLAG;
    }
    if (!registered[codec_type]) {
        return ORBIS_AJM_ERROR_CODEC_NOT_REGISTERED;
    }
    std::unique_lock lock{instances_lock};
    // The instance is made before a slot is taken, so a failure here has no slot to give back.
    std::shared_ptr<AjmInstance> instance =
        AjmInstance::Create(static_cast<AjmCodecType>(codec_type), flags);
    if (!instance) {
        LOG_ERROR(Lib_Ajm, "no decoder for codec type {}", codec_type);
        return ORBIS_AJM_ERROR_INVALID_PARAMETER;
    }
    if (instance_ids.Full()) {
        return ORBIS_AJM_ERROR_OUT_OF_INSTANCES;
    }
    const u32 slot = instance_ids.Take();
    instances[slot - 1] = std::move(instance);
    // The low 14 bits hold the slot, counted from 1, and the codec type sits above them: slot 5
    // with codec type 1 gives 0x4005. Masking with 0x3FFF gets the slot back, and slot 0 is never
    // valid.
    instance_id = slot | (codec_type << 14);
    return 0;
}

s32 AjmContext::InstanceDestroy(u32 instance_id) {
    const u32 slot = instance_id & 0x3FFF;
    std::unique_lock lock{instances_lock};
    if (slot == 0 || slot > MaxInstances || !instances[slot - 1]) {
        return ORBIS_AJM_ERROR_INVALID_INSTANCE;
    }
    instance_ids.Free(slot);
    // This drops only the table's reference. A job that is running holds its own, taken in RunJob,
    // so the decoder lives until that job ends.
    instances[slot - 1].reset();
    return 0;
}

void AjmContext::Finish(AjmBatch& batch) {
    // The release pairs with the exchange in BatchWait, so a waiter that sees the 1 also sees what
    // the worker did before it. Waking one thread is enough because the waiting flag admits a
    // single waiter.
    batch.finished.store(1, std::memory_order_release);
    Common::Host::FutexWake(batch.finished, 1);
}

s32 AjmContext::BatchStartBuffer(u64 address, u64 size, u32& batch_id) {
    if (size % 8 != 0) {
        LOG_ERROR(Lib_Ajm, "ORBIS_AJM_ERROR_MALFORMED_BATCH");
        return ORBIS_AJM_ERROR_MALFORMED_BATCH;
    }
    // Parsing happens in the caller's thread and before an id is taken, so a malformed batch is
    // reported at once and uses up no id.
    std::shared_ptr<AjmBatch> batch = AjmBatch::FromBatchBuffer(address, size);
    if (!batch) {
        return ORBIS_AJM_ERROR_MALFORMED_BATCH;
    }
    {
        std::unique_lock lock{batches_lock};
        if (batch_ids.Full()) {
            return ORBIS_AJM_ERROR_OUT_OF_BATCHES;
        }
        batch->id = batch_ids.Take();
        batches[batch->id - 1] = batch;
    }
    // The id must be read before the batch is moved into the ring below.
    batch_id = batch->id;
    if (batch->jobs.empty()) {
        // A batch without jobs never enters the queue, so it has to be finished here or a wait for
        // it would not end.
        Finish(*batch);
        return 0;
    }
    // Held to the end, also while waiting for room, so that one starter at a time owns position p
    // and its ring slot. With the ring full, the call blocks here.
    std::scoped_lock push{producer_mutex};
    const u64 p = producer.load(std::memory_order_relaxed);
    {
        std::unique_lock lock{not_full_mutex};
        // Both indices only count up and are reduced modulo QueueSize just for the slot, so their
        // difference is the number of batches in the ring.
        not_full.wait(lock,
                      [&] { return p - consumer.load(std::memory_order_acquire) < QueueSize; });
    }
    ring[p % QueueSize] = std::move(batch);
    {
        // The index moves under the mutex the worker waits with, so its wake is not lost.
        std::scoped_lock lock{not_empty_mutex};
        producer.store(p + 1, std::memory_order_release);
    }
    not_empty.notify_one();
    return 0;
}

// Returns a shared reference taken under the lock, so the batch stays alive for the caller even if
// another thread frees its id meanwhile.
std::shared_ptr<AjmBatch> AjmContext::FindBatch(u32 batch_id) {
    std::shared_lock lock{batches_lock};
    if (batch_id == 0 || batch_id > MaxBatches) {
        return nullptr;
    }
    return batches[batch_id - 1];
}

s32 AjmContext::BatchWait(u32 batch_id, u32 timeout) {
    const std::shared_ptr<AjmBatch> batch = FindBatch(batch_id);
    if (!batch) {
        return ORBIS_AJM_ERROR_INVALID_BATCH;
    }
    bool expected = false;
    // A second waiter gets the busy error instead of competing for the one finished signal.
    if (!batch->waiting.compare_exchange_strong(expected, true)) {
        return ORBIS_AJM_ERROR_BUSY;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    // The exchange consumes the signal and is tried before the deadline is looked at, so a
    // finished batch is reported even with a timeout of 0.
    while (batch->finished.exchange(0, std::memory_order_acq_rel) != 1) {
        // This timeout value means no deadline. The futex sleeps only while the word is still 0,
        // so a finish just before the call is not missed.
        if (timeout == 0xFFFFFFFFu) {
            Common::Host::FutexWait(batch->finished, 0);
            continue;
        }
        const s64 left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            // After a timeout the batch keeps its id and its place in the table, and clearing the
            // flag lets a later call wait for it again.
            batch->waiting.store(false);
            return ORBIS_AJM_ERROR_IN_PROGRESS;
        }
        Common::Host::FutexWaitFor(batch->finished, 0, left);
    }
    {
        std::unique_lock lock{batches_lock};
        // The id is freed only if it still belongs to this batch, so that one already handed to
        // another batch is left alone.
        if (batches[batch_id - 1] == batch) {
            batch_ids.Free(batch_id);
            batches[batch_id - 1].reset();
        }
    }
    return batch->state.load() == AjmBatchState::Cancelled ? ORBIS_AJM_ERROR_CANCELLED : 0;
}

// Success is returned even when the worker has already started the batch, and the cancel then
// changes nothing. A cancelled batch stays in the ring until the worker reaches it, and its id is
// released by BatchWait.
s32 AjmContext::BatchCancel(u32 batch_id) {
    const std::shared_ptr<AjmBatch> batch = FindBatch(batch_id);
    if (!batch) {
        return ORBIS_AJM_ERROR_INVALID_BATCH;
    }
    auto expected = AjmBatchState::Queued;
    batch->state.compare_exchange_strong(expected, AjmBatchState::Cancelled);
    return 0;
}

void AjmContext::ProcessBatch(std::stop_token stop) {
    while (!stop.stop_requested()) {
        const u64 c = consumer.load(std::memory_order_relaxed);
        {
            std::unique_lock lock{not_empty_mutex};
            // The wait gives false only when a stop is requested while the queue is empty.
            if (!not_empty.wait(lock, stop,
                                [&] { return producer.load(std::memory_order_acquire) != c; })) {
                return;
            }
        }
        // The slot is emptied before the consumer index moves; the other way round, a starter
        // could fill it while it is still being read.
        std::shared_ptr<AjmBatch> batch = std::move(ring[c % QueueSize]);
        {
            std::scoped_lock lock{not_full_mutex};
            consumer.store(c + 1, std::memory_order_release);
        }
        not_full.notify_one();

        auto expected = AjmBatchState::Queued;
        if (batch->state.compare_exchange_strong(expected, AjmBatchState::Processing)) {
            for (AjmJob& job : batch->jobs) {
                RunJob(job);
            }
        }
        // Cancelled batches are finished as well, otherwise their waiters would sleep on.
        Finish(*batch);
    }
}

void AjmContext::RunJob(AjmJob& job) {
    // Address 0 marks a record that was not laid out and is skipped. A failed write is only
    // logged, so the remaining records are still written.
    const auto put = [](u64 address, const void* data, std::size_t size) {
        if (address != 0 && !Core::CopyToGuest(reinterpret_cast<void*>(address), data, size)) {
            LOG_ERROR(Lib_Ajm, "job record {:#x} cannot be written", address);
        }
    };
    if (job.instance_id == AJM_STATISTICS_INSTANCE) {
        if (job.records.engine_stats != 0) {
            u32 intervals = 0;
            if (job.statistics_input) {
                std::memcpy(&intervals, job.statistics_input->data(), sizeof(intervals));
            }
            // The figures are fixed values, not measurements. The clamp keeps the loop inside the
            // array: 2 intervals give 0.05, 0.01, 0.01, 0.
            float figures[4] = {0.05f, 0.0f, 0.0f, 0.0f};
            for (u32 i = 0; i < std::min<u32>(intervals, 3); ++i) {
                figures[1 + i] = 0.01f;
            }
            put(job.records.engine_stats, figures, sizeof(figures));
        }
        if (job.records.codec_engine_stats != 0) {
            // Only the first 8 of the record's 16 bytes are written; the others keep the zeros
            // from parsing.
            u8 record[8] = {1, 1, 0, 0};
            const float load = 0.01f;
            std::memcpy(record + 4, &load, sizeof(load));
            put(job.records.codec_engine_stats, record, sizeof(record));
        }
        if (job.records.memory_stats != 0) {
            const u32 memory[6] = {0x400000, 0x400000, 0x4200, 0x2000, 0x2000, 0x400};
            put(job.records.memory_stats, memory, sizeof(memory));
        }
        return;
    }
    std::shared_ptr<AjmInstance> instance;
    {
        // The lock covers only the copy of the pointer, so a long decode does not block creating
        // or destroying instances.
        std::shared_lock lock{instances_lock};
        const u32 slot = job.instance_id & 0x3FFF;
        if (slot != 0 && slot <= MaxInstances) {
            instance = instances[slot - 1];
        }
    }
    if (!instance) {
        LOG_ERROR(Lib_Ajm, "job for instance {:#x}, which does not exist", job.instance_id);
        // The batch was accepted without looking up its instances, so a missing one shows only
        // here and is reported in the job's own result record.
        const u32 result[2] = {ORBIS_AJM_RESULT_CODEC_ERROR,
                               static_cast<u32>(NoSuchInstanceResult)};
        put(job.records.result, result, sizeof(result));
        return;
    }
    instance->ExecuteJob(job);
}

namespace {

struct ContextTable {
    std::shared_mutex lock;
    std::map<u32, std::unique_ptr<AjmContext>> contexts;
};

/// Lives to the end of the process; StopContexts empties it in the shutdown.
ContextTable& Table() {
    // Allocated once and never deleted, so no destructor at process exit can run while other code
    // still uses the table.
    static auto* table = new ContextTable;
    return *table;
}

} // namespace

s32 CreateContext(u32& context_id) {
    ContextTable& table = Table();
    std::unique_lock lock{table.lock};
    // Counting is enough for a free id because contexts leave the table only all together, in
    // StopContexts; after that the ids start again at 1.
    const u32 id = static_cast<u32>(table.contexts.size()) + 1;
    table.contexts.emplace(id, std::make_unique<AjmContext>());
    context_id = id;
    return 0;
}

// The table keeps ownership, so the pointer is valid only until StopContexts runs.
AjmContext* FindContext(u32 context_id) {
    ContextTable& table = Table();
    std::shared_lock lock{table.lock};
    const auto it = table.contexts.find(context_id);
    return it == table.contexts.end() ? nullptr : it->second.get();
}

void StopContexts() {
    std::map<u32, std::unique_ptr<AjmContext>> stopping;
    {
        ContextTable& table = Table();
        std::unique_lock lock{table.lock};
        // The contexts are taken out under the lock but destroyed after it is released. Each
        // destructor joins a worker that may still be running a batch, and lookups meanwhile find
        // no context instead of blocking.
        stopping.swap(table.contexts);
    }
    stopping.clear();
}

} // namespace Libraries::Ajm
