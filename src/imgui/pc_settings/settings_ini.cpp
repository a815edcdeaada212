/*
 * Reads settings.ini into a map of keys and values, and changes one key at a time by rewriting the
 * file's text. ReadIni passes the bounded file text to ParseIni. WriteIni holds ini_mutex while it
 * reads the file, has RewriteIni replace or add one line, and hands the whole new text to the
 * atomic writer. Sections matter only when a missing key is added; reading ignores them, so a key
 * has one value across the file. Both paths refuse text larger than MaxIniBytes and share one
 * warning flag.
 */
#include "imgui/pc_settings/settings_ini.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <sys/stat.h>
#include <vector>
#include "common/host/atomic_file.h"
#include "common/host/file.h"
#include "common/logging/log.h"
#include "common/path_util.h"

namespace ImGui::PcSettings {

namespace {

// Serialises every read-modify-write of the file, so two threads changing settings at once
// each see the other's line.
std::mutex ini_mutex;
// Set by the first oversize case, on reading or on writing; later ones stay silent until the
// program ends.
std::atomic<bool> warned_too_large{false};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

/// Blanks and tabs off the start; blanks, tabs and carriage returns off the end.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

/// Lines split at line feeds; a final line feed ends the last line instead of starting one.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

/// The key a writer sees in a line, or nothing for blanks, comments and lines without "=".
std::string_view WriterKey(std::string_view line) {
    // "  Width = 5" gives "Width". The result is a view into the line, so the text must outlive
    // it.
    const std::string_view trimmed = Trim(line);
    const std::size_t equals = trimmed.find('=');
    if (trimmed.empty() || trimmed.front() == ';' || equals == std::string_view::npos) {
        return {};
    }
    return Trim(trimmed.substr(0, equals));
}

// Missing is kept apart from the two failures because WriteIni may create a file that is absent
// but must not replace one whose contents it could not get.
enum class ReadResult { Read, Missing, Unreadable, TooLarge };

// Fills out only when the result is Read; with any other result out is empty. Every path after a
// successful open reaches the single close below.
ReadResult ReadBounded(const std::filesystem::path& path, std::string& out) {
    out.clear();
    int fd = -1;
    if (const int error = Common::Host::OpenReadDescriptor(path, fd); error != 0) {
        return error == ENOENT ? ReadResult::Missing : ReadResult::Unreadable;
    }
    bool is_folder = false;
    struct stat status {};
    ReadResult result = ReadResult::Read;
    // Opening a folder for reading can succeed on POSIX systems, so the descriptor itself is
    // asked.
    if (Common::Host::IsFolderDescriptor(fd, is_folder) != 0 || is_folder ||
        ::fstat(fd, &status) != 0) {
        result = ReadResult::Unreadable;
    } else if (static_cast<u64>(status.st_size) > MaxIniBytes) {
        result = ReadResult::TooLarge;
    } else {
        // Read until a short read: the file may have grown since its size was taken. One byte
        // past the limit tells a file that grew too large.
        std::size_t capacity = static_cast<std::size_t>(status.st_size) + 1;
        std::size_t filled = 0;
        while (true) {
            out.resize(capacity);
            u64 done = 0;
            if (Common::Host::ReadAt(fd, filled, out.data() + filled, capacity - filled, done) !=
                0) {
                result = ReadResult::Unreadable;
                break;
            }
            filled += static_cast<std::size_t>(done);
            if (filled > MaxIniBytes) {
                result = ReadResult::TooLarge;
                break;
            }
            // A 100-byte file gets a capacity of 101, so one short read ends the loop; an empty
            // file ends it with 0 of 1.
            if (filled < capacity) {
                break;
            }
            // Capping at one byte past the limit bounds the memory and still lets the size check
            // above see an oversize file.
            capacity = std::min(capacity * 2, MaxIniBytes + 1);
        }
        out.resize(result == ReadResult::Read ? filled : 0);
    }
    Common::Host::CloseDescriptor(fd);
    if (result == ReadResult::TooLarge && !warned_too_large.exchange(true)) {
        LOG_WARNING(Config,
                    "settings.ini: {} is larger than {} bytes; it is not read and changes made "
                    "in game apply only until the game ends",
                    Common::FS::PathToUTF8String(path), MaxIniBytes);
    }
    return result;
}

} // namespace

std::filesystem::path IniPath() {
    return Common::FS::GetUserPath(Common::FS::PathType::UserDir) / "settings.ini";
}

// The first "=" splits the line, so "a = b = c" stores "b = c" under "a". When a key repeats, its
// last line wins, whatever section it is in.
IniValues ParseIni(std::string_view text) {
    const std::vector<std::string_view> lines = SplitLines(text);
    IniValues values;
    values.reserve(lines.size());
    for (const std::string_view line : lines) {
        const std::string_view trimmed = Trim(line);
        if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '[') {
            continue;
        }
        const std::size_t equals = trimmed.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        values.insert_or_assign(std::string{Trim(trimmed.substr(0, equals))},
                                std::string{Trim(trimmed.substr(equals + 1))});
    }
    return values;
}

