/*
 * Patches two places in the running game and holds the host side of what they share. InstallTracer
 * leads the script dispatch through DispatchCave, and InstallTextHook leads the text lookup
 * through TextCave; each publishes its shared block in State after the jump is in, so a null block
 * means there is nothing to work with. The caves use these blocks without locks, while mutexes
 * order the host's own threads. ReadSelection and WriteDownStep start from the builder address the
 * dispatch cave noted, and TraceFrame drives recording. A template record must be set before
 * RegisterText can add a text.
 */
#include "core/game_hooks/script_hooks.h"

#include "common/env_switch.h"
#include "common/host/safe_read.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/thread.h"
#include "core/game_hooks/game_ui_hook.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>

namespace Core::GameUi {

namespace {

using namespace GameHooks;
using namespace Xbyak::util;

constexpr u64 DispatchOffset = 0x1AEB5E;
constexpr u64 TextLookupOffset = 0x535FA0;
// The six replaced bytes are push rbp (1), mov rbp, rsp (3) and push r15 (2), which are whole
// instructions, so the lookup can resume at push r14.
constexpr u64 TextLookupResume = TextLookupOffset + 6;
constexpr u64 DispatchPiece = 2048;
constexpr u64 DispatchWatchBytes = 64;
constexpr u64 TextPiece = 256;
// With the trace off the header is enough, because recording stays 0 and no step is written. With
// it on the block takes 64 + 64 * 0x100000 bytes, a little over 64 MiB.
constexpr u64 SmallTraceBytes = 0x40;
constexpr u64 FullTraceBytes = 0x40 + 64 * MaxTraceSteps;

// movsxd rcx, dword [rdi + rax * 4]; add rcx, rdi; jmp rcx
constexpr u8 DispatchBytes[] = {0x48, 0x63, 0x0C, 0x87, 0x48, 0x01, 0xF9, 0xFF, 0xE1};
// push rbp; mov rbp, rsp; push r15 ... sub rsp, 0x118
constexpr u8 LookupPrologue[] = {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56, 0x41, 0x55,
                                 0x41, 0x54, 0x53, 0x48, 0x81, 0xEC, 0x18, 0x01, 0x00, 0x00};
constexpr CodeBytes DispatchRanges[] = {{DispatchOffset, DispatchBytes}};
constexpr CodeBytes LookupRanges[] = {{TextLookupOffset, LookupPrologue}};

// The five words that start the search anchor and the Options builder.
constexpr u64 AnchorWords[5] = {0x100008, 0x4000000000, 0x82100000000, 0x1A0D0004039E,
                                0x81B20940078};
constexpr u64 BuilderWords[5] = {8, 0, 40, 0x41E00000421, 0};
constexpr u64 BrightnessHash = 0xC15D4180F649637C;

// The interpreter state at the dispatch site (r15).
constexpr u32 VmNext = 0x20;
constexpr u32 VmStackBase = 0x38;
constexpr u32 VmStackTop = 0x40;
constexpr u32 VmVariables = 0x78;

constexpr u32 MaxTraceFiles = 64;
constexpr u32 MaxSelectionLines = 12;
constexpr u64 RecordFrames = 24;
// Far below MaxTraceSteps (1048576), so a long recording is normally written out before the buffer
// fills and the cave stops.
constexpr u64 FlushSteps = 200000;
constexpr u64 DumpReach = 0x8000;

// Down handler words of the Options builder.
constexpr u64 DownWordOffset = 0x11CC;
constexpr u64 DownWord = 0xD804010407;
constexpr u64 DownHalfOffset = 0x11D4;
constexpr u32 DownHalf = 0x40401;
constexpr u64 DownByteOffset = 0x11DC;
constexpr u8 DownByte = 0x33;
// The step's four bytes (0x11D8 to 0x11DB) lie between the checked half (0x11D4 to 0x11D7) and the
// checked byte at 0x11DC. The handler therefore still matches after WriteDownStep has changed the
// step.
constexpr u64 DownStepOffset = 0x11D8;

} // namespace

// At the interpreter's dispatch: rax the opcode, rdi the dispatch table, r12 the instruction,
// r15 the interpreter state. Writes only rcx and the flags, as the site's own code does.
DispatchCave::DispatchCave(u8* memory, std::size_t capacity, ScriptMailbox* mailbox,
                           TraceHeader* trace, u64 step_capacity, const u8* watch)
    : CaveGenerator(memory, capacity) {
    Xbyak::Label options, not_builder, trace_label, known, fill, shallow, exit, slow;
    // The flags need no saving: the site's own add, which ends the cave, sets them all.
    // Most dispatches have nothing to note: any opcode but 8 (a builder or the anchor) and
    // 1 (the Brightness push), while no trace records. They go straight to the handler.
    cmp(eax, 8);
    je(slow);
    cmp(eax, 1);
    je(slow);
    // The watch byte lies in the same piece as this code, so a rip-relative compare reaches it
    // without a scratch register.
    cmp(byte[rip + watch], 0);
    jne(slow);
    movsxd(rcx, dword[rdi + rax * 4]);
    add(rcx, rdi);
    jmp(rcx);

    L(slow);
    lea(rsp, ptr[rsp - 128]); // the game's red zone
    // The slow path uses these four as scratch, so every way out of it must pass through exit,
    // which pops them in reverse order. rax must come back as the opcode, since the closing movsxd
    // indexes the table with it.
    push(rax);
    push(rdx);
    push(rsi);
    push(r11);

    cmp(eax, 8);
    jne(trace_label, T_NEAR);
    mov(rsi, reinterpret_cast<uintptr_t>(mailbox));
    mov(rdx, r12);
    // The variables are taken from an opcode 8 instruction 0x1000 to 0x1FFF bytes past the noted
    // builder. The compares are unsigned: with the builder at 0x50000, 0x51200 gives 0x1200 and
    // passes, while 0x4F000 lies before it, wraps to a huge value and fails the second test.
    sub(rdx, qword[rsi + offsetof(ScriptMailbox, builder)]);
    cmp(rdx, 0x1000);
    jb(not_builder);
    cmp(rdx, 0x2000);
    jae(not_builder);
    mov(rdx, qword[r15 + VmVariables]);
    mov(qword[rsi + offsetof(ScriptMailbox, variables)], rdx);
    L(not_builder);
    mov(rdx, qword[r12]);
    cmp(rdx, 8);
    je(options, T_NEAR);
    mov(r11, AnchorWords[0]);
    cmp(rdx, r11);
    jne(trace_label, T_NEAR);
    CompareWords(AnchorWords, trace_label);
    mov(qword[rsi + offsetof(ScriptMailbox, anchor)], r12);
    jmp(trace_label, T_NEAR);

    L(options);
    CompareWords(BuilderWords, trace_label);
    mov(qword[rsi + offsetof(ScriptMailbox, builder)], r12);
    // A redirect_source of 0 matches no instruction, which is how the host turns the redirect off.
    // The cave doesn't clear the field, so each run of that builder is redirected until the host
    // changes it.
    cmp(r12, qword[rsi + offsetof(ScriptMailbox, redirect_source)]);
    jne(trace_label, T_NEAR);
    // Only the interpreter's next-instruction field changes, to 4 bytes into the copy. rax and r12
    // stay as they are, so the handler of the current instruction still runs first.
    mov(rdx, qword[rsi + offsetof(ScriptMailbox, redirect_target)]);
    add(rdx, 4);
    mov(qword[r15 + VmNext], rdx);
    lock();
    inc(qword[rsi + offsetof(ScriptMailbox, redirect_count)]);

    L(trace_label);
    mov(rsi, reinterpret_cast<uintptr_t>(trace));
    cmp(byte[rsi + offsetof(TraceHeader, full)], 0);
    jne(exit, T_NEAR);
    // Until the Brightness push has been seen, every opcode but 1 leaves here. Afterwards a
    // non-zero vm only says that the push was found: steps of other interpreter states are
    // recorded too, each with its own r15.
    cmp(qword[rsi + offsetof(TraceHeader, vm)], 0);
    jne(known);
    cmp(eax, 1);
    jne(exit, T_NEAR);
    // The operand is the first 8-byte aligned word after the 4-byte instruction head: r12 = 0x1000
    // and 0x1004 both give 0x1008, and 0x1006 gives 0x1010.
    lea(rdx, ptr[r12 + 4 + 7]);
    and_(rdx, -8);
    mov(r11, BrightnessHash);
    cmp(qword[rdx], r11);
    jne(exit, T_NEAR);
    mov(qword[rsi + offsetof(TraceHeader, push_address)], r12);
    mov(qword[rsi + offsetof(TraceHeader, vm)], r15);

    L(known);
    cmp(byte[rsi + offsetof(TraceHeader, recording)], 0);
    je(exit, T_NEAR);
    mov(edx, 1);
    lock();
    // The locked xadd hands each thread its own slot, leaving the old count in rdx. The count
    // rises even when no slot is left, so it can pass the capacity, and DrainTrace has to clamp
    // it.
    xadd(qword[rsi + offsetof(TraceHeader, step_count)], rdx);
    mov(r11, step_capacity);
    cmp(rdx, r11);
    jb(fill);
    mov(byte[rsi + offsetof(TraceHeader, full)], 1);
    jmp(exit, T_NEAR);

    L(fill);
    // A step is 64 bytes, hence the shift by 6: step 3 starts at 3 * 64 + 64 = 256 bytes into the
    // block.
    shl(rdx, 6);
    lea(rdx, ptr[rsi + rdx + sizeof(TraceHeader)]);
    mov(qword[rdx + offsetof(TraceStep, instruction)], r12);
    mov(r11, qword[r12]);
    mov(qword[rdx + offsetof(TraceStep, first_bytes)], r11);
    mov(rax, qword[r15 + VmStackTop]);
    mov(qword[rdx + offsetof(TraceStep, stack_top)], rax);
    sub(rax, qword[r15 + VmStackBase]);
    // The words below the top are read only at a depth of 0x18 to 0x100000 bytes. The upper bound
    // also catches a top below the base, whose unsigned difference wraps. Outside the range the
    // two fields are left unwritten.
    cmp(rax, 0x18);
    jb(shallow);
    cmp(rax, 0x100000);
    ja(shallow);
    mov(rax, qword[r15 + VmStackTop]);
    mov(r11, qword[rax - 8]);
    mov(qword[rdx + offsetof(TraceStep, below_top)], r11);
    mov(r11, qword[rax - 16]);
    mov(qword[rdx + offsetof(TraceStep, below_that)], r11);
    L(shallow);
    mov(qword[rdx + offsetof(TraceStep, vm)], r15);
    mov(r11, qword[r15 + VmVariables]);
    mov(qword[rdx + offsetof(TraceStep, variables)], r11);
    mov(r11, qword[rsi + offsetof(TraceHeader, frame)]);
    mov(qword[rdx + offsetof(TraceStep, frame)], r11);

    L(exit);
    pop(r11);
    pop(rsi);
    pop(rdx);
    pop(rax);
    lea(rsp, ptr[rsp + 128]);
    movsxd(rcx, dword[rdi + rax * 4]);
    add(rcx, rdi);
    jmp(rcx);
}

// Jumps to differ unless the instruction's words 1 to 4 at r12 are the given ones.
void DispatchCave::CompareWords(const u64 (&words)[5], const Xbyak::Label& differ) {
    // Word 0 is the caller's to test, as it tells the anchor from the builder. cmp has no 64-bit
    // immediate, so each word goes through r11, which the slow path has already saved.
    for (int i = 1; i < 5; ++i) {
        mov(r11, words[i]);
        cmp(qword[r12 + 8 * i], r11);
        jne(differ, T_NEAR);
    }
}

// At the start of the game's text lookup (rdi the game's table object, rsi the hash, rdx 0):
// answers a registered hash from our table and notes the hit, else runs the replaced prologue
// and goes on in the game's lookup. Writes rax, rcx, r8 to r10 and the flags (the callee's).
TextCave::TextCave(u8* memory, std::size_t capacity, TextTable* table, const u8* resume)
    : CaveGenerator(memory, capacity) {
    Xbyak::Label next, miss, hit;
    mov(rax, reinterpret_cast<uintptr_t>(table));
    // The count is capped at MaxTexts, so the search stays inside entries whatever the field
    // holds.
    mov(rcx, qword[rax + offsetof(TextTable, count)]);
    mov(r8d, MaxTexts);
    cmp(rcx, r8);
    cmova(rcx, r8);
    lea(r8, ptr[rax + offsetof(TextTable, entries)]);
    // An entry is 16 bytes, so 3 entries end 48 bytes past the first. With no entries start and
    // end are equal, and the jae below goes straight to the miss.
    shl(rcx, 4);
    lea(r10, ptr[r8 + rcx]); // the end of the entries in use
    cmp(r8, r10);
    jae(miss);
    L(next);
    cmp(qword[r8], rsi);
    je(hit);
    add(r8, 16);
    cmp(r8, r10);
    jb(next);
    jmp(miss);

    L(hit);
    // xadd returns the old hit count, and its low 8 bits choose the ring slot: hit 255 goes to
    // slot 255 and hit 256 overwrites slot 0. A reader more than 256 hits behind has lost the
    // oldest ones.
    mov(r9d, 1);
    lock();
    xadd(qword[rax + offsetof(TextTable, hits)], r9);
    and_(r9d, HitRingSize - 1);
    mov(qword[rax + r9 * 8 + offsetof(TextTable, ring)], rsi);
    mov(rax, qword[r8 + 8]);
    ret();

    L(miss);
    // rdi, rsi and rdx still hold the caller's arguments here, as the search uses other registers;
    // the game's lookup needs them unchanged.
    FramePrologue();
    JumpTo(resume);
}

namespace {

struct State {
    std::atomic<ScriptMailbox*> mailbox{nullptr};
    std::atomic<TraceHeader*> trace{nullptr};
    std::atomic<TextTable*> texts{nullptr};
    bool trace_on = false;
    const u8* dispatch_cave = nullptr;
    // The outer atomic publishes the pointer; the inner one is the byte at the start of the
    // dispatch piece that the cave tests.
    std::atomic<std::atomic<u8>*> watch{nullptr};
    const u8* text_cave = nullptr;

