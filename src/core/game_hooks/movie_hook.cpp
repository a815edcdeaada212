#include "core/game_hooks/movie_hook.h"

#include "common/logging/log.h"
#include "common/host/safe_read.h"
#include "core/cutscene_skip.h"
#include "core/game_clock.h"
#include <cstring>

namespace Core::CutsceneSkip {

namespace {

using namespace GameHooks;
using namespace Xbyak::util;

constexpr u64 UpdateOffset = 0x28D720;
constexpr u64 ResumeOffset = 0x28D726;
constexpr u64 StopOffset = 0x28A5C0;
// The hands-off and hide-UI values the skip reads (4 bytes each).
constexpr u64 HandsOffOffset = 0x1D1CB80;
constexpr u64 HideUiOffset = 0x1D1CB90;
constexpr u64 MinImageSize = HideUiOffset + 4;
constexpr u64 PieceSize = 384; // the mailbox, then a cave that keeps xmm0 to xmm7 across stops
constexpr u64 MailboxSize = 64;
constexpr u32 FirstMovieField = 0xC8;
constexpr u32 NextMovieField = 0x28;

constexpr u8 Prologue[] = {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41,
                           0x56, 0x41, 0x55, 0x41, 0x54, 0x53};
constexpr u8 ListLoad[] = {0x4C, 0x8D, 0x25, 0x4F, 0x23, 0xA9, 0x01};
constexpr CodeBytes Ranges[] = {
    {UpdateOffset, Prologue},
    {StopOffset, Prologue},
    {0x28D74A, ListLoad},
};
static_assert(sizeof(MovieMailbox) <= MailboxSize);

} // namespace

// At the movie manager's update (rdi the manager): notes its first movie, and on request calls
// the game's stop function for each movie in the list. Writes rax, r11 and the flags; a stop
// keeps the registers the game's update receives (rdi, rsi, rdx, rcx, r8, r9, xmm0 to xmm7).
MovieCave::MovieCave(u8* memory, std::size_t capacity, MovieMailbox* mailbox, const u8* stop,
                     const u8* resume)
    : CaveGenerator(memory, capacity) {
    Xbyak::Label next, done, replaced;
    mov(rax, reinterpret_cast<uintptr_t>(mailbox));
    inc(dword[rax + offsetof(MovieMailbox, runs)]);
    mov(r11, qword[rdi + FirstMovieField]);
    mov(qword[rax + offsetof(MovieMailbox, first_movie)], r11);
    cmp(byte[rax + offsetof(MovieMailbox, stop_request)], 0);
    je(replaced, T_NEAR);
    mov(byte[rax + offsetof(MovieMailbox, stop_request)], 0);
    static const Xbyak::Reg64 saved[] = {rdi, rbx, r12, rsi, rdx, rcx, r8, r9};
    for (const auto& reg : saved) {
        push(reg);
    }
    sub(rsp, 8 * 16 + 8); // xmm0 to xmm7; the calls' alignment
    SaveVectorArguments();
    mov(rbx, r11);
    L(next);
    test(rbx, rbx);
    jz(done);
    mov(r12, qword[rbx + NextMovieField]);
    mov(rdi, rbx);
    mov(rax, reinterpret_cast<uintptr_t>(stop));
    call(rax);
    mov(rax, reinterpret_cast<uintptr_t>(mailbox));
    inc(dword[rax + offsetof(MovieMailbox, movies_stopped)]);
    mov(rbx, r12);
    jmp(next);
    L(done);
    RestoreVectorArguments();
    add(rsp, 8 * 16 + 8);
    for (int i = 7; i >= 0; --i) {
        pop(saved[i]);
    }
    L(replaced);
    FramePrologue();
    JumpTo(resume);
}

namespace {

std::atomic<MovieMailbox*> g_mailbox{nullptr};
std::atomic<u8*> g_image{nullptr};
std::atomic<s64> g_last_pair{-1}; // hands-off in the high half, hide-UI in the low; -1: none

// The game's clock as the overlays read it: the derived time scales after the time-scale
// factors (rates 0 and 1 near 0 while the game is paused), and the cutscene movies open now.
class MovieGameClock final : public GameClock {
public:
    std::optional<std::array<float, 4>> TimelineRates() const override {
        u8* const image = g_image.load(std::memory_order_acquire);
        if (image == nullptr) {
            return std::nullopt;
        }
        static constexpr u64 Rates[4] = {0xE162A0, 0xE162B0, 0xE162C0, 0xE162D0};
        std::array<float, 4> rates{};
        for (u32 i = 0; i < 4; ++i) {
            if (Common::Host::ReadMemorySafely(&rates[i], image + Rates[i], sizeof(float)) !=
                sizeof(float)) {
                return std::nullopt;
            }
        }
        return rates;
    }
    s32 RunningScenes() const override { return open_movies.load(std::memory_order_relaxed); }
};

MovieGameClock g_clock; // outlives its installation: the slot may hand it out until the end

s32 GameValue(u64 offset) {
    u8* const image = g_image.load(std::memory_order_acquire);
    if (image == nullptr) {
        return 0;
    }
    return std::atomic_ref<s32>(*reinterpret_cast<s32*>(image + offset)).load(
        std::memory_order_relaxed);
}

} // namespace

const GameHooks::HookCode& MovieHookCode() {
    static constexpr GameHooks::HookCode code{"Cutscene skip", MinImageSize, Ranges};
    return code;
}

MovieMailbox* Mailbox() {
    return g_mailbox.load(std::memory_order_acquire);
}

u8* HookedImage() {
    return g_image.load(std::memory_order_acquire);
}

void InstallMovieHook(u8* base, u64 image_size) {
    if (Mailbox() != nullptr || image_size < MinImageSize) {
        return;
    }
    if (!CodeMatches(base, image_size, Ranges)) {
        LOG_INFO(Core, "Cutscene skip: no Vantor movie manager here - the skip only hides the "
                       "picture");
        return;
    }
    u8* const site = base + UpdateOffset;
    u8* const piece = TakeTrampoline(site, PieceSize);
    if (piece == nullptr) {
        LOG_WARNING(Core, "Cutscene skip: no trampoline space - the skip only hides the picture");
        return;
    }
    std::memset(piece, 0, 24);
    auto* const mailbox = reinterpret_cast<MovieMailbox*>(piece);
    u8* const cave = piece + MailboxSize;
    std::size_t size = 0;
    if (const int error = GenerateCave<MovieCave>(size, cave, PieceSize - MailboxSize, mailbox,
                                                  base + StopOffset, base + ResumeOffset)) {
        LogCaveError("Cutscene skip", error);
        return;
    }
    if (!PatchJumpLogged("Cutscene skip", site, cave, Nop1)) {
        return;
    }
    g_mailbox.store(mailbox, std::memory_order_release);
    g_image.store(base, std::memory_order_release);
    SetGameClock(&g_clock);
    LOG_INFO(Core, "Cutscene skip: movie manager hook at {:#x} -> cave {}",
             reinterpret_cast<uintptr_t>(site), fmt::ptr(cave));
}

void RequestStop() {
    if (MovieMailbox* const mailbox = Mailbox()) {
        mailbox->stop_request.store(1, std::memory_order_release);
    } else {
        skip_active.store(true, std::memory_order_release);
    }
}

bool InChoiceScene() {
    const s32 hands_off = GameValue(HandsOffOffset);
    const s32 hide_ui = GameValue(HideUiOffset);
    const s64 pair = (s64{hands_off} << 32) | static_cast<u32>(hide_ui);
    if (g_last_pair.exchange(pair) != pair) {
        LOG_INFO(Kernel_Fs, "Left click in gameplay: hands-off {}, hide-UI {}", hands_off, hide_ui);
    }
    return hands_off > 0;
}

void ResetMovieHookForTesting() {
    SetGameClock(nullptr);
    g_mailbox.store(nullptr);
    g_image.store(nullptr);
    g_last_pair.store(-1);
}

} // namespace Core::CutsceneSkip
