// The trophy queries: the set's title and counts, a group's and a trophy's texts and state, the
// bit set of unlocked trophies, and the set's and a trophy's picture. Nothing is cached: each
// call loads the context's text file and the user's trophy file again. Records are copied in
// before the trophy mutex is taken and copied out after it is released, and only when the call
// changed them; a file that cannot be loaded leaves them as far as they were filled.

#include <fstream>
#include <utility>
#include <vector>
#include "common/logging/log.h"
#include "common/host/file_stream.h"
#include "core/guest_copy.h"
#include "core/libraries/np/np_trophy_state.h"
#include "core/libraries/np/np_trophy_xml.h"
#include "core/memory.h"

namespace Libraries::Np::NpTrophy {

using namespace Detail;

namespace {

/// The context's paths for a query, under the trophy mutex: 0, or the status that refuses it.
/// The handle is tested in full only where the call asks for it.
s32 QueryContext(Tables& t, s32 context, const s32* full_handle, TrophyContextPaths& paths) {
    // The order decides which status the game sees: a dead context comes before a dead handle, and
    // both before a context that is not registered. A null full_handle skips the handle test for
    // callers that only refuse -1 themselves.
    if (!LiveId(t.contexts, context)) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT;
    }
    if (full_handle != nullptr && !LiveId(t.handles, *full_handle)) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE;
    }
    const TrophyContextRecord* record = FindRecord(t, context);
    if (record == nullptr || !record->registered) {
        return ORBIS_NP_TROPHY_ERROR_CONTEXT_NOT_REGISTERED;
    }
    // A copy, so the caller's paths do not depend on the record staying in the table.
    paths = record->paths;
    return 0;
}

/// Copies a sized record in; 0 or the status for a bad pointer or a wrong size field.
template <typename T>
s32 CopyInSized(const T* guest, T& host) {
    // The size is tested on the host copy, after the read has succeeded. The game must fill it in
    // before the call: a game details record has to say 1184, its exact size. Since the whole
    // record is copied in, fields the query leaves alone go back with the game's own values.
    if (guest == nullptr || !Core::ReadGuestRecord(guest, host) || host.size != sizeof(T)) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT;
    }
    return 0;
}

/// Checks and copies in a details and data record pair; 0 or the status of the first refused.
template <typename Details, typename Data>
s32 CopyInRecords(const Details* details, const Data* data, Details& d, Data& g) {
    if (details == nullptr || data == nullptr) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT;
    }
    // Both pointers are already known to be non-null, and both records are accepted before the
    // query takes the lock or opens a file.
    if (const s32 ret = CopyInSized(details, d); ret != 0) {
        return ret;
    }
    return CopyInSized(data, g);
}

/// Copies a record out when the call changed it.
template <typename T>
s32 CopyOutIfChanged(T* guest, const T& host, bool changed) {
    // An unchanged record is not written at all, so a query that found nothing leaves the game's
    // memory as it was and still succeeds.
    if (changed && !Core::WriteGuestRecord(guest, host)) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT;
    }
    return 0;
}

/// The trophies of the user's file that keep(trophy) takes, counted by grade: all of them and
/// the unlocked ones. A trophy without a type is not counted.
template <typename Keep>
std::pair<Xml::GradeCounts, Xml::GradeCounts> CountTrophies(const pugi::xml_document& doc,
                                                            Keep&& keep) {
    Xml::GradeCounts all;
    Xml::GradeCounts unlocked;
    for (const auto trophy : doc.child("trophyconf").children("trophy")) {
        const std::string_view type = trophy.attribute("ttype").as_string();
        // The type is tested first, so keep() is not asked about a trophy without one.
        if (type.empty() || !keep(trophy)) {
            continue;
        }
        all.Add(Xml::Grade(type));
        // A missing unlockstate reads as false, which counts the trophy as locked.
        if (trophy.attribute("unlockstate").as_bool()) {
            unlocked.Add(Xml::Grade(type));
        }
    }
    return {all, unlocked};
}

