// Unlocking a trophy: the user's trophy file is loaded, checked, marked and saved (an atomic
// replace: the old file or the new one, never a part) before anything is announced. Only a
// saved unlock queues its notice and, when it completes the trophies linked to the platinum,
// the platinum's notice from a waiting thread once the first has run its course; the shutdown
// stops and joins those threads. An unlock that cannot be loaded or saved fails with the
// trophy-file status and shows nothing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>
#include <fmt/format.h>
#include "common/logging/log.h"
#include "common/thread.h"
#include "core/emulator_settings.h"
#include "core/guest_copy.h"
#include "core/libraries/np/np_trophy_state.h"
#include "core/libraries/np/np_trophy_xml.h"
#include "core/libraries/np/trophy_ui.h"

namespace Libraries::Np::NpTrophy {

using namespace Detail;

namespace {

std::atomic<u32> g_platinum_pending{0};

/// A notice to show once the trophy mutex is released.
struct Notice {
    std::filesystem::path icon;
    std::string name;
    std::string type;
};

/// The name shown for a trophy: its text in the set's text file when that has one, else the
/// user file's own "name".
std::string NameOf(const pugi::xml_document* text, s32 id, pugi::xml_node user_element) {
    if (text != nullptr) {
        for (const auto trophy : text->child("trophyconf").children("trophy")) {
            if (trophy.attribute("id").as_int(-1) == id) {
                const std::string_view name = trophy.child("name").text().get();
                if (!name.empty()) {
                    return std::string{name};
                }
                break;
            }
        }
    }
    return user_element.child("name").text().get();
}

std::filesystem::path IconOf(const std::filesystem::path& icon_dir, s32 id) {
    return icon_dir / fmt::format("TROP{:03}.PNG", id);
}

/// Platinum notices waiting for their time, and the one thread that shows them. Never
/// destroyed: StopPlatinumNotices (the shutdown sequence, and the process's exit) drops what
/// waits and joins the thread before anything it calls goes.
struct PlatinumWaiters {
    std::mutex mutex; ///< guards the fields below; never held while a notice is shown
    std::condition_variable wake;
    bool stopped = false;
    bool exit_hook = false;
    std::mutex join_mutex; ///< one stop joins the thread; taken without mutex held
    std::vector<std::pair<std::chrono::steady_clock::time_point, Notice>> waiting;
    std::thread worker;
};

PlatinumWaiters& Waiters() {
    static PlatinumWaiters* waiters = new PlatinumWaiters; // lives to the end of the process
    return *waiters;
}

void ShowPlatinumNotices() {
    Common::SetCurrentThreadName("VantorEmberlin:TrophyNotice");
    auto& w = Waiters();
    std::unique_lock lock{w.mutex};
    while (!w.stopped) {
        if (w.waiting.empty()) {
            w.wake.wait(lock);
            continue;
        }
        const auto next = std::ranges::min_element(
            w.waiting, [](const auto& a, const auto& b) { return a.first < b.first; });
        // A copy: the list may grow (and move) while the lock is released in the wait.
        const auto due = next->first;
        if (std::chrono::steady_clock::now() < due) {
            w.wake.wait_until(lock, due);
            continue;
        }
        Notice notice = std::move(next->second);
        w.waiting.erase(next);
        lock.unlock();
        AddTrophyToQueue(notice.icon, notice.name, notice.type);
        --g_platinum_pending;
        lock.lock();
    }
    g_platinum_pending -= static_cast<u32>(w.waiting.size());
    w.waiting.clear();
}

void StopAtExit() {
    StopPlatinumNotices();
}

void StartPlatinumNotice(Notice notice) {
    const double duration =
        EmulatorSettingsImpl::GetInstance()->GetTrophyNotificationDuration();
    const auto due = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds{static_cast<s64>(duration) * 1000 + 250};
    auto& w = Waiters();
    {
        std::scoped_lock lock{w.mutex};
        if (w.stopped) {
            return; // shutting down: nothing new is announced
        }
        if (!w.exit_hook) {
            // Registered after the settings record exists, so an exit() stops the thread
            // before the record's destructor runs.
            w.exit_hook = std::atexit(&StopAtExit) == 0;
        }
        if (!w.worker.joinable()) {
            w.worker = std::thread{&ShowPlatinumNotices};
        }
        ++g_platinum_pending;
        w.waiting.emplace_back(due, std::move(notice));
    }
    w.wake.notify_all();
}

} // namespace

bool ApplyUnlockToXmlFile(const std::filesystem::path& user_file, s32 trophy_id, u64 time,
                          bool platinum_awarded, s32 platinum_id, u64 platinum_time) {
    pugi::xml_document doc;
    std::string error;
    if (!Xml::Load(user_file, doc, error, Xml::WriteBackOptions)) {
        LOG_ERROR(Lib_NpTrophy, "ApplyUnlock: failed to load {}: {}", user_file.string(), error);
        return false;
    }
    Xml::ApplyUnlock(doc, trophy_id, time, platinum_awarded, platinum_id, platinum_time);
    if (const int err = Xml::Save(doc, user_file); err != 0) {
        LOG_ERROR(Lib_NpTrophy, "ApplyUnlock: failed to save {}: {}", user_file.string(),
                  std::generic_category().message(err));
        return false;
    }
    return true;
}

u32 PendingPlatinumNotices() {
    return g_platinum_pending.load();
}

void StopPlatinumNotices() {
    auto& w = Waiters();
    {
        std::scoped_lock lock{w.mutex};
        w.stopped = true;
    }
    w.wake.notify_all();
    std::scoped_lock join_lock{w.join_mutex};
    if (w.worker.joinable() && w.worker.get_id() != std::this_thread::get_id()) {
        w.worker.join();
    }
}

s32 sceNpTrophyUnlockTrophy(s32 context, s32 handle, s32 trophy_id, s32* platinum_id) {
    LOG_INFO(Lib_NpTrophy, "Unlocking trophy id {}", trophy_id);
    if (context == -1) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT;
    }
    if (handle == -1) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE;
    }
    if (trophy_id > 127) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_TROPHY_ID;
    }
    if (platinum_id == nullptr) {
        return ORBIS_NP_TROPHY_ERROR_INVALID_ARGUMENT;
    }

    // What is written to the game and announced once the mutex is released.
    std::optional<s32> platinum_out;
    std::optional<Notice> notice;
    std::optional<Notice> platinum_notice;
    s32 status = 0;
    {
        auto& t = State();
        std::scoped_lock lock{t.lock};
        if (!LiveId(t.contexts, context)) {
            return ORBIS_NP_TROPHY_ERROR_INVALID_CONTEXT;
        }
        if (!LiveId(t.handles, handle)) {
            return ORBIS_NP_TROPHY_ERROR_INVALID_HANDLE;
        }
        const TrophyContextRecord* record = FindRecord(t, context);
        if (record == nullptr || !record->registered) {
            return ORBIS_NP_TROPHY_ERROR_CONTEXT_NOT_REGISTERED;
        }
        const TrophyContextPaths& paths = record->paths;

        pugi::xml_document user;
        std::string error;
        if (!Xml::Load(paths.user_trophy_file, user, error, Xml::WriteBackOptions)) {
            LOG_ERROR(Lib_NpTrophy, "Failed to parse user trophy xml : {}", error);
            return ORBIS_NP_TROPHY_ERROR_ICON_FILE_NOT_FOUND;
        }
        const auto root = user.child("trophyconf");
        for (const auto trophy : root.children("trophy")) {
            if (trophy.attribute("id").as_int(-1) == trophy_id &&
                trophy.attribute("unlockstate").as_bool()) {
                LOG_INFO(Lib_NpTrophy, "Trophy already unlocked");
                return ORBIS_NP_TROPHY_ERROR_TROPHY_ALREADY_UNLOCKED;
            }
        }
        pugi::xml_document text_doc;
        const pugi::xml_document* text = &text_doc;
        if (!Xml::Load(paths.trophy_text_file, text_doc, error)) {
            LOG_ERROR(Lib_NpTrophy, "Failed to parse localized trophy xml : {}",
                      paths.trophy_text_file.string());
            text = nullptr;
        }

        platinum_out = -1;
        // The platinum is the last element typed "P"; a trophy counts toward it when its "pid"
        // names the platinum's id.
        pugi::xml_node platinum;
        pugi::xml_node unlocked;
        bool is_platinum = false;
        for (const auto trophy : root.children("trophy")) {
            const bool same_id = trophy.attribute("id").as_int(-1) == trophy_id;
            if (std::string_view{trophy.attribute("ttype").as_string()} == "P") {
                platinum = trophy;
                is_platinum |= same_id;
            }
            if (!unlocked && same_id) {
                unlocked = trophy;
            }
        }
        if (is_platinum) {
            status = ORBIS_NP_TROPHY_ERROR_PLATINUM_CANNOT_UNLOCK;
        } else if (!unlocked) {
            status = ORBIS_NP_TROPHY_ERROR_INVALID_TROPHY_ID;
        } else {
            const s32 platinum_trophy = platinum ? platinum.attribute("id").as_int(-1) : -1;
            const auto linked_to_platinum = [&](pugi::xml_node trophy) {
                const auto pid = trophy.attribute("pid");
                return platinum_trophy >= 0 && pid && pid.as_int(-1) == platinum_trophy;
            };
            u32 linked = 0;
            u32 linked_unlocked = 0;
            for (const auto trophy : root.children("trophy")) {
                if (linked_to_platinum(trophy)) {
                    ++linked;
                    linked_unlocked += trophy.attribute("unlockstate").as_bool() ? 1 : 0;
                }
            }
            const u64 now = static_cast<u64>(std::time(nullptr));
            const bool platinum_due = platinum && !platinum.attribute("unlockstate").as_bool() &&
                                      linked_to_platinum(unlocked) && linked - 1 == linked_unlocked;
            Xml::ApplyUnlock(user, trophy_id, now, platinum_due, platinum_trophy, now);
            if (const int err = Xml::Save(user, paths.user_trophy_file); err != 0) {
                LOG_ERROR(Lib_NpTrophy, "Failed to save {}: {}; trophy {} stays locked",
                          paths.user_trophy_file.string(), std::generic_category().message(err),
                          trophy_id);
                status = ORBIS_NP_TROPHY_ERROR_ICON_FILE_NOT_FOUND;
            } else {
                notice = Notice{IconOf(paths.icon_dir, trophy_id),
                                NameOf(text, trophy_id, unlocked),
                                unlocked.attribute("ttype").as_string()};
                if (platinum_due) {
                    platinum_out = platinum_trophy;
                    platinum_notice = Notice{IconOf(paths.icon_dir, platinum_trophy),
                                             NameOf(text, platinum_trophy, platinum), "P"};
                }
            }
        }
    }
    if (platinum_out && !Core::WriteGuestRecord(platinum_id, *platinum_out) && status == 0) {
        LOG_ERROR(Lib_NpTrophy, "Cannot write the platinum id of trophy {} for the game",
                  trophy_id);
    }
    if (status != 0) {
        return status;
    }
    AddTrophyToQueue(notice->icon, notice->name, notice->type);
    if (platinum_notice) {
        StartPlatinumNotice(std::move(*platinum_notice));
    }
    LOG_INFO(Lib_NpTrophy, "Trophy {} successfully saved.", trophy_id);
    return 0;
}

} // namespace Libraries::Np::NpTrophy
