/*
 * Holds the library's single shared state and the operations that look objects up in it, empty it
 * and wind its workers down. The id lookups search one table after another and return pointers
 * into the entries, so the mutex must stay held while those pointers are in use. Shutdown works by
 * signal: cancel flags are raised and waiters woken under the mutex, which is then released so
 * that workers can finish and be waited for.
 */
#include "core/libraries/network/http_state.h"

namespace Libraries::Http {

HttpState& State() {
    // Never destroyed: request workers may finish while the process exits.
    static HttpState* const state = new HttpState;
    return *state;
}

std::string_view MethodName(s32 method) {
    static constexpr std::string_view Names[] = {"GET",    "POST",  "HEAD",    "OPTIONS", "PUT",
                                                 "DELETE", "TRACE", "CONNECT", "CUSTOM"};
    if (method < 0 || method > 8) {
        return "?";
    }
    return Names[method];
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            // Only ASCII letters are folded; other bytes, such as those of UTF-8 sequences, must
            // match exactly whatever the locale.
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

namespace {

// Applies pick to the first entry found. The templates[0] in the return type is never evaluated,
// so it adds no entry to the table.
template <typename Pick>
auto FindObject(HttpState& state, s32 id, Pick pick) -> decltype(pick(state.templates[0])) {
    if (auto it = state.templates.find(id); it != state.templates.end()) {
        return pick(it->second);
    }
    if (auto it = state.connections.find(id); it != state.connections.end()) {
        return pick(it->second);
    }
    if (auto it = state.requests.find(id); it != state.requests.end()) {
        return pick(*it->second);
    }
    // A miss gives a value-initialised result: null pointers and an empty level.
    return {};
}

template <typename T>
constexpr std::string_view LevelOf() {
    if constexpr (std::is_same_v<T, HttpTemplate>) {
        return "template";
    } else if constexpr (std::is_same_v<T, HttpConnection>) {
        return "connection";
    } else {
        return "request";
    }
}

} // namespace

std::pair<HttpSettings*, std::string_view> FindSettingsById(HttpState& state, s32 id) {
    return FindObject(state, id, [](auto& object) {
        return std::pair<HttpSettings*, std::string_view>{
            &object.settings, LevelOf<std::decay_t<decltype(object)>>()};
    });
}

std::pair<HeaderList*, std::string_view> FindHeadersById(HttpState& state, s32 id) {
    return FindObject(state, id, [](auto& object) {
        return std::pair<HeaderList*, std::string_view>{
            &object.headers, LevelOf<std::decay_t<decltype(object)>>()};
    });
}

EpollBinding FindEpollBindingById(HttpState& state, s32 id) {
    return FindObject(state, id, [](auto& object) {
        return EpollBinding{&object.epoll_id, &object.user_arg,
                            LevelOf<std::decay_t<decltype(object)>>()};
    });
}

void ClearLibraryLocked(HttpState& state) {
    state.shutdown.exchange(true);
    // The flags are set before the tables are emptied, so whoever still holds a request's shared
    // pointer can see them once its id leads nowhere.
    for (auto& [id, request] : state.requests) {
        request->deleted = true;
        request->state = HttpRequestState::Aborted;
        request->cancel->store(true);
        request->done_cv.notify_all();
    }
    for (auto& [id, epoll] : state.epolls) {
        epoll->destroyed = true;
        epoll->event_cv.notify_all();
    }
    state.requests.clear();
    state.connections.clear();
    state.templates.clear();
    state.epolls.clear();
    state.redirect_cache.clear();
    state.contexts.clear();
    state.initialized = false;
}

bool WaitForRequestWorkers(std::chrono::milliseconds limit) {
    auto& state = State();
    std::unique_lock lock{state.mutex};
    // The wait releases the mutex while it sleeps, so workers can take it to finish. The caller
    // must not already hold it.
    return state.workers_cv.wait_for(lock, limit, [&] { return state.live_workers == 0; });
}

bool StopRequestWorkers(std::chrono::milliseconds limit) {
    auto& state = State();
    {
        std::scoped_lock lock{state.mutex};
        for (auto& [id, request] : state.requests) {
            if (request->state == HttpRequestState::InFlight) {
                request->cancel->store(true);
            }
        }
    }
    // Called without the mutex: a running exchange takes it for the redirect cache and could not
    // end while it was held here.
    return state.workers.Stop(limit);
}

void ResetHttpStateForTests() {
    auto& state = State();
    {
        std::scoped_lock lock{state.mutex};
        ClearLibraryLocked(state);
    }
    WaitForRequestWorkers(std::chrono::seconds{10});
    // shutdown stays true during the wait and is lowered only here, together with the restart of
    // the id counters.
    std::scoped_lock lock{state.mutex};
    state.next_ctx_id = 0;
    state.next_object_id = 0;
    state.default_accept_gzip = false;
    state.shutdown.store(false);
    state.workers.Restart();
}

} // namespace Libraries::Http