/// Writes counts into a game's or a group's details and data records.
template <typename Details, typename Data>
void StoreCounts(Details& d, Data& g, const Xml::GradeCounts& all,
                 const Xml::GradeCounts& unlocked) {
    // The count index follows the grade values: 1 platinum, 2 gold, 3 silver, 4 bronze, with 0
    // holding the total. A change to the grade numbering has to be matched here.
    d.num_trophies = all.count[0];
    d.num_platinum = all.count[1];
    d.num_gold = all.count[2];
    d.num_silver = all.count[3];
    d.num_bronze = all.count[4];
    g.unlocked_trophies = unlocked.count[0];
    g.unlocked_platinum = unlocked.count[1];
    g.unlocked_gold = unlocked.count[2];
    g.unlocked_silver = unlocked.count[3];
    g.unlocked_bronze = unlocked.count[4];
    // The percentage is worked out from the two totals alone, so grades carry no weight: with 3 of
    // 12 trophies unlocked it is given 3 and 12, whatever their grades.
    g.progress_percentage = Xml::ProgressPercent(unlocked.count[0], all.count[0]);
}

// The view points into the XML document, so it must be used before that document is loaded again.
// A node without text gives an empty view, not a null pointer.
std::string_view Text(pugi::xml_node node) {
    return node.text().get();
}

// A missing child is safe to ask: pugixml returns a null node, whose text is empty. As with Text,
// the view lasts only as long as the document's present content.
std::string_view ChildText(pugi::xml_node node, const char* child) {
    return node.child(child).text().get();
}

/// Reads an icon into the game's buffer, or its size into *size with a null buffer. The read
/// stops at the size the game gave and at the file's end.
s32 ReadIcon(const std::filesystem::path& path, void* buffer, u64 size, u64* size_out,
             const char* failure) {
    Common::Host::FileReadStream in{path};
    std::error_code ec;
    const u64 file_size = std::filesystem::file_size(path, ec);
    // Both the open and the size must succeed. An empty path, which an unregistered context leads
    // to, fails here and gives the file-not-found status.
    if (!in || ec) {
        LOG_ERROR(Lib_NpTrophy, "{} {}", failure, path.string());
        return ORBIS_NP_TROPHY_ERROR_ICON_FILE_NOT_FOUND;
    }
    // The size query: the game calls with a null buffer to learn how much to allocate, then again
    // with the buffer. This is the only branch that writes *size.
    if (buffer == nullptr) {
        return Core::WriteGuestRecord(size_out, file_size) ? 0
                                                           : ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT;
    }
    // With a 4096-byte buffer and a 10000-byte picture the game gets the first 4096 bytes and
    // status 0. Bounding by the file size also keeps a huge size from the game from setting the
    // size of the host buffer below.
    const u64 count = std::min(size, file_size);
    std::vector<char> bytes(count);
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    // The bytes really read, which may be fewer than count if the file has shrunk since its size
    // was taken; only these are copied out.
    const u64 got = static_cast<u64>(in.gcount());
    // The memory manager, when there is one, is told of the range before its bytes change, and the
    // range covers exactly what the copy below writes.
    if (auto* memory = Core::TryGetMemoryManager()) {
        memory->InvalidateMemory(reinterpret_cast<VAddr>(buffer), got);
    }
    return Core::CopyToGuest(buffer, bytes.data(), got) ? 0
                                                        : ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT;
}

} // namespace

// Joins two files: the title, the description and the number of groups come from the set's text
// file, the trophy counts and unlock state from the user's file. The two records have separate
// change flags, because the text file alone can only alter the details.
s32 sceNpTrophyGetGameInfo(s32 context, s32 handle, OrbisNpTrophyGameDetails* details,
                           OrbisNpTrophyGameData* data) {
    LOG_INFO(Lib_NpTrophy, "Getting Game Trophy");
    if (context == -1) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT;
    }
    if (handle == -1) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE;
    }
    // Left uninitialised, as CopyInRecords fills both or the call returns before they are used.
    OrbisNpTrophyGameDetails d;
    OrbisNpTrophyGameData g;
    if (const s32 ret = CopyInRecords(details, data, d, g); ret != 0) {
        return ret;
    }
    bool details_changed = false;
    bool data_changed = false;
    {
        auto& t = State();
        std::scoped_lock lock{t.lock};
        TrophyContextPaths paths;
        if (const s32 ret = QueryContext(t, context, nullptr, paths); ret != 0) {
            return ret;
        }
        pugi::xml_document doc;
        std::string error;
        // Without the text file the query stops here: the game sees success and both records as it
        // passed them.
        if (!Xml::Load(paths.trophy_text_file, doc, error)) {
            LOG_ERROR(Lib_NpTrophy, "Failed to parse trophy xml : {}", error);
            return 0;
        }
        // Kept in a local because the document is loaded again below. It reaches the record only
        // together with the trophy counts, so when the user's file cannot be loaded, num_groups
        // keeps the value the game passed in.
        u32 groups = 0;
        for (const auto node : doc.child("trophyconf").children()) {
            const std::string_view name = node.name();
            if (name == "group") {
                ++groups;
            } else if (name == "title-name") {
                Xml::CopyText(d.title, sizeof(d.title), Text(node));
                details_changed = true;
            } else if (name == "title-detail") {
                Xml::CopyText(d.description, sizeof(d.description), Text(node));
                details_changed = true;
            }
        }
        // Reuses the document that held the texts, so the title and description must have been
        // copied out by this point.
        if (!Xml::Load(paths.user_trophy_file, doc, error)) {
            LOG_ERROR(Lib_NpTrophy, "Failed to parse user trophy xml : {}", error);
        } else {
            const auto [all, unlocked] = CountTrophies(doc, [](pugi::xml_node) { return true; });
            d.num_groups = groups;
            StoreCounts(d, g, all, unlocked);
            details_changed = data_changed = true;
        }
    }
    // Runs after the block has released the lock. Details go first: if that write fails, the data
    // record is not written.
    if (const s32 ret = CopyOutIfChanged(details, d, details_changed); ret != 0) {
        return ret;
    }
    return CopyOutIfChanged(data, g, data_changed);
}

