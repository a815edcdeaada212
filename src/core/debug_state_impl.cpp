#include "core/debug_state_impl.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>
#include "common/host/futex.h"
#include "common/host/safe_read.h"
#include "common/host/thread.h"
#include "common/logging/log.h"
#include "core/libraries/kernel/time.h"

namespace Core {

namespace {

// The pause signal; SIGRTMIN + 3 is the kernel interrupt's.
int PauseSignal() {
    return SIGRTMIN + 4;
}

// Odd while the game is paused: the pause's epoch. A stopped thread sleeps until the word
// moves on, so a handler that runs late (after the resume) sees an even word and returns.
std::atomic<u32> g_pause_word{0};
// Threads stopped in this pause (reset at each pause).
std::atomic<u32> g_stopped{0};

void Park(u32 word) {
    while (g_pause_word.load(std::memory_order_acquire) == word) {
        Common::Host::FutexWait(g_pause_word, word);
    }
}

void PauseHandler(int) {
    // Only atomics and futex calls here: the thread may have been stopped anywhere.
    const int saved_errno = errno;
    const u32 word = g_pause_word.load(std::memory_order_acquire);
    if (word & 1) {
        g_stopped.fetch_add(1, std::memory_order_acq_rel);
        Common::Host::FutexWake(g_stopped, 1);
        Park(word);
    }
    errno = saved_errno;
}

bool InstallPauseHandler() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = &PauseHandler;
        action.sa_flags = SA_RESTART | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        return sigaction(PauseSignal(), &action, nullptr) == 0;
    }();
    return installed;
}

u64 ReadTsc() {
    _mm_lfence();
    const u64 value = __rdtsc();
    _mm_lfence();
    return value;
}

int CurrentTid() {
    return static_cast<int>(gettid());
}

constexpr s64 PauseAnswerBoundNs = 1'000'000'000;

constexpr std::array<const char*, 3> QueueKindNames{"dcb", "ccb", "acb"};
constexpr std::array<const char*, 7> StageNames{"fs", "vs", "gs", "es", "hs", "ls", "cs"};
constexpr std::array<u32, 5> StageRegisterBlocks{0x2C08, 0x2C48, 0x2C88, 0x2CC8, 0x2D08};
constexpr u32 StageEnableRegister = 0xA2D5;
constexpr u32 ComputeProgramLow = 0x2E0C - DebugStateImpl::ComputeRegisterBase;

constexpr u32 ShaderHeaderWord = 0xBEEB03FF;
constexpr char BinaryInfoMagic[7] = {'O', 'r', 'b', 'S', 'h', 'd', 'r'};
constexpr u64 ScanEnd = 0xFFFC;  // last offset compared
constexpr u64 BlockBytes = 24;   // magic, length word at 8, hash at 16

/// The program address of a stage's address pair: 40 bits, in units of 256 bytes.
u64 ProgramAddress(u32 low, u32 high) {
    return (static_cast<u64>(low) | (static_cast<u64>(high & 0xFF) << 32)) << 8;
}

std::optional<ShaderBinaryInfo> ReadBlock(VAddr code, u64 offset) {
    u8 block[BlockBytes];
    if (Common::Host::ReadMemorySafely(block, reinterpret_cast<const void*>(code + offset),
                                       sizeof(block)) != sizeof(block) ||
        std::memcmp(block, BinaryInfoMagic, sizeof(BinaryInfoMagic)) != 0) {
        return std::nullopt;
    }
    ShaderBinaryInfo info;
    info.offset = offset;
    std::memcpy(&info.length, block + 8, 4);
    std::memcpy(&info.hash, block + 16, 8);
    return info;
}

/// The program's code bytes as its block gives their length; stops at unreadable memory.
std::vector<u8> ReadCode(VAddr code, const ShaderBinaryInfo& info) {
    const u32 length = (info.length >> 8) & ~3u;
    std::vector<u8> bytes(length);
    bytes.resize(Common::Host::ReadMemorySafely(bytes.data(), reinterpret_cast<const void*>(code),
                                                length));
    return bytes;
}

/// One warning for the first program without a block and then at each doubling of the count
/// (the caller holds the dump lock).
void WarnNoBinaryInfo(VAddr code, u64& count) {
    const u64 n = ++count;
    if ((n & (n - 1)) == 0) {
        LOG_WARNING(Core, "Debug state: shader binary info not found at {:#x} ({} times); the "
                          "stage is recorded without its code",
                    code, n);
    }
}

} // namespace

