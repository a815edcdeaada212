// The trophy library on a set whose files the input makes: the user's trophy file and the
// set's text file (both XML, as damaged or hostile as the input likes), then a sequence of
// calls (one byte picks the call, the next bytes its arguments): the game, group and trophy
// queries, the unlock states, the icons and unlocks, on contexts and handles made, registered
// and destroyed by the input. Notices are off; the tables are emptied after each input.
#include "common/elf_info.h"
#include "common/path_util.h"
#include "core/emulator_settings.h"
#include "core/libraries/np/np_trophy.h"
#include "fuzz_support.h"
#include "fuzz_support_bytes.h"
#include <array>
#include <string>
#include <vector>

using namespace Libraries::Np::NpTrophy;

namespace {

// Writes the input's blobs out as a trophy set and a user's trophy file, then makes at most 48
// library calls on them. Ids that the library hands out are kept in two small arrays, and later
// calls pick from these or use a raw number instead, so valid, stale and made-up ids all occur.
// Settings are made once per process; the files are replaced at the start of each input and the
// library's tables are reset at its end.
constexpr const char* CommId = "NPWR12345_00";
constexpr s32 User = 1000;

void Prepare() {
    static const bool once = [] {
        // Has to come before the entry point asks for its paths, because it deletes what it finds
        // at them.
        Common::FS::SetUserRoot(Fuzz::WorkDir());
        // Binds number 0 alone to the set, so a context asked for with number 1 has no set behind
        // it.
        Common::ElfInfo::Instance().trophy_bindings = {{0, CommId}};
        auto settings = EmulatorSettingsImpl::GetInstance();
        settings->SetConsoleLanguage(1);
        settings->SetTrophyPopupDisabled(true);
        settings->SetTrophyNotificationDuration(0.0);
        return true;
    }();
    (void)once;
}

/// A part of the input: a 16-bit length and that many bytes (what is there).
std::string TakeBlob(Fuzz::Bytes& in, size_t limit) {
    // The remainder allows 0 to limit inclusive: with a limit of 512, a stored 513 gives an empty
    // blob.
    const size_t wanted = in.Take<u16>() % (limit + 1);
    const size_t n = std::min(wanted, in.Left());
    std::string blob(reinterpret_cast<const char*>(in.Rest()), n);
    // The copy above leaves the read position where it was, so the bytes are taken here to bring
    // the next field up.
    for (size_t i = 0; i < n; ++i) {
        in.Take<u8>();
    }
    return blob;
}

void Put(const std::filesystem::path& path, const std::string& bytes) {
    Fuzz::WriteFile(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Prepare();
    Fuzz::Bytes in{data, size};
    const auto set_dir = Common::FS::GetUserPath(Common::FS::PathType::TrophyDir) / CommId;
    // Gives 1000/trophy/NPWR12345_00.xml below the home folder, outside the set's folder, which is
    // why it is removed separately.
    const auto user_file = EmulatorSettingsImpl::GetInstance()->GetHomeDir() /
                           std::to_string(User) / "trophy" / (std::string{CommId} + ".xml");
    std::error_code ec;
    std::filesystem::remove_all(set_dir, ec);
    std::filesystem::remove(user_file, ec);
    // Both XML files are written for every input, empty when the input has run out, so the library
    // meets empty files rather than absent ones.
    Put(user_file, TakeBlob(in, 16384));
    Put(set_dir / "Xml" / "TROP.XML", TakeBlob(in, 16384));
    // An icon's blob is taken only when its bit is set, so these bits also decide where the calls
    // begin in the input.
    const u8 icons = in.Take<u8>();
    if (icons & 1) {
        Put(set_dir / "Icons" / "ICON0.PNG", TakeBlob(in, 512));
    }
    if (icons & 2) {
        Put(set_dir / "Icons" / "TROP001.PNG", TakeBlob(in, 512));
    }

    // A slot that no create call has filled holds -1, and picking it passes that on as an id.
    std::array<s32, 3> contexts{-1, -1, -1};
    std::array<s32, 3> handles{-1, -1, -1};
    const auto context = [&] {
        const u8 pick = in.Take<u8>();
        // Picks 0 to 2 read a slot; larger ones become the id itself less 4, so 3 gives -1, 4
        // gives 0 and 255 gives 251.
        return pick >= 3 ? static_cast<s32>(pick) - 4 : contexts[pick];
    };
    const auto handle = [&] {
        const u8 pick = in.Take<u8>();
        return pick >= 3 ? static_cast<s32>(pick) - 4 : handles[pick];
    };
    std::vector<u8> buffer(4096);
    for (int call = 0; call < 48 && !in.Empty(); ++call) {
        // Values 11 and 12 both fall to the default, so unlocking comes up twice as often as any
        // other call.
        switch (in.Take<u8>() % 13) {
        case 0: {
            const u8 slot = in.Take<u8>() % 3;
            // The slot may already hold an id, and destroying a context does not clear its slot,
            // so stale ids stay in use. User + 1 is a user for whom no trophy file is written
            // here.
            sceNpTrophyCreateContext(&contexts[slot], in.Take<u8>() % 2 ? User : User + 1,
                                     in.Take<u8>() % 2, 0);
            break;
        }
        case 1:
            sceNpTrophyCreateHandle(&handles[in.Take<u8>() % 3]);
            break;
        case 2:
            sceNpTrophyRegisterContext(context(), handle(), 0);
            break;
        case 3:
            sceNpTrophyDestroyContext(context());
            break;
        case 4:
            sceNpTrophyDestroyHandle(handle());
            break;
        case 5: {
            OrbisNpTrophyGameDetails details{};
            details.size = sizeof(details);
            OrbisNpTrophyGameData game{};
            game.size = sizeof(game);
            // The two low bits choose which results are asked for; with neither set, both pointers
            // are null.
            const u8 which = in.Take<u8>();
            sceNpTrophyGetGameInfo(context(), handle(), which & 1 ? &details : nullptr,
                                   which & 2 ? &game : nullptr);
            break;
        }
        case 6: {
            OrbisNpTrophyGroupDetails details{};
            details.size = sizeof(details);
            OrbisNpTrophyGroupData group{};
            group.size = sizeof(group);
            // The ids are taken into locals first because C++ does not fix the order in which
            // arguments are evaluated; the same input then means the same call under every
            // compiler.
            const s32 c = context();
            const s32 h = handle();
            const u8 which = in.Take<u8>();
            // The group id is a signed byte, -128 to 127, so -1 and ids that the set lacks are
            // covered.
            sceNpTrophyGetGroupInfo(c, h, in.Take<s8>(), which & 1 ? &details : nullptr,
                                    which & 2 ? &group : nullptr);
            break;
        }
        case 7: {
            OrbisNpTrophyDetails details{};
            details.size = sizeof(details);
            OrbisNpTrophyData trophy{};
            trophy.size = sizeof(trophy);
            const s32 c = context();
            const s32 h = handle();
            const u8 which = in.Take<u8>();
            sceNpTrophyGetTrophyInfo(c, h, in.Take<s16>(), which & 1 ? &details : nullptr,
                                     which & 2 ? &trophy : nullptr);
            break;
        }
        case 8: {
            OrbisNpTrophyFlagArray flags{};
            u32 count = 0;
            const s32 c = context();
            const s32 h = handle();
            const u8 which = in.Take<u8>();
            sceNpTrophyGetTrophyUnlockState(c, h, which & 1 ? &flags : nullptr,
                                            which & 2 ? &count : nullptr);
            break;
        }
        case 9: {
            // From 0 to the full 4096 inclusive, so the call is never told of more room than the
            // buffer has.
            u64 room = in.Take<u16>() % (buffer.size() + 1);
            const s32 c = context();
            const s32 h = handle();
            // Half of the byte values pass a null buffer together with a room that may not be
            // zero.
            sceNpTrophyGetGameIcon(c, h, in.Take<u8>() % 2 ? buffer.data() : nullptr, &room);
            break;
        }
        case 10: {
            u64 room = in.Take<u16>() % (buffer.size() + 1);
            const s32 c = context();
            const s32 h = handle();
            const s32 id = in.Take<s8>();
            sceNpTrophyGetTrophyIcon(c, h, id, in.Take<u8>() % 2 ? buffer.data() : nullptr,
                                     &room);
            break;
        }
        default: {
            s32 platinum = 0;
            const s32 c = context();
            const s32 h = handle();
            // The trophy id covers the whole signed 16-bit range, far beyond what a set is likely
            // to hold.
            sceNpTrophyUnlockTrophy(c, h, in.Take<s16>(), &platinum);
            break;
        }
        }
    }
    // Clears contexts and handles that the input left open; their ids go out of scope with this
    // function, so nothing could destroy them later.
    ResetForTest();
    return 0;
}