// Replaces every line that holds the key, in any section, so the last-wins rule of ParseIni finds
// the new value. Untouched lines, comments included, keep their text.
std::string RewriteIni(std::string_view text, std::string_view section, std::string_view key,
                       std::string_view value) {
    std::vector<std::string_view> lines = SplitLines(text);
    std::string key_line;
    key_line.reserve(key.size() + value.size() + 3);
    key_line.append(key).append(" = ").append(value);

    bool replaced = false;
    for (std::string_view& line : lines) {
        // WriterKey returns an empty view for blanks and comments; without the empty test, an
        // empty key would overwrite all of them.
        if (!key.empty() && WriterKey(line) == key) {
            line = key_line;
            replaced = true;
        }
    }
    // Declared outside the branch because lines may hold a view of it until the text is joined
    // below, as with key_line.
    std::string header;
    if (!replaced) {
        header.append("[").append(section).append("]");
        std::size_t at = 0;
        while (at < lines.size() && Trim(lines[at]) != header) {
            ++at;
        }
        if (at < lines.size()) {
            // The new line goes directly under the header: adding y = 2 to "[A]", "x = 1" gives
            // "[A]", "y = 2", "x = 1".
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1, key_line);
        } else {
            lines.push_back(header);
            lines.push_back(key_line);
        }
    }

    std::string out;
    out.reserve(text.size() + key_line.size() + header.size() + 2);
    for (const std::string_view line : lines) {
        out.append(line).push_back('\n');
    }
    return out;
}

// Any failure gives an empty map, the same as an absent file.
IniValues ReadIni() {
    std::string text;
    if (ReadBounded(IniPath(), text) != ReadResult::Read) {
        return {};
    }
    return ParseIni(text);
}

void WriteIni(std::string_view section, std::string_view key, std::string_view value) {
    const std::filesystem::path path = IniPath();
    std::scoped_lock lock{ini_mutex};
    std::string text;
    const ReadResult read = ReadBounded(path, text);
    // Going on with the empty text of a failed read would replace the user's whole file with a
    // single setting.
    if (read != ReadResult::Read && read != ReadResult::Missing) {
        return;
    }
    unsigned mode = 0644;
    struct stat status {};
    if (read == ReadResult::Read && ::stat(path.c_str(), &status) == 0) {
        // Keeps the existing file's permissions; the mask drops the file-type bits, so 0100600
        // becomes 0600.
        mode = static_cast<unsigned>(status.st_mode) & 07777;
    }
    const std::string rewritten = RewriteIni(text, section, key, value);
    if (rewritten.size() > MaxIniBytes) {
        // A file past the bound would not be read back: every setting in it would be lost.
        if (!warned_too_large.exchange(true)) {
            LOG_WARNING(Config,
                        "settings.ini: {} would grow to {} bytes, more than the {} it may hold; "
                        "it is kept as it is and {} = {} applies only until the game ends",
                        Common::FS::PathToUTF8String(path), rewritten.size(), MaxIniBytes, key,
                        value);
        }
        return;
    }
    // A failed write is only logged; the caller gets no result.
    if (const int error = Common::Host::WriteFileAtomically(path, rewritten, mode); error != 0) {
        LOG_DEBUG(ImGui, "settings.ini not written ({}): {} = {}", error, key, value);
    }
}

} // namespace ImGui::PcSettings