std::optional<ShaderBinaryInfo> SearchBinaryInfo(VAddr code) {
    u32 header[2]{};
    if (Common::Host::ReadMemorySafely(header, reinterpret_cast<const void*>(code),
                                       sizeof(header)) == sizeof(header) &&
        header[0] == ShaderHeaderWord) {
        const u64 offset = 4 * (2 * static_cast<u64>(header[1]) + 2);
        if (code + offset >= code) { // a k from guest memory may point anywhere
            if (auto info = ReadBlock(code, offset)) {
                return info;
            }
        }
    }
    // The scan: one safe copy of the first 64 KiB (as far as it is readable).
    std::vector<u8> window(ScanEnd + sizeof(BinaryInfoMagic));
    const std::size_t got = Common::Host::ReadMemorySafely(
        window.data(), reinterpret_cast<const void*>(code), window.size());
    for (u64 offset = 0; offset <= ScanEnd && offset + sizeof(BinaryInfoMagic) <= got;
         offset += 4) {
        if (std::memcmp(window.data() + offset, BinaryInfoMagic, sizeof(BinaryInfoMagic)) == 0) {
            if (auto info = ReadBlock(code, offset)) {
                return info;
            }
        }
    }
    return std::nullopt;
}

DebugStateImpl::DebugStateImpl() {
    InstallPauseHandler();
}

DebugStateImpl::~DebugStateImpl() = default;

/// Holds the pause signal off the calling thread while it has the guest-thread lock: a late
/// pause signal must not stop a thread that holds the lock the resume needs.
class PauseSignalBlock {
public:
    PauseSignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, PauseSignal());
        pthread_sigmask(SIG_BLOCK, &set, &previous);
    }
    ~PauseSignalBlock() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

private:
    sigset_t previous;
};

void DebugStateImpl::AddCurrentThreadToGuestList() {
    const PauseSignalBlock block;
    std::scoped_lock lock{guest_mutex};
    guest_threads.push_back(CurrentTid());
}

void DebugStateImpl::RemoveCurrentThreadFromGuestList() {
    const PauseSignalBlock block;
    std::scoped_lock lock{guest_mutex};
    std::erase(guest_threads, CurrentTid());
}

bool DebugStateImpl::PauseAtSubmitRequested() const {
    std::scoped_lock lock{dump_mutex};
    return pause_at_dump_end && frames_to_dump.load(std::memory_order_relaxed) == 0;
}

void DebugStateImpl::PauseGuestThreads() {
    const int self = CurrentTid();
    bool self_listed = false;
    u32 word = 0;
    {
        std::unique_lock lock{guest_mutex};
        if (paused.load(std::memory_order_relaxed)) {
            return;
        }
        {
            std::scoped_lock dump_lock{dump_mutex};
            if (pause_at_dump_end && frames_to_dump.load(std::memory_order_relaxed) == 0) {
                pause_at_dump_end = false;
                show_frame_dump = true;
            }
        }
        if (!InstallPauseHandler()) {
            return;
        }
        word = g_pause_word.load(std::memory_order_relaxed) + 1; // odd: paused
        g_stopped.store(0, std::memory_order_relaxed);
        g_pause_word.store(word, std::memory_order_release);
        const pid_t pid = getpid();
        u32 signalled = 0;
        for (const int tid : guest_threads) {
            if (tid == self) {
                self_listed = true;
                continue;
            }
            if (syscall(SYS_tgkill, pid, tid, PauseSignal()) == 0) {
                ++signalled; // a thread that just ended is not waited for
            }
        }
        // Bounded: a thread that never answers (signals blocked, stuck in the kernel) must not
        // hold the window up. It is named at the resume, when logging is safe again.
        const s64 deadline = Common::Host::MonotonicNs() + PauseAnswerBoundNs;
        u32 stopped;
        while ((stopped = g_stopped.load(std::memory_order_acquire)) < signalled) {
            const s64 left = deadline - Common::Host::MonotonicNs();
            if (left <= 0) {
                break;
            }
            Common::Host::FutexWaitFor(g_stopped, stopped, left);
        }
        silent_threads = signalled - std::min(stopped, signalled);
        pause_start = ReadTsc();
        paused.exchange(true, std::memory_order_acq_rel);
    }
    if (self_listed) {
        Park(word); // the lock is free: another thread can resume
    }
}

