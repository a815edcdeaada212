#pragma once

// The game UI's two caves in the game's code. The script dispatch cave sits where the game's
// script interpreter jumps to the handler of its next instruction: it notes the Options page's
// builder and script variables, makes the interpreter go on in the PC Settings copy when asked,
// and (VANTOR_UI_TRACE=1) records the script's steps. The text cave sits at the start of the
// game's text lookup and answers the hashes registered in our text table, noting each hit.
// The host side registers texts, writes the trace files and reads or steps the Options
// script's selection for the menu mouse.

#include "common/types.h"
#include "core/game_hooks/hook_frame.h"
#include "core/game_ui.h"
#include <atomic>
#include <mutex>
#include <string_view>

namespace Core::GameUi {

/// What the dispatch cave and the host share (48 bytes, zero at start).
struct ScriptMailbox {
    std::atomic<u64> anchor;          ///< cave: the last search-anchor instruction seen
    std::atomic<u64> builder;         ///< cave: the last Options builder seen
    std::atomic<u64> redirect_source; ///< host: the builder to redirect (0: none)
    std::atomic<u64> redirect_target; ///< host: the PC Settings copy
    std::atomic<u64> redirect_count;  ///< cave: redirects made
    std::atomic<u64> variables;       ///< cave: the Options script's variables
};
static_assert(sizeof(ScriptMailbox) == 48);

/// One recorded script step; also the record of the trace files.
struct TraceStep {
    u64 instruction;
    u64 first_bytes;
    u64 stack_top;
    u64 below_top;
    u64 below_that;
    u64 vm;
    u64 variables;
    u64 frame;
};
static_assert(sizeof(TraceStep) == 64);

/// The trace buffer's 64-byte header; the steps follow it.
struct TraceHeader {
    std::atomic<u64> push_address; ///< the instruction pushing the Brightness row's hash
    std::atomic<u64> vm;           ///< the interpreter state that ran it
    std::atomic<u64> step_count;
    std::atomic<u8> full;
    std::atomic<u8> recording;
    u8 pad0[6];
    std::atomic<u64> frame;
    u64 pad1[3];
};
static_assert(sizeof(TraceHeader) == 64);

inline constexpr u64 MaxTraceSteps = 0x100000;
inline constexpr u32 MaxTexts = 512;
inline constexpr u32 HitRingSize = 256;

/// The texts the text cave answers (0x2810 bytes).
struct TextTable {
    struct Entry {
        std::atomic<u64> hash;
        std::atomic<u64> record;
    };
    std::atomic<u64> count;
    Entry entries[MaxTexts];
    std::atomic<u64> hits;
    std::atomic<u64> ring[HitRingSize];
};
static_assert(sizeof(TextTable) == 0x2810);

/// The game's 32-byte text record; word 1 points at "key\0text\0".
inline constexpr u64 TextRecordSize = 32;

/// The dispatch cave's code (module offset 0x1AEB5E, 9 bytes) and the text lookup's prologue
/// (0x535FA0, 20 bytes).
const GameHooks::HookCode& DispatchCode();
const GameHooks::HookCode& TextLookupCode();

/// At the interpreter's dispatch: notes the builder, the anchor and the variables, redirects
/// the Options builder, records trace steps, and jumps to the opcode's handler.
class DispatchCave : public GameHooks::CaveGenerator {
public:
    DispatchCave(u8* memory, std::size_t capacity, ScriptMailbox* mailbox, TraceHeader* trace,
                 u64 step_capacity, const u8* watch);

private:
    // Jumps to differ unless the instruction's words 1 to 4 at r12 are the given ones.
    void CompareWords(const u64 (&words)[5], const Xbyak::Label& differ);
};

/// At the game's text lookup: answers a registered hash from the table and returns, else runs
/// the lookup's prologue and jumps to resume.
class TextCave : public GameHooks::CaveGenerator {
public:
    TextCave(u8* memory, std::size_t capacity, TextTable* table, const u8* resume);
};

/// Installed by the menu hook's install, once it is in.
void InstallTracer(u8* image_base);
void InstallTextHook(u8* image_base);

/// The shared blocks once their caves are in, else null.
ScriptMailbox* Mailbox();
TraceHeader* Trace();
TextTable* Texts();

/// The record every added text copies (the game's own), taken once; false until it is set.
void SetTemplateRecord(const u8* record);
bool HasTemplateRecord();

/// Adds a text the cave answers for the hash: only when the table exists, has room and holds
/// no entry with the hash (the first text registered stays). Returns the entry's index, or -1.
s32 RegisterText(u64 hash, std::string_view text);
/// The index of the entry with the hash, or -1.
s32 FindText(u64 hash);

/// A menu key at a frame: opens a 24-frame recording window while the trace is on.
void TraceMenuKey(std::string_view name, u64 frame);
/// Once a frame, from the menu mouse: the frame into the trace header, redirect lines, and
/// with the trace on the recording window and the trace files.
void TraceFrame(bool menu_active, u64 frame);

/// The Options script's selected line, read only while the pause screen shows.
OptionsSelection ReadSelection(s64 now_ns);
/// Writes the step of the Options script's Down handler; false when it can't.
bool WriteDownStep(u32 step);

/// Writes bytes to a file of that name in the Logs user folder.
bool WriteLogFile(std::string_view name, const void* bytes, u64 length);

/// Forgets the caves and their blocks (tests).
void ResetScriptHooksForTesting();

} // namespace Core::GameUi