// Takes the group's name and detail from the text file and counts its trophies in the user's file.
// One change flag serves both records, since the group id and the counts are written to both.
s32 sceNpTrophyGetGroupInfo(s32 context, s32 handle, s32 group_id,
                            OrbisNpTrophyGroupDetails* details, OrbisNpTrophyGroupData* data) {
    LOG_INFO(Lib_NpTrophy, "Getting Trophy Group Info for id {}", group_id);
    if (context == -1) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT;
    }
    if (handle == -1) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE;
    }
    OrbisNpTrophyGroupDetails d;
    OrbisNpTrophyGroupData g;
    if (const s32 ret = CopyInRecords(details, data, d, g); ret != 0) {
        return ret;
    }
    bool changed = false;
    {
        auto& t = State();
        std::scoped_lock lock{t.lock};
        TrophyContextPaths paths;
        if (const s32 ret = QueryContext(t, context, nullptr, paths); ret != 0) {
            return ret;
        }
        pugi::xml_document doc;
        std::string error;
        if (!Xml::Load(paths.trophy_text_file, doc, error)) {
            LOG_ERROR(Lib_NpTrophy, "Failed to open trophy xml : {}", error);
            return 0;
        }
        const auto root = doc.child("trophyconf");
        // A text file with content under its root is enough to put the group id into both records.
        // An id that matches no group is therefore not refused: the call returns 0 and the title
        // and description stay as the game passed them.
        if (root.first_child()) {
            d.group_id = group_id;
            g.group_id = group_id;
            changed = true;
        }
        for (const auto group : root.children("group")) {
            // The default of -2 stands for a group without an id. It is excluded by the test
            // below, so even a query for group -2 does not match such an entry.
            const s32 id = group.attribute("id").as_int(-2);
            if (id != -2 && id == group_id) {
                // The search goes on after a match, so if two groups share an id the later one's
                // texts stand.
                Xml::CopyText(d.title, sizeof(d.title), ChildText(group, "name"));
                Xml::CopyText(d.description, sizeof(d.description), ChildText(group, "detail"));
                changed = true;
            }
        }
        if (!Xml::Load(paths.user_trophy_file, doc, error)) {
            LOG_ERROR(Lib_NpTrophy, "Failed to parse user trophy xml : {}", error);
        } else {
            const auto [all, unlocked] = CountTrophies(doc, [group_id](pugi::xml_node trophy) {
                // A trophy without a gid reads as -1, so asking for group -1 counts the trophies
                // that belong to no group. For other ids this selects the trophies whose gid
                // equals it.
                return trophy.attribute("gid").as_int(-1) == group_id;
            });
            StoreCounts(d, g, all, unlocked);
            changed = true;
        }
    }
    if (const s32 ret = CopyOutIfChanged(details, d, changed); ret != 0) {
        return ret;
    }
    return CopyOutIfChanged(data, g, changed);
}