    // Under the text table lock.
    std::mutex text_mutex;
    std::unique_ptr<u8[]> template_record;
    std::deque<std::unique_ptr<u8[]>> kept; // records and texts the game reads, never freed

    // The frame at which the recording window closes, not the frame of the key.
    std::atomic<u64> key_frame{0};

    // Under the trace lock (OnFrame's thread).
    std::mutex trace_mutex;
    // The previous frame's recording state, which lets TraceFrame see a window end and flush what
    // is left.
    bool was_recording = false;
    u32 files_written = 0;
    bool code_dumped = false;
    u64 last_redirects_logged = 0;

    std::atomic<u32> selection_lines{0};
    std::atomic<bool> down_step_logged{false};
};

State& GetState() {
    // Allocated and not deleted, so no destructor runs at program exit and the records in kept
    // stay valid for game threads still running then.
    static State* const state = new State;
    return *state;
}

// A copy of bytes the game's code only reads when the page lets it.
template <typename T>
bool ReadSafely(u64 address, T& value) {
    // A partial read counts as a failure, so callers must not use the value unless this returns
    // true.
    return Common::Host::ReadMemorySafely(&value, reinterpret_cast<const void*>(address),
                                          sizeof(T)) == sizeof(T);
}

bool DownHandlerMatches(u64 builder) {
    u64 word = 0;
    u32 half = 0;
    u8 byte = 0;
    return builder != 0 && ReadSafely(builder + DownWordOffset, word) && word == DownWord &&
           ReadSafely(builder + DownHalfOffset, half) && half == DownHalf &&
           ReadSafely(builder + DownByteOffset, byte) && byte == DownByte;
}

// The page protection as the console's tools name it (read-only 0x02, read-write 0x04, none
// 0x01), for the log.
u32 WindowsProtection(const MemoryRegion& region) {
    return !region.readable ? 0x01u : region.writable ? 0x04u : 0x02u;
}

// Does two jobs: dumps the code around the Brightness push once, and writes the recorded steps
// when the buffer is full or a flush is asked for. After MaxTraceFiles files it returns at once
// and resets nothing, so a cave that goes on recording fills the buffer, sets full and stops by
// itself.
void DrainTrace(State& state, TraceHeader* trace, bool flush) {
    std::scoped_lock lock{state.trace_mutex};
    if (state.files_written >= MaxTraceFiles) {
        return;
    }
    const u64 push = trace->push_address.load(std::memory_order_relaxed);
    if (!state.code_dumped && push != 0) {
        // Set before the attempt, so an unreadable region isn't tried again.
        state.code_dumped = true;
        MemoryRegion region;
        if (QueryRegion(reinterpret_cast<const void*>(push), region) && region.readable) {
            // The inner min keeps the subtraction from wrapping for a low address: a push at
            // 0x5000 gives 0, which is then raised to the region's start. The file holds the start
            // address, the push address, and then the code.
            const u64 start = std::max<u64>(push - std::min<u64>(push, DumpReach), region.start);
            const u64 end = std::min<u64>(push + DumpReach, region.end);
            std::string bytes(16 + (end - start), '\0');
            std::memcpy(bytes.data(), &start, 8);
            std::memcpy(bytes.data() + 8, &push, 8);
            const u64 copied = Common::Host::ReadMemorySafely(
                bytes.data() + 16, reinterpret_cast<const void*>(start), end - start);
            bytes.resize(16 + copied);
            WriteLogFile("ui_code.bin", bytes.data(), bytes.size());
            LOG_INFO(Core,
                     "Game UI: Options page code: Brightness push at {:#x}, VM {:#x} ({:#x}-{:#x} "
                     "dumped)",
                     push, trace->vm.load(std::memory_order_relaxed), start, end);
        }
    }
    const u64 count = trace->step_count.load(std::memory_order_acquire);
    const bool full = trace->full.load(std::memory_order_acquire) != 0;
    if (count == 0 || !(full || flush)) {
        return;
    }
    const u64 steps = std::min(count, MaxTraceSteps);
    const std::string name = fmt::format("ui_trace_{}.bin", state.files_written++);
    WriteLogFile(name, reinterpret_cast<const u8*>(trace) + sizeof(TraceHeader), steps * 64);
    LOG_INFO(Core, "Game UI: {} script steps written to {}", steps, name);
    // The count goes back to 0 before full is cleared. The other way round, the cave could pass
    // the full test, take an index beyond the capacity and set full again.
    trace->step_count.store(0, std::memory_order_release);
    trace->full.store(0, std::memory_order_release);
}

} // namespace

const GameHooks::HookCode& DispatchCode() {
    static constexpr GameHooks::HookCode code{"Game UI", DispatchOffset + sizeof(DispatchBytes),
                                              DispatchRanges};
    return code;
}

const GameHooks::HookCode& TextLookupCode() {
    static constexpr GameHooks::HookCode code{"Game UI", TextLookupOffset + sizeof(LookupPrologue),
                                              LookupRanges};
    return code;
}

ScriptMailbox* Mailbox() {
    return GetState().mailbox.load(std::memory_order_acquire);
}

TraceHeader* Trace() {
    return GetState().trace.load(std::memory_order_acquire);
}

TextTable* Texts() {
    return GetState().texts.load(std::memory_order_acquire);
}

void InstallTracer(u8* base) {
    State& state = GetState();
    // A published mailbox marks the hook as installed, so a second call changes nothing.
    if (Mailbox() != nullptr) {
        return;
    }
    u8* const site = base + DispatchOffset;
    // The site is patched only if its nine bytes are the expected ones; otherwise the game's code
    // stays as it is.
    if (!CodeMatches(base, DispatchOffset + sizeof(DispatchBytes), DispatchRanges)) {
        LOG_INFO(Core, "Game UI: script dispatch not the expected code - no trace");
        return;
    }
    const auto trace_switch = Common::GetEnvSwitch("VANTOR_UI_TRACE");
    state.trace_on = trace_switch && trace_switch->starts_with("1");
    auto* const trace = reinterpret_cast<TraceHeader*>(
        AllocHostBlock(state.trace_on ? FullTraceBytes : SmallTraceBytes));
    auto* const mailbox = reinterpret_cast<ScriptMailbox*>(AllocHostBlock(sizeof(ScriptMailbox)));
    u8* const piece = TakeTrampoline(site, DispatchPiece);
    if (trace == nullptr || mailbox == nullptr || piece == nullptr) {
        LOG_WARNING(Core, "Game UI: no memory for the script hooks");
        return;
    }
    // The piece's first cache line holds the watch byte the cave tests before anything else
    // (set while the trace records); the code follows on lines of its own.
    std::memset(piece, 0, DispatchWatchBytes);
    u8* const cave = piece + DispatchWatchBytes;
    std::size_t size = 0;
    if (const int error =
            GenerateCave<DispatchCave>(size, cave, DispatchPiece - DispatchWatchBytes, mailbox,
                                       trace, state.trace_on ? MaxTraceSteps : 0, piece)) {
        LOG_WARNING(Core, "Game UI: trace cave failed ({})", error);
        return;
    }
    // The jump goes in last, once the cave is complete, because a game thread may run it at once.
    // Each earlier return leaves the site unpatched.
    if (PatchJump(site, cave, Nop4) != PatchResult::Ok) {
        return;
    }
    state.dispatch_cave = cave;
    state.watch.store(reinterpret_cast<std::atomic<u8>*>(piece), std::memory_order_release);
    state.trace.store(trace, std::memory_order_release);
    // The mailbox is stored last: whoever sees it through Mailbox() also sees the watch and trace
    // pointers stored before it.
    state.mailbox.store(mailbox, std::memory_order_release);
    LOG_INFO(Core, "Game UI: script hooks in (Options rows{}); cave at {}",
             state.trace_on ? ", script trace" : "", fmt::ptr(piece));
}

void InstallTextHook(u8* base) {
    State& state = GetState();
    if (Texts() != nullptr) {
        return;
    }
    u8* const site = base + TextLookupOffset;
    if (!CodeMatches(base, TextLookupOffset + sizeof(LookupPrologue), LookupRanges)) {
        LOG_INFO(Core, "Game UI: text lookup not the expected code - no PC rows");
        return;
    }
    auto* const table = reinterpret_cast<TextTable*>(AllocHostBlock(sizeof(TextTable)));
    u8* const piece = TakeTrampoline(site, TextPiece);
    if (table == nullptr || piece == nullptr) {
        return;
    }
    std::size_t size = 0;
    if (const int error =
            GenerateCave<TextCave>(size, piece, TextPiece, table, base + TextLookupResume)) {
        LOG_WARNING(Core, "Game UI: text cave failed ({})", error);
        return;
    }
    if (PatchJump(site, piece, Nop1) != PatchResult::Ok) {
        return;
    }
    state.text_cave = piece;
    state.texts.store(table, std::memory_order_release);
}

void SetTemplateRecord(const u8* record) {
    State& state = GetState();
    std::scoped_lock lock{state.text_mutex};
    // The first record given stays; later ones and null are ignored. The 32 bytes are copied, so
    // the caller's record needn't outlive the call.
    if (state.template_record == nullptr && record != nullptr) {
        state.template_record = std::make_unique<u8[]>(TextRecordSize);
        std::memcpy(state.template_record.get(), record, TextRecordSize);
    }
}

bool HasTemplateRecord() {
    State& state = GetState();
    std::scoped_lock lock{state.text_mutex};
    return state.template_record != nullptr;
}

namespace {

// Under the text table lock.
const u8* NewRecordLocked(State& state, std::string_view text) {
    if (state.template_record == nullptr) {
        return nullptr;
    }
    // The layout is a dummy key "x", its zero, the text and its zero: "On" takes 2 + 3 = 5 bytes,
    // x 0 O n 0.
    auto buffer = std::make_unique<u8[]>(text.size() + 3);
    buffer[0] = 'x';
    buffer[1] = 0;
    std::memcpy(buffer.get() + 2, text.data(), text.size());
    buffer[text.size() + 2] = 0;
    auto record = std::make_unique<u8[]>(TextRecordSize);
    std::memcpy(record.get(), state.template_record.get(), TextRecordSize);
    const u64 text_address = reinterpret_cast<uintptr_t>(buffer.get());
    std::memcpy(record.get() + 8, &text_address, sizeof(text_address));
    // Moving the owners into kept moves neither array, so this address and the text address inside
    // the record stay valid.
    const u8* result = record.get();
    state.kept.push_back(std::move(buffer));
    state.kept.push_back(std::move(record));
    return result;
}

s32 FindLocked(const TextTable& table, u64 hash) {
    // Relaxed loads are enough, because the entries and the count are written under the lock the
    // caller holds.
    const u64 count = std::min<u64>(table.count.load(std::memory_order_relaxed), MaxTexts);
    for (u64 i = 0; i < count; ++i) {
        if (table.entries[i].hash.load(std::memory_order_relaxed) == hash) {
            return static_cast<s32>(i);
        }
    }
    return -1;
}

} // namespace

s32 RegisterText(u64 hash, std::string_view text) {
    State& state = GetState();
    TextTable* const table = Texts();
    if (table == nullptr) {
        return -1;
    }
    std::scoped_lock lock{state.text_mutex};
    const u64 count = table->count.load(std::memory_order_relaxed);
    // A full table and a known hash both give -1; a caller who has to tell them apart can ask
    // FindText.
    if (count >= MaxTexts || FindLocked(*table, hash) >= 0) {
        return -1;
    }
    const u8* const record = NewRecordLocked(state, text);
    if (record == nullptr) {
        return -1;
    }
    table->entries[count].hash.store(hash, std::memory_order_relaxed);
    table->entries[count].record.store(reinterpret_cast<uintptr_t>(record),
                                       std::memory_order_relaxed);
    // The cave searches up to the count: the entry is complete before it is counted.
    table->count.store(count + 1, std::memory_order_release);
    return static_cast<s32>(count);
}

s32 FindText(u64 hash) {
    State& state = GetState();
    TextTable* const table = Texts();
    if (table == nullptr) {
        return -1;
    }
    std::scoped_lock lock{state.text_mutex};
    return FindLocked(*table, hash);
}

void TraceMenuKey(std::string_view name, u64 frame) {
    State& state = GetState();
    if (Trace() == nullptr || !state.trace_on) {
        return;
    }
    // A later key moves the end of the window: a key at frame 100 records up to frame 123, and
    // another at 110 extends that to 133.
    state.key_frame.exchange(frame + RecordFrames);
    LOG_INFO(Core, "Game UI: key {} at frame {}", name, frame);
}

void TraceFrame(bool menu_active, u64 frame) {
    State& state = GetState();
    TraceHeader* const trace = Trace();
    if (trace != nullptr) {
        trace->frame.store(frame, std::memory_order_relaxed);
    }
    if (ScriptMailbox* const mailbox = Mailbox()) {
        const u64 redirects = mailbox->redirect_count.load(std::memory_order_relaxed);
        // The lock guards only the compare and the update; it is released before the log call.
        std::unique_lock lock{state.trace_mutex};
        if (redirects != state.last_redirects_logged) {
            state.last_redirects_logged = redirects;
            lock.unlock();
            LOG_INFO(Core, "Game UI: Options page built from our copy ({} times)", redirects);
        }
    }
    if (trace == nullptr || !state.trace_on) {
        return;
    }
    const bool recording = menu_active && frame < state.key_frame.load();
    bool flush = false;
    {
        // This scope must end before DrainTrace, which locks the same non-recursive mutex.
        std::scoped_lock lock{state.trace_mutex};
        flush = (state.was_recording && !recording) ||
                trace->step_count.load(std::memory_order_relaxed) >= FlushSteps;
        state.was_recording = recording;
    }
    // The cave looks at every dispatch only while the watch byte is set: on before the
    // recording starts, off after it stops.
    std::atomic<u8>* const watch = state.watch.load(std::memory_order_acquire);
    if (recording && watch != nullptr) {
        watch->store(1, std::memory_order_release);
    }
    trace->recording.store(recording ? 1 : 0, std::memory_order_release);
    if (!recording && watch != nullptr) {
        watch->store(0, std::memory_order_release);
    }
    DrainTrace(state, trace, flush);
}

OptionsSelection ReadSelection(s64 now_ns) {
    const MenuState menu = ReadMenuStateAt(now_ns);
    if (!menu.valid || menu.page != PauseScreenPage || menu.pause_menu == 0) {
        return {};
    }
    State& state = GetState();
    ScriptMailbox* const mailbox = Mailbox();
    const u64 builder = mailbox != nullptr ? mailbox->builder.load(std::memory_order_relaxed) : 0;
    const auto fail = [&](const char* reason, u64 value) {
        // The limit of 12 lines is shared by all the reasons, after which failures are silent.
        if (state.selection_lines.fetch_add(1) < MaxSelectionLines) {
            LOG_INFO(Core, "Game UI: Options selection unread: {} ({:#x}, builder {:#x})", reason,
                     value, builder);
        }
        return OptionsSelection{};
    };
    // A null mailbox gives builder 0, which is rejected here, so the mailbox can be dereferenced
    // below.
    if (!DownHandlerMatches(builder)) {
        return fail("the Down handler isn't as expected", 0);
    }
    const u64 variables = mailbox->variables.load(std::memory_order_relaxed);
    if (variables == 0) {
        return fail("no script variables yet", 0);
    }
    u32 inline_flag = 0;
    // The line table lies either inside the variables, at +0x48, or behind a pointer stored there.
    // Since 0x48 + 0xD4 is 0x11C, the flag is the same word as the line count of an inline table:
    // non-zero means inline, and zero means that the pointer is followed.
    u64 table = variables + 0x48;
    if (!ReadSafely(variables + 0x11C, inline_flag)) {
        return fail("no script variables behind", variables);
    }
    if (inline_flag == 0) {
        if (!ReadSafely(variables + 0x48, table)) {
            return fail("no script variables behind", variables);
        }
        MemoryRegion region;
        if (table < (u64{1} << 32) || !QueryRegion(reinterpret_cast<const void*>(table), region) ||
            !region.readable) {
            return fail("no script variables behind", table);
        }
    }
    u32 lines = 0;
    if (!ReadSafely(table + 0xD4, lines) || lines == 0) {
        return fail("no lines in the variables at", table);
    }
    u32 selected = 0;
    if (!ReadSafely(table + 0xD8, selected)) {
        return fail("no lines in the variables at", table);
    }
    if (selected >= 256) {
        return fail("selected line out of range", selected);
    }
    return {selected, true};
}

bool WriteDownStep(u32 step) {
    State& state = GetState();
    ScriptMailbox* const mailbox = Mailbox();
    const u64 builder = mailbox != nullptr ? mailbox->builder.load(std::memory_order_relaxed) : 0;
    // Checked anew before each write, so the step goes only into memory that still holds the
    // expected handler.
    if (!DownHandlerMatches(builder)) {
        return false;
    }
    const u64 target = builder + DownStepOffset;
    MemoryRegion region;
    // The page's protection is left as it is: without four writable bytes at the target the
    // function returns false, and the reason is logged once.
    if (!QueryRegion(reinterpret_cast<const void*>(target), region) || !region.writable ||
        region.end - target < sizeof(u32)) {
        if (!state.down_step_logged.exchange(true)) {
            LOG_INFO(Core, "Game UI: Options script isn't writable ({:#x}): D-pad steps",
                     WindowsProtection(region));
        }
        return false;
    }
    // One atomic 32-bit store, so the interpreter reads either the old step or the new one, not a
    // mix. It needs a target aligned to 4 bytes.
    std::atomic_ref<u32>(*reinterpret_cast<u32*>(target)).store(step, std::memory_order_relaxed);
    return true;
}

bool WriteLogFile(std::string_view name, const void* bytes, u64 length) {
    const std::filesystem::path folder = Common::FS::GetUserPath(Common::FS::PathType::LogDir);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // A file of the same name is overwritten, so ui_trace_0.bin of an earlier run is lost. A
    // folder that couldn't be created shows up here as a failed open.
    std::FILE* file = std::fopen((folder / std::string(name)).c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(bytes, 1, length, file) == length;
    // fclose comes first in the condition, so the file is closed after a short write too, and an
    // error while flushing the last bytes also gives false.
    return std::fclose(file) == 0 && written;
}

void ResetScriptHooksForTesting() {
    State& state = GetState();
    // Rebuilt in place, because GetState's pointer is fixed. This frees the kept records but
    // doesn't take the jumps out, so no patched game code may run any more.
    state.~State();
    new (&state) State;
}

} // namespace Core::GameUi
