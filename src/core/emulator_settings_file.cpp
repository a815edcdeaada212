/*
 * Loads settings text from disk, turns it into JSON and puts new text back by atomic replacement.
 * ReadText reports failure through a status and an error string, while ParseFirstValue throws;
 * ReadObjectForMerge joins the two and absorbs both kinds of failure, so a save has an object to
 * merge into. TextWithinLimit and ReadText share MaxFileSize, so text the first one passes is not
 * refused by the second for its size. WriteAtomic does not check the size itself, so that check
 * belongs before the call.
 */
#include "core/emulator_settings_file.h"
#include "common/host/file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/text_checks.h"
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace SettingsFile {

ReadResult ReadText(const std::filesystem::path& path) {
    ReadResult result;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A missing file may also set ec, so that one error is let through and ends as Missing below.
    // With another error it is unknown whether the file exists.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        result.status = ReadResult::Status::Unreadable;
        result.error = ec.message();
        return result;
    }
    if (!std::filesystem::exists(status)) {
        result.status = ReadResult::Status::Missing;
        return result;
    }
    if (!std::filesystem::is_regular_file(status)) {
        result.status = ReadResult::Status::Unreadable;
        result.error = "not a regular file";
        return result;
    }
    std::string text;
    // The file can change after the status check, so the reader's own result is mapped again,
    // including EINVAL for something that is not a regular file.
    if (const int err = Common::Host::ReadRegularFile(path, text, MaxFileSize); err == EFBIG) {
        result.status = ReadResult::Status::TooLarge;
        result.error = "larger than " + std::to_string(MaxFileSize) + " bytes";
        return result;
    } else if (err != 0) {
        result.status = ReadResult::Status::Unreadable;
        result.error = err == EINVAL ? "not a regular file" : Common::Host::ErrnoText(err);
        return result;
    }
    result.status = ReadResult::Status::Ok;
    result.text = std::move(text);
    return result;
}

nlohmann::json ParseFirstValue(const std::string& text) {
    // Depth is measured on the raw text, before a JSON value is built from it.
    if (Common::JsonNestingDepth(text) > Common::MaxDocumentNesting) {
        throw std::runtime_error(
            fmt::format("nested deeper than {} levels", Common::MaxDocumentNesting));
    }
    // The stream reader stops after the first complete value instead of demanding the end.
    std::istringstream in{text};
    nlohmann::json value;
    in >> value;
    return value;
}

nlohmann::json ReadObjectForMerge(const std::filesystem::path& path) {
    nlohmann::json existing = nlohmann::json::object();
    const auto file = ReadText(path);
    if (file.status == ReadResult::Status::Ok) {
        try {
            existing = ParseFirstValue(file.text);
        } catch (const std::exception&) {
            existing = nlohmann::json::object();
        }
    }
    // The text null becomes an empty object without a warning, whereas [1] is first logged as an
    // array.
    if (existing.is_null()) {
        existing = nlohmann::json::object();
    } else if (!existing.is_object()) {
        LOG_WARNING(Config, "{} holds a JSON {} instead of an object; it is replaced",
                    Common::FS::PathToUTF8String(path), existing.type_name());
        existing = nlohmann::json::object();
    }
    return existing;
}

std::optional<std::string> WriteAtomic(const std::filesystem::path& path, std::string_view text) {
    std::error_code ec;
    // A target the user made read-only stays as it is, although a rename could replace it.
    const auto perms = std::filesystem::status(path, ec).permissions();
    // A missing target yields an error or unknown permissions, so a first save passes this test.
    if (!ec && perms != std::filesystem::perms::unknown &&
        (perms & std::filesystem::perms::owner_write) == std::filesystem::perms::none) {
        return std::string{"the file is read-only"};
    }
    if (const int err = Common::Host::WriteFileAtomically(path, text, 0644); err != 0) {
        return Common::Host::ErrnoText(err);
    }
    return std::nullopt;
}

std::optional<std::string> TextWithinLimit(const nlohmann::json& value, std::string& why) {
    using nlohmann::json;
    // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw instead.
    std::string text = value.dump(2, ' ', false, json::error_handler_t::replace);
    if (text.size() <= MaxFileSize) {
        return text;
    }
    text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() <= MaxFileSize) {
        return text;
    }
    // By now text holds the compact form, so the reported size is that of the smaller attempt.
    why = fmt::format("it would be {} bytes, more than the {} a start reads back", text.size(),
                      MaxFileSize);
    return std::nullopt;
}

std::optional<std::filesystem::path> SetAside(const std::filesystem::path& path) {
    std::filesystem::path target;
    if (Common::Host::SetAsideAsBad(path, target) != 0) {
        return std::nullopt;
    }
    return target;
}

} // namespace SettingsFile