// The name and description come from the text file; the grade, group, hidden mark and unlock state
// come from the user's file. A trophy found in neither still gives status 0, with both records
// left unwritten.
s32 sceNpTrophyGetTrophyInfo(s32 context, s32 handle, s32 trophy_id, OrbisNpTrophyDetails* details,
                             OrbisNpTrophyData* data) {
    LOG_INFO(Lib_NpTrophy, "Getting trophy info for id {}", trophy_id);
    if (context == -1) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT;
    }
    if (handle == -1) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE;
    }
    // Trophy ids end at 127, matching the 4 words of 32 bits in the flag array.
    if (trophy_id > 127) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_TROPHY_ID;
    }
    OrbisNpTrophyDetails d;
    OrbisNpTrophyData g;
    if (const s32 ret = CopyInRecords(details, data, d, g); ret != 0) {
        return ret;
    }
    bool details_changed = false;
    bool data_changed = false;
    {
        auto& t = State();
        std::scoped_lock lock{t.lock};
        TrophyContextPaths paths;
        if (const s32 ret = QueryContext(t, context, nullptr, paths); ret != 0) {
            return ret;
        }
        pugi::xml_document doc;
        std::string error;
        if (!Xml::Load(paths.trophy_text_file, doc, error)) {
            LOG_ERROR(Lib_NpTrophy, "Failed to open trophy xml : {}", error);
            return 0;
        }
        for (const auto trophy : doc.child("trophyconf").children("trophy")) {
            if (trophy.attribute("id").as_int(-1) == trophy_id) {
                Xml::CopyText(d.name, sizeof(d.name), ChildText(trophy, "name"));
                Xml::CopyText(d.description, sizeof(d.description), ChildText(trophy, "detail"));
                // Only the details have changed so far. If the user's file fails to load or lacks
                // this trophy, the texts still reach the game and its data record is not written.
                details_changed = true;
            }
        }
        if (!Xml::Load(paths.user_trophy_file, doc, error)) {
            LOG_ERROR(Lib_NpTrophy, "Failed to parse user trophy xml : {}", error);
        } else {
            for (const auto trophy : doc.child("trophyconf").children("trophy")) {
                if (trophy.attribute("id").as_int(-1) != trophy_id) {
                    continue;
                }
                d.trophy_id = trophy_id;
                d.trophy_grade = Xml::Grade(trophy.attribute("ttype").as_string());
                // A trophy outside any group is reported with group id -1, the same value the
                // group query uses for it.
                d.group_id = trophy.attribute("gid").as_int(-1);
                d.hidden = trophy.attribute("hidden").as_bool() ? 1 : 0;
                g.trophy_id = trophy_id;
                g.unlocked = trophy.attribute("unlockstate").as_bool() ? 1 : 0;
                // A missing timestamp becomes 0, the record's value for a trophy that was never
                // unlocked.
                g.timestamp = trophy.attribute("timestamp").as_ullong(0);
                details_changed = data_changed = true;
            }
        }
    }
    if (const s32 ret = CopyOutIfChanged(details, d, details_changed); ret != 0) {
        return ret;
    }
    return CopyOutIfChanged(data, g, data_changed);
}

// Builds the bit set from the user's file alone. Both outputs are pure results, so nothing is
// copied in from the game and there is no size field to check.
s32 sceNpTrophyGetTrophyUnlockState(s32 context, s32 handle, OrbisNpTrophyFlagArray* flags,
                                    u32* count) {
    LOG_INFO(Lib_NpTrophy, "called");
    if (flags == nullptr || count == nullptr) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT;
    }
    if (context == -1) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT;
    }
    if (handle == -1) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE;
    }
    // Starts zeroed because it is written out even when the user's file cannot be loaded: the game
    // then gets status 0, no bits set and a count of 0.
    OrbisNpTrophyFlagArray bits{};
    u32 total = 0;
    {
        auto& t = State();
        std::scoped_lock lock{t.lock};
        TrophyContextPaths paths;
        // Passing the handle asks for the full test, so a destroyed handle is refused here, while
        // the game, group and trophy info queries refuse only -1.
        if (const s32 ret = QueryContext(t, context, &handle, paths); ret != 0) {
            return ret;
        }
        pugi::xml_document doc;
        std::string error;
        if (!Xml::Load(paths.user_trophy_file, doc, error)) {
            LOG_ERROR(Lib_NpTrophy, "Failed to open trophy XML: {}", error);
        } else {
            for (const auto trophy : doc.child("trophyconf").children("trophy")) {
                // Counts the trophy entries in the file, locked ones included; it is not the
                // number of bits set.
                ++total;
                const s32 id = trophy.attribute("id").as_int(-1);
                // The range test keeps the word index within 0 to 3, and also drops an entry
                // without an id, which reads as -1.
                if (trophy.attribute("unlockstate").as_bool() && id >= 0 && id <= 127) {
                    // Trophy 37 sets bit 5 of word 1: 37 / 32 is 1 and 37 % 32 is 5. The unsigned
                    // 1 keeps the shift valid for bit 31.
                    bits.flag_bits[id / 32] |= 1u << (id % 32);
                }
            }
        }
    }
    // The flags are written first, so a bad count pointer gives the error status with the flags
    // already in the game's memory.
    if (!Core::WriteGuestRecord(flags, bits) || !Core::WriteGuestRecord(count, total)) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT;
    }
    return 0;
}

