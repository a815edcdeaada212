/*
 * Loads trophy XML into a pugixml document, marks unlocks in it and writes it back. An unlock
 * takes one document through Load, ApplyUnlock and Save in that order; ApplyUnlock changes memory
 * alone, so the disk keeps the old state until Save succeeds. No state is shared between calls, so
 * callers working on the same file must hold their own lock across the whole sequence. The other
 * functions convert single values and touch no file.
 */
#include "core/libraries/np/np_trophy_xml.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>
#include <fmt/format.h>
#include "common/host/atomic_file.h"
#include "common/host/file_stream.h"

namespace Libraries::Np::NpTrophy::Xml {

bool Load(const std::filesystem::path& path, pugi::xml_document& doc, std::string& error,
          unsigned options) {
    doc.reset();
    Common::Host::FileReadStream in{path};
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!in || ec) {
        error = "File was not found";
        return false;
    }
    // The size is checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > MaxFileBytes) {
        error = fmt::format("File is larger than {} bytes ({} bytes)", MaxFileBytes, size);
        return false;
    }
    std::vector<char> bytes(size);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) {
        error = "Error reading from file";
        return false;
    }
    // load_buffer parses a private copy, so bytes may go when this returns. An empty file has no
    // document element and fails here.
    const auto result = doc.load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_auto);
    if (!result) {
        error = fmt::format("{} at offset {}", result.description(), result.offset);
        return false;
    }
    return true;
}

s32 Grade(std::string_view ttype) {
    if (ttype.empty()) {
        return 0;
    }
    switch (ttype.front()) {
    case 'P':
        return 1;
    case 'G':
        return 2;
    case 'S':
        return 3;
    case 'B':
        return 4;
    default:
        return 0;
    }
}

// Truncation keeps 100 for a full set: 2 of 3 gives 66, 199 of 200 gives 99.
u32 ProgressPercent(u32 unlocked, u32 total) {
    return total == 0 ? 0 : unlocked * 100u / total;
}

void CopyText(char* field, std::size_t width, std::string_view text) {
    const std::size_t n = std::min(width, text.size());
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, width - n);
}

namespace {

void Mark(pugi::xml_node trophy, u64 time) {
    const auto set = [&](const char* name, const char* value) {
        auto attribute = trophy.attribute(name);
        if (!attribute) {
            attribute = trophy.append_attribute(name);
        }
        attribute.set_value(value);
    };
    set("unlockstate", "true");
    set("timestamp", std::to_string(time).c_str());
}

} // namespace

void ApplyUnlock(pugi::xml_document& doc, s32 trophy_id, u64 time, bool platinum_awarded,
                 s32 platinum_id, u64 platinum_time) {
    for (auto trophy : doc.child("trophyconf").children("trophy")) {
        const s32 id = trophy.attribute("id").as_int(-1);
        if (id == trophy_id) {
            // There is no break after a match, so each element carrying the id is marked; an id
            // that is absent leaves the document unchanged without a report.
            Mark(trophy, time);
        } else if (platinum_awarded && id == platinum_id) {
            Mark(trophy, platinum_time);
        }
    }
}

int Save(const pugi::xml_document& doc, const std::filesystem::path& path) {
    std::ostringstream out;
    doc.save(out, "\t", pugi::format_default, pugi::encoding_auto);
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    unsigned permissions = 0644;
    // A missing file keeps the 0644 default; for an existing one the mask drops the set-id and
    // sticky bits.
    if (!ec && std::filesystem::exists(status)) {
        permissions = static_cast<unsigned>(status.permissions()) & 0777u;
    }
    return Common::Host::WriteFileAtomically(path, out.str(), permissions);
}

} // namespace Libraries::Np::NpTrophy::Xml