void DebugStateImpl::ResumeGuestThreads() {
    u32 silent = 0;
    {
        std::scoped_lock lock{guest_mutex};
        if (!paused.load(std::memory_order_relaxed)) {
            return;
        }
        Libraries::Kernel::AdvanceProcessTimeBase(ReadTsc() - pause_start);
        g_pause_word.fetch_add(1, std::memory_order_acq_rel); // even: running
        Common::Host::FutexWake(g_pause_word, INT32_MAX);
        paused.exchange(false, std::memory_order_acq_rel);
        if (silent_threads != 0 && !silent_logged) {
            silent_logged = true;
            silent = silent_threads;
        }
    }
    // The threads run again: logging can no longer wait on a lock one of them held.
    if (silent != 0) {
        LOG_WARNING(Core, "Debug state: {} guest threads did not stop for the pause", silent);
    }
}

void DebugStateImpl::SetFrameSizes(const FrameSizes& sizes) {
    display_size.store(u64{sizes.display_width} << 32 | sizes.display_height,
                       std::memory_order_relaxed);
    frame_size.store(u64{sizes.frame_width} << 32 | sizes.frame_height, std::memory_order_relaxed);
    fsr_ran.store(sizes.fsr_ran, std::memory_order_relaxed);
}

FrameSizes DebugStateImpl::LastFrameSizes() const {
    const u64 display = display_size.load(std::memory_order_relaxed);
    const u64 frame = frame_size.load(std::memory_order_relaxed);
    return {static_cast<u32>(display >> 32), static_cast<u32>(display),
            static_cast<u32>(frame >> 32), static_cast<u32>(frame),
            fsr_ran.load(std::memory_order_relaxed)};
}

void DebugStateImpl::SetFrameRate(float frames_per_second, float frame_time_s) {
    frame_rate.store(frames_per_second, std::memory_order_relaxed);
    frame_time.store(frame_time_s, std::memory_order_relaxed);
}

void DebugStateImpl::OnFramePresented() {
    const s32 draws = draws_this_frame.exchange(0, std::memory_order_relaxed);
    const s32 dispatches = dispatches_this_frame.exchange(0, std::memory_order_relaxed);
    draws_per_frame += 0.05f * (static_cast<float>(draws) - draws_per_frame);
    dispatches_per_frame += 0.05f * (static_cast<float>(dispatches) - dispatches_per_frame);
    presents.fetch_add(1, std::memory_order_relaxed);
}

void DebugStateImpl::RequestFrameDumps(s32 count) {
    std::scoped_lock lock{dump_mutex};
    frames.resize(frames.size() + static_cast<std::size_t>(std::max(count, 0)));
    frames_to_dump.store(count, std::memory_order_relaxed);
}

s32 DebugStateImpl::FramesLeftToDump() const {
    return frames_to_dump.load(std::memory_order_relaxed);
}

void DebugStateImpl::OnFrameSubmitted() {
    submissions_done.fetch_add(1, std::memory_order_relaxed);
    frames_to_dump.fetch_sub(1, std::memory_order_relaxed);
}

void DebugStateImpl::PushQueueDump(QueueDumpKind kind, u32 number, u32 position,
                                   std::vector<u32> dwords, VAddr address) {
    std::scoped_lock lock{dump_mutex};
    const s32 left = frames_to_dump.load(std::memory_order_relaxed);
    if (left < 1 || static_cast<std::size_t>(left) > frames.size()) {
        return; // no frame is being dumped: the callers push only while one is
    }
    const std::size_t target = frames.size() - static_cast<std::size_t>(left);
    const auto kind_index = static_cast<u32>(kind);
    const char* kind_name = kind_index < QueueKindNames.size() ? QueueKindNames[kind_index] : "";
    // Walk the copy's PM4 packets; nothing is read past its end.
    for (std::size_t i = 0; i < dwords.size();) {
        const u32 header = dwords[i];
        const u32 type = header >> 30;
        if (type != 3) {
            ++i; // type-2 filler (and the unexpected types) step one word
            continue;
        }
        const u32 opcode = (header >> 8) & 0xFF;
        const u32 length = (((header >> 16) & 0x3FFF) + 1) & 0x3FFF;
        switch (opcode) {
        case 0x15: // DISPATCH_DIRECT
        case 0x16: // DISPATCH_INDIRECT
        case 0x24: // DRAW_INDIRECT
        case 0x25: // DRAW_INDEX_INDIRECT
        case 0x27: // DRAW_INDEX_2
        case 0x2D: // DRAW_INDEX_AUTO
        case 0x35: { // DRAW_INDEX_OFFSET_2
            const u64 packet = address + 4 * i;
            waiting.try_emplace(packet, target);
            waiting_text.try_emplace(packet, fmt::format("#{} h({}) queue {} {} {}",
                                                         static_cast<u64>(target), packet,
                                                         kind_name, number, position));
            break;
        }
        default:
            break;
        }
        i += 1 + length;
    }
    waiting_count.store(waiting.size(), std::memory_order_release);
    frames[target].queues.push_back(
        {kind_index, number, position, std::move(dwords), static_cast<VAddr>(address)});
}