// Serves the set's own picture, ICON0.PNG, and needs no XML file. With a null buffer it reports
// the size instead, as described at ReadIcon.
s32 sceNpTrophyGetGameIcon(s32 context, s32 handle, void* buffer, u64* size) {
    if (size == nullptr) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT;
    }
    u64 wanted = 0;
    // *size is an input only when a buffer is given. In a size query it may hold anything, so it
    // is not read.
    if (buffer != nullptr && !Core::ReadGuestRecord(size, wanted)) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT;
    }
    std::filesystem::path icon;
    {
        auto& t = State();
        std::scoped_lock lock{t.lock};
        // Being live is enough at this point; a context that is not registered falls through with
        // an empty path and is refused by ReadIcon with the file-not-found status.
        if (!LiveId(t.contexts, context)) {
            return ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT;
        }
        // An unregistered context has no icon folder: its picture cannot be opened.
        if (const TrophyContextRecord* record = FindRecord(t, context);
            record != nullptr && !record->paths.icon_dir.empty()) {
            icon = record->paths.icon_dir / "ICON0.PNG";
        }
    }
    // The picture is read after the lock is released, so a slow file does not hold up other trophy
    // calls. The path is a copy and stays valid if the context is destroyed meanwhile.
    return ReadIcon(icon, buffer, wanted, size, "Failed to open trophy icon file:");
}

// Serves a trophy's picture only once the user has unlocked it. The user's file is consulted even
// for a size query, so a locked trophy does not give away its picture's size either.
s32 sceNpTrophyGetTrophyIcon(s32 context, s32 handle, s32 trophy_id, void* buffer, u64* size) {
    if (size == nullptr) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT;
    }
    // The cast folds both bounds into one test: -1 becomes 4294967295 and is refused like 128.
    if (static_cast<u32>(trophy_id) > 127) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_TROPHY_ID;
    }
    if (context == -1) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT;
    }
    if (handle == -1) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE;
    }
    u64 wanted = 0;
    if (buffer != nullptr && !Core::ReadGuestRecord(size, wanted)) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT;
    }
    std::filesystem::path icon;
    {
        auto& t = State();
        std::scoped_lock lock{t.lock};
        TrophyContextPaths paths;
        if (const s32 ret = QueryContext(t, context, &handle, paths); ret != 0) {
            return ret;
        }
        pugi::xml_document doc;
        std::string error;
        // Unlike the info queries, a file that cannot be loaded fails the call, because without it
        // there is no telling whether the trophy is unlocked.
        if (!Xml::Load(paths.user_trophy_file, doc, error)) {
            LOG_ERROR(Lib_NpTrophy, "Failed to open trophy XML: {}",
                      paths.user_trophy_file.string());
            return ORBIS_NP_TROPHY_ERROR_ICON_FILE_NOT_FOUND;
        }
        // Starts as a null node, which tests false below when no entry matches. The first match
        // ends the search.
        pugi::xml_node found;
        for (const auto node : doc.child("trophyconf").children("trophy")) {
            if (node.attribute("id").as_int(-1) == trophy_id) {
                found = node;
                break;
            }
        }
        if (!found) {
            return ORBIS_NP_TROPHY_ERROR_INVALID_TROPHY_ID;
        }
        if (!found.attribute("unlockstate").as_bool()) {
            return ORBIS_NP_TROPHY_ERROR_TROPHY_NOT_UNLOCKED;
        }
        // Three digits with leading zeros: trophy 7 is TROP007.PNG. The id is within 0 to 127
        // here, so the name has a fixed width.
        icon = paths.icon_dir / fmt::format("TROP{:03}.PNG", trophy_id);
    }
    return ReadIcon(icon, buffer, wanted, size, "Failed to open trophy icon:");
}

} // namespace Libraries::Np::NpTrophy
