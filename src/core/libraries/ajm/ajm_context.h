#pragma once

#include "common/types.h"
#include "core/libraries/ajm/ajm_batch.h"
#include "core/libraries/ajm/ajm_instance.h"
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

// One decoder context of the game: its registered codecs, instances and outstanding batches,
// and the worker thread that runs the queued batches' jobs. Game threads call every method;
// the worker is the one consumer of the queue.
//
// Locks: the instance table lock, the batch table lock and the queue's mutexes are each taken
// alone; none is held while another is taken, and none while a job runs.
namespace Libraries::Ajm {

constexpr u32 MaxInstances = 12286;
constexpr u32 MaxBatches = 1023;
constexpr u32 QueueSize = 4096;
/// The internal result of a job whose instance does not exist.
constexpr s32 NoSuchInstanceResult = static_cast<s32>(0x80930003);

/// Ids 1 to N, the most recently freed handed out next.
template <u32 N>
class IdStack {
public:
    IdStack() {
        for (u32 i = 0; i < N; ++i) {
            ids[i] = i + 1;
        }
    }
    bool Full() const { return used == N; }
    u32 Take() { return ids[used++]; }
    void Free(u32 id) { ids[--used] = id; }

private:
    std::vector<u32> ids = std::vector<u32>(N);
    u64 used = 0;
};

class alignas(128) AjmContext {
public:
    AjmContext();
    /// Stops the worker and joins it before the queue, batches and instances go.
    ~AjmContext();
    AjmContext(const AjmContext&) = delete;
    AjmContext& operator=(const AjmContext&) = delete;

    s32 RegisterCodec(u32 codec_type);
    s32 InstanceCreate(u32 codec_type, u64 flags, u32& instance_id);
    s32 InstanceDestroy(u32 instance_id);
    /// Parses the batch, gives it an id and queues it (a batch without jobs is finished at
    /// once). May block while 4,096 batches are queued.
    s32 BatchStartBuffer(u64 address, u64 size, u32& batch_id);
    /// timeout in ms; 0xFFFFFFFF waits without limit.
    s32 BatchWait(u32 batch_id, u32 timeout);
    s32 BatchCancel(u32 batch_id);

private:
    void ProcessBatch(std::stop_token stop);
    void RunJob(AjmJob& job);
    std::shared_ptr<AjmBatch> FindBatch(u32 batch_id);
    static void Finish(AjmBatch& batch);

    std::array<bool, 23> registered{};

    std::shared_mutex instances_lock;
    IdStack<MaxInstances> instance_ids;
    std::vector<std::shared_ptr<AjmInstance>> instances =
        std::vector<std::shared_ptr<AjmInstance>>(MaxInstances);

    std::shared_mutex batches_lock;
    IdStack<MaxBatches> batch_ids;
    std::vector<std::shared_ptr<AjmBatch>> batches =
        std::vector<std::shared_ptr<AjmBatch>>(MaxBatches);

    alignas(128) std::atomic<u64> consumer{0};
    alignas(128) std::atomic<u64> producer{0};
    alignas(128) std::vector<std::shared_ptr<AjmBatch>> ring =
        std::vector<std::shared_ptr<AjmBatch>>(QueueSize);
    std::mutex not_full_mutex;
    std::condition_variable not_full;
    std::mutex not_empty_mutex;
    std::condition_variable_any not_empty;
    std::mutex producer_mutex;

    /// Last member: started once everything it reads exists, stopped first.
    std::jthread worker;
};

/// The process-wide context table. Contexts stay until StopContexts (the shutdown, and tests).
s32 CreateContext(u32& context_id);
AjmContext* FindContext(u32 context_id);
/// Stops every context's worker and frees them; the next context gets id 1 again.
void StopContexts();

} // namespace Libraries::Ajm