DebugStateImpl::FrameDump* DebugStateImpl::TakeWaiting(VAddr packet_address) {
    const auto it = waiting.find(packet_address);
    if (it == waiting.end()) {
        return nullptr;
    }
    const std::size_t index = it->second;
    waiting.erase(it);
    waiting_text.erase(packet_address);
    waiting_count.store(waiting.size(), std::memory_order_release);
    return index < frames.size() ? &frames[index] : nullptr;
}

void DebugStateImpl::PushRegsDump(VAddr base, VAddr packet_address,
                                  std::span<const u32> registers) {
    if (registers.size() < NumRegisters) {
        return;
    }
    std::scoped_lock lock{dump_mutex};
    FrameDump* frame = TakeWaiting(packet_address);
    if (!frame) {
        return;
    }
    RegDump& dump = frame->regs[packet_address - base];
    std::copy_n(registers.begin(), NumRegisters, dump.registers.begin());
    const u32 enable = dump.registers[StageEnableRegister];
    const std::array<bool, 5> visit{true, true, (enable & (1u << 5)) != 0,
                                    (enable & (3u << 3)) != 0, (enable & (1u << 2)) != 0};
    for (u32 stage = 0; stage < visit.size(); ++stage) {
        if (!visit[stage]) {
            continue;
        }
        const u32 block = StageRegisterBlocks[stage];
        const VAddr code = ProgramAddress(dump.registers[block], dump.registers[block + 1]);
        if (code == 0) {
            continue;
        }
        StageDump& record = dump.stages[stage];
        std::copy_n(dump.registers.begin() + block, record.registers.size(),
                    record.registers.begin());
        const auto info = SearchBinaryInfo(code);
        if (!info) {
            WarnNoBinaryInfo(code, missing_binary_info);
            record.name.clear();
            record.hash = 0;
            record.code.clear();
            continue;
        }
        record.name = fmt::format("{}_{:#018x}", StageNames[stage], info->hash);
        record.hash = info->hash;
        record.code = ReadCode(code, *info);
    }
}

void DebugStateImpl::PushRegsDumpCompute(VAddr base, VAddr packet_address,
                                         std::span<const u32> compute_registers) {
    if (compute_registers.size() < ComputeRegisterCount) {
        return;
    }
    std::scoped_lock lock{dump_mutex};
    FrameDump* frame = TakeWaiting(packet_address);
    if (!frame) {
        return;
    }
    RegDump& dump = frame->regs[packet_address - base];
    dump.compute = true;
    std::copy_n(compute_registers.begin(), ComputeRegisterCount,
                dump.registers.begin() + ComputeRegisterBase);
    const VAddr code = ProgramAddress(compute_registers[ComputeProgramLow],
                                      compute_registers[ComputeProgramLow + 1]);
    if (code == 0) {
        return;
    }
    ComputeStageDump& record = dump.compute_stage;
    std::copy_n(compute_registers.begin(), ComputeRegisterCount, record.registers.begin());
    const auto info = SearchBinaryInfo(code);
    if (!info) {
        WarnNoBinaryInfo(code, missing_binary_info);
        return;
    }
    record.name = fmt::format("cs_{:#018x}", info->hash);
    record.hash = info->hash;
    record.code = ReadCode(code, *info);
}

void DebugStateImpl::CollectShader(std::string name, u32 stage, u64 module,
                                   std::span<const u32> spirv, std::span<const u32> guest_code,
                                   std::span<const u32> patched_spirv, bool is_patched) {
    ShaderDump dump{std::move(name),
                    stage,
                    module,
                    {spirv.begin(), spirv.end()},
                    {guest_code.begin(), guest_code.end()},
                    {patched_spirv.begin(), patched_spirv.end()},
                    is_patched};
    std::scoped_lock lock{dump_mutex};
    shaders.push_back(std::move(dump));
}

std::vector<DebugStateImpl::FrameDump> DebugStateImpl::FrameDumps() const {
    std::scoped_lock lock{dump_mutex};
    return frames;
}

std::vector<DebugStateImpl::ShaderDump> DebugStateImpl::CollectedShaders() const {
    std::scoped_lock lock{dump_mutex};
    return shaders;
}

std::string DebugStateImpl::WaitingDescription(VAddr packet_address) const {
    std::scoped_lock lock{dump_mutex};
    const auto it = waiting_text.find(packet_address);
    return it == waiting_text.end() ? std::string{} : it->second;
}

} // namespace Core
