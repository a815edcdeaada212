/*
 * Keeps pipeline cache blobs on disk, each stored with its hash, either as separate files in a
 * folder with a pack beside it or as entries of one zip archive. Open prepares the store and, in
 * folder mode, preloads the blobs, taking a blob's bytes from the pack when its size and write
 * time still match the file. Reads go to the preload first and to the files once FinishPreload has
 * dropped it; archive reads go to the zip handle under archive_mutex. Blob writes and removals
 * become jobs that one I/O thread runs in the order they were queued. Close lets that thread
 * finish the queue before it releases the archive.
 */
#include "render/cache_storage.h"

#include <array>
#include <chrono>
#include <cstring>
#include <system_error>
#include <zip.h>
#include <fmt/format.h>
#include "common/assert.h"
#include "common/hash.h"
#include "common/host/atomic_file.h"
#include "common/host/file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/thread.h"

namespace Storage {
namespace {

namespace fs = std::filesystem;

constexpr u64 HashSize = sizeof(u64);
// Seconds between 1601-01-01 and 1970-01-01.
constexpr s64 EpochDifference = 11'644'473'600;
// A pack or seed larger than this cannot come from a cache held under the size limit.
constexpr u64 MaxPackSize = DataBase::SizeLimit * 2;

// Copies a value out at any offset, aligned or not. The offset is compared with the size first, so
// the subtraction cannot wrap: with 10 bytes, a u32 at offset 8 finds 2 bytes left and fails, and
// out stays as it was.
template <typename T>
bool ReadAt(std::span<const u8> bytes, u64 offset, T& out) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        return false;
    }
    std::memcpy(&out, bytes.data() + offset, sizeof(T));
    return true;
}

// Adds the value's raw bytes in the machine's own byte order, which is how ReadAt takes them back.
// T must be a plain value without pointers or padding.
template <typename T>
void Append(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// The whole file, or nothing when it does not open, is larger than limit or reads short.
std::optional<std::vector<u8>> ReadWholeFile(const fs::path& path, u64 limit) {
    // An empty file gives an empty vector, not nullopt, so callers can tell it from a file that
    // could not be read.
    int descriptor = -1;
    if (Common::Host::OpenReadDescriptor(path, descriptor) != 0) {
        return std::nullopt;
    }
    Common::Host::PathStatus status;
    std::optional<std::vector<u8>> result;
    // The limit is tested before the buffer is allocated, so an oversized file costs no memory.
    if (Common::Host::StatNoFollow(path.c_str(), status) == 0 && !status.is_folder &&
        status.size <= limit) {
        try {
            std::vector<u8> bytes(status.size);
            u64 done = 0;
            if (Common::Host::ReadAt(descriptor, 0, bytes.data(), bytes.size(), done) == 0 &&
                done == bytes.size()) {
                result = std::move(bytes);
            }
        } catch (const std::bad_alloc&) {
            LOG_WARNING(Render, "No memory to read {} ({} bytes)", Common::FS::PathToUTF8String(path),
                        status.size);
        }
    }
    Common::Host::CloseDescriptor(descriptor);
    return result;
}

// Reads exactly size bytes of a file that still has that size into dest.
bool ReadExact(const fs::path& path, u64 size, u8* dest) {
    int descriptor = -1;
    if (Common::Host::OpenReadDescriptor(path, descriptor) != 0) {
        return false;
    }
    Common::Host::PathStatus status;
    u64 done = 0;
    const bool ok = Common::Host::StatNoFollow(path.c_str(), status) == 0 &&
                    status.size == size &&
                    Common::Host::ReadAt(descriptor, 0, dest, size, done) == 0 && done == size;
    Common::Host::CloseDescriptor(descriptor);
    return ok;
}

// The bytes a blob file holds: the data followed by its hash.
std::string Sealed(const void* data, u64 size) {
    std::string content;
    content.reserve(size + HashSize);
    content.append(static_cast<const char*>(data), size);
    Append(content, Common::ComputeHash64(data, size));
    return content;
}

// The data of a sealed blob, or nothing when it is too short or its hash does not match.
std::optional<std::span<const u8>> Unseal(std::span<const u8> bytes) {
    if (bytes.size() < HashSize) {
        return std::nullopt;
    }
    const auto data = bytes.first(bytes.size() - HashSize);
    u64 stored = 0;
    std::memcpy(&stored, bytes.data() + data.size(), HashSize);
    if (Common::ComputeHash64(data.data(), data.size()) != stored) {
        return std::nullopt;
    }
    return data;
}

// Names are joined to folder_path, so a separator or ".." would lead out of the cache folder. A
// NUL is refused because calls that take a C string would end the name there.
bool IsPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// These endings are part of the names on disk: changing one means blobs already stored under the
// old ending are no longer found. The views point to literals and stay valid for the whole run.
std::string_view ExtensionOf(BlobType type) {
    switch (type) {
    case BlobType::Meta:
        return "meta";
    case BlobType::Spirv:
        return "spv";
    case BlobType::Key:
        return "key";
    case BlobType::Bin:
        return "bin";
    }
    UNREACHABLE_MSG("Invalid blob type {}", static_cast<u32>(type));
}

} // namespace

std::string GetBlobFileExtension(BlobType type) {
    return std::string{ExtensionOf(type)};
}

namespace Pack {

// Reads the header and then the entries one after another, stopping at the first that does not
// fit. header_valid alone means that the entries gathered so far can be used; complete means that
// all the announced ones were there. Entries are views into bytes, which must outlive them.
Parsed Parse(std::span<const u8> bytes) {
    Parsed parsed;
    u32 magic = 0, version = 0, count = 0;
    if (!ReadAt(bytes, 0, magic) || !ReadAt(bytes, 4, version) || !ReadAt(bytes, 8, count) ||
        magic != Magic || version != Version) {
        return parsed;
    }
    parsed.header_valid = true;
    u64 offset = HeaderSize;
    // Every entry takes at least 20 bytes: a count beyond that cannot fit.
    parsed.entries.reserve(std::min<u64>(count, (bytes.size() - HeaderSize) / 20));
    // An entry is a 4-byte name length, the name, an 8-byte data size, an 8-byte write time and
    // the data. With a 5-byte name and 100 bytes of data, the size is at 4 + 5 = 9, the time at
    // 17, the data at 25, and the next entry starts at 125.
    for (u32 i = 0; i < count; ++i) {
        u32 name_length = 0;
        // ReadAt has shown that 4 bytes exist at offset, so the subtraction cannot go below zero.
        if (!ReadAt(bytes, offset, name_length) || bytes.size() - offset - 4 < name_length) {
            return parsed;
        }
        const u64 name_offset = offset + 4;
        EntryView entry{};
        if (!ReadAt(bytes, name_offset + name_length, entry.size) ||
            !ReadAt(bytes, name_offset + name_length + 8, entry.write_time)) {
            return parsed;
        }
        const u64 data_offset = name_offset + name_length + 16;
        // The stored size is compared with the bytes that remain and not added to the offset, so a
        // huge value cannot overflow and pass.
        if (bytes.size() - data_offset < entry.size) {
            return parsed;
        }
        entry.name = {reinterpret_cast<const char*>(bytes.data() + name_offset), name_length};
        entry.data = bytes.data() + data_offset;
        parsed.entries.push_back(entry);
        offset = data_offset + entry.size;
    }
    parsed.complete = true;
    return parsed;
}

// Pack times count 100 ns steps since 1601. One second and 250 ns after 1970 gives
// 116'444'736'010'000'002: the last 50 ns are cut off.
u64 ToPackTime(s64 sec, s64 nsec) {
    return static_cast<u64>(sec + EpochDifference) * 10'000'000 + static_cast<u64>(nsec) / 100;
}

// The inverse of ToPackTime except for the part below 100 ns: 250 ns went in as 2 steps and comes
// back as 200 ns. A time set from a pack value converts to the same pack value again.
void FromPackTime(u64 time, s64& sec, s64& nsec) {
    sec = static_cast<s64>(time / 10'000'000) - EpochDifference;
    nsec = static_cast<s64>(time % 10'000'000) * 100;
}

} // namespace Pack

DataBase& DataBase::Instance() {
    // Lives to the end of the process; the shutdown step closes it.
    static DataBase* const instance = new DataBase();
    return *instance;
}

DataBase::DataBase() = default;

DataBase::~DataBase() {
    Close();
}

// Prepares the store on the calling thread. When it cannot be used, open stays false and reads,
// writes and removals return early, so callers run on without a cache. A second call on an open
// store changes nothing, even with another config.
void DataBase::Open(const StoreConfig& config) {
    if (open) {
        return;
    }
    size_limit = config.size_limit;
    archived = config.archived;
    if (archived) {
        folder_path = config.cache_root / (config.serial + ".zip");
        pack_path.clear();
        std::error_code ec;
        fs::create_directories(config.cache_root, ec);
        OpenArchive();
        if (!archive) {
            LOG_WARNING(Render, "Pipeline cache archive {} cannot be used; running without a "
                                "pipeline cache",
                        Common::FS::PathToUTF8String(folder_path));
            return;
        }
        io_thread = std::jthread{[this](std::stop_token stop) { IoThread(stop); }};
        // Set before the size check because Clear does nothing on a store that is not open.
        open = true;
        const u64 size = fs::file_size(folder_path, ec);
        if (!ec && size > size_limit) {
            LOG_INFO(Render, "Pipeline cache grew to {} MB, starting it over", size / 1'048'576);
            Clear();
        }
        return;
    }
    folder_path = config.cache_root / config.serial;
    // A mask other than 3 gets a folder of its own, so its blobs never mix with the default ones:
    // serial "ABC" with mask 1 uses "ABC-fixes1". The pack path is built from this name and is
    // separate too.
    if (config.shader_fixes_mask != 3) {
        folder_path += fmt::format("-fixes{}", config.shader_fixes_mask);
        LOG_INFO(Render, "Shader fixes {} of {}: using cache {}", config.shader_fixes_mask, 3,
                 Common::FS::PathToUTF8String(folder_path));
    }
    std::error_code ec;
    const auto status = fs::status(folder_path, ec);
    // A missing folder is the normal first start and no error, so ec is reset before the folder is
    // created.
    if (status.type() == fs::file_type::not_found) {
        ec.clear();
        fs::create_directories(folder_path, ec);
    } else if (!ec && status.type() != fs::file_type::directory) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
        LOG_WARNING(Render, "Pipeline cache folder {} cannot be used ({}); running without a "
                            "pipeline cache",
                    Common::FS::PathToUTF8String(folder_path), ec.message());
        folder_path.clear();
        return;
    }
    // The pack lies next to the folder, not in it, so ListFolder never takes it for a blob.
    pack_path = folder_path;
    pack_path += ".pack";
    // One listing serves the leftovers, the first-start test and the preload.
    auto files = ListFolder();
    // Done before the first-start test, so that a folder holding nothing but interrupted writes
    // still counts as empty and gets seeded.
    RemoveLeftoverTemporaries(files);
    if (config.shader_fixes_mask == 3 && files.empty() && !fs::exists(pack_path, ec)) {
        SeedPack(config);
        // The seeded files are listed anew because ReadPack needs their sizes and write times as
        // the file system reports them.
        files = ListFolder();
    }
    io_thread = std::jthread{[this](std::stop_token stop) { IoThread(stop); }};
    open = true;

    // Adds up the blob files alone; the pack repeats their content and does not count towards the
    // limit.
    u64 size = 0;
    for (const auto& file : files) {
        size += file.size;
    }
    if (size > size_limit) {
        LOG_INFO(Render, "Pipeline cache grew to {} MB, starting it over", size / 1'048'576);
        Clear();
        // Clear has deleted these files, so the preload must not look for them.
        files.clear();
    }
    ReadPack(std::move(files));
}

// Leaves out folders and links. Write times are converted to pack units here so that ReadPack can
// compare them directly with the times in the pack.
std::vector<DataBase::ListedFile> DataBase::ListFolder() const {
    std::vector<Common::Host::FolderEntry> entries;
    Common::Host::ListFolderEntries(folder_path, entries);
    std::vector<ListedFile> files;
    files.reserve(entries.size());
    for (Common::Host::FolderEntry& entry : entries) {
        if (entry.status.is_folder || entry.status.is_link) {
            continue;
        }
        files.push_back({std::move(entry.name), entry.status.size,
                         Pack::ToPackTime(entry.status.mtime_sec, entry.status.mtime_nsec)});
    }
    return files;
}

// An archive that is missing or fails libzip's consistency check is replaced by an empty one. If
// that fails too, archive stays null, which Open takes as a store that cannot be used.
void DataBase::OpenArchive() {
    int error = 0;
    zip_t* za = zip_open(folder_path.c_str(), ZIP_CHECKCONS, &error);
    if (!za) {
        LOG_INFO(Render, "Cache archive {} is not found or archive is corrupted",
                 Common::FS::PathToUTF8String(folder_path));
        za = zip_open(folder_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    }
    archive = za;
    last_commit = std::chrono::steady_clock::now();
}

void DataBase::CommitArchive() {
    // Called with archive_mutex held. Writing the archive ends the handle: open it again.
    auto* za = static_cast<zip_t*>(archive);
    if (!za) {
        return;
    }
    // libzip writes added and deleted entries to disk only in zip_close. When that fails the
    // handle is still alive and has to be discarded, which drops the changes made since the last
    // commit.
    if (zip_close(za) != 0) {
        LOG_WARNING(Render, "Couldn't save the pipeline cache archive {}: {}",
                    Common::FS::PathToUTF8String(folder_path), zip_strerror(za));
        zip_discard(za);
    }
    archive = nullptr;
    int error = 0;
    // ZIP_CREATE lets the open succeed when there is no file at the path.
    archive = zip_open(folder_path.c_str(), ZIP_CREATE, &error);
    last_commit = std::chrono::steady_clock::now();
}

// Returns the entry as stored, with its hash still at the end. The lock is held for the whole read
// because CommitArchive on the I/O thread closes the handle and puts a new one in its place.
bool DataBase::LoadArchived(const std::string& entry_name, std::vector<u8>& out) {
    std::scoped_lock lock{archive_mutex};
    auto* za = static_cast<zip_t*>(archive);
    if (!za) {
        return false;
    }
    const zip_int64_t index = zip_name_locate(za, entry_name.c_str(), 0);
    if (index < 0) {
        LOG_WARNING(Render, "File {} is not found in the archive", entry_name);
        return false;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    // The size comes from the archive itself, so it must be known and within the limit before out
    // is resized to it.
    if (zip_stat_index(za, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE) ||
        stat.size > size_limit) {
        LOG_WARNING(Render, "Archive entry {} cannot be read", entry_name);
        return false;
    }
    out.resize(stat.size);
    zip_file_t* file = zip_fopen_index(za, index, 0);
    const zip_int64_t read = file ? zip_fread(file, out.data(), out.size()) : -1;
    if (file) {
        zip_fclose(file);
    }
    if (read < 0 || static_cast<u64>(read) != out.size()) {
        LOG_WARNING(Render, "Archive entry {} cannot be read", entry_name);
        out.clear();
        return false;
    }
    return true;
}

// Takes the leftovers out of the listing as well as off the disk, so even one that cannot be
// deleted is not preloaded. The pack's own temporary file lies outside the folder and is looked up
// separately.
void DataBase::RemoveLeftoverTemporaries(std::vector<ListedFile>& files) {
    // What an interrupted write left: never a blob, and never read.
    std::error_code ec;
    std::vector<fs::path> leftovers;
    std::erase_if(files, [&](const ListedFile& file) {
        if (!EndsWith(file.name, ".tmp")) {
            return false;
        }
        leftovers.push_back(folder_path / file.name);
        return true;
    });
    fs::path pack_tmp = pack_path;
    pack_tmp += ".tmp";
    if (fs::exists(pack_tmp, ec)) {
        leftovers.push_back(pack_tmp);
    }
    for (const auto& path : leftovers) {
        LOG_WARNING(Render, "Removing {}, left by an interrupted pipeline cache write",
                    Common::FS::PathToUTF8String(path));
        fs::remove(path, ec);
    }
}

// Fills entries and index from the listing, so a blob that is in the pack but has no file any more
// is not loaded. The data pointers lead into pack_bytes or file_buffers, which must stay unchanged
// until DropPreload or WritePack takes them.
void DataBase::ReadPack(std::vector<ListedFile>&& files) {
    const auto start = std::chrono::steady_clock::now();
    pack_bytes = ReadWholeFile(pack_path, MaxPackSize).value_or(std::vector<u8>{});
    std::unordered_map<std::string_view, Pack::EntryView> pack_index;
    const auto parsed = Pack::Parse(pack_bytes);
    if (parsed.header_valid && parsed.complete) {
        pack_index.reserve(parsed.entries.size());
        for (const auto& entry : parsed.entries) {
            // The keys are views into pack_bytes. If a name occurs twice, the first entry counts.
            pack_index.try_emplace(entry.name, entry);
        }
    } else if (!pack_bytes.empty()) {
        LOG_WARNING(Render, "Pipeline cache pack {} is damaged, reading the files instead",
                    Common::FS::PathToUTF8String(pack_path));
        pack_bytes.clear();
    }

    u64 read_from_disk = 0;
    entries.reserve(files.size());
    index.reserve(files.size());
    for (ListedFile& file : files) {
        const std::string& name = file.name;
        const u64 size = file.size;
        const u8* data = nullptr;
        // A blob written again after the pack was saved has another write time or size, so its
        // bytes come from the file and not from the old copy.
        if (const auto it = pack_index.find(name); it != pack_index.end() &&
                                                   it->second.size == size &&
                                                   it->second.write_time == file.write_time) {
            data = it->second.data;
            // Used entries are taken out, so what is left at the end is content the pack holds for
            // files that are gone or have changed.
            pack_index.erase(it);
        } else {
            if (size > size_limit) {
                continue;
            }
            std::unique_ptr<u8[]> buffer;
            try {
                buffer = std::make_unique<u8[]>(std::max<u64>(size, 1));
            } catch (const std::bad_alloc&) {
                LOG_WARNING(Render, "No memory to read pipeline cache file {} ({} bytes)", name,
                            size);
                continue;
            }
            if (!ReadExact(folder_path / name, size, buffer.get())) {
                continue;
            }
            data = buffer.get();
            // Moving the unique_ptr does not move the bytes, so data stays valid when file_buffers
            // grows.
            file_buffers.push_back(std::move(buffer));
            ++read_from_disk;
        }
        // name refers to file.name, which the next statement moves away, so the index has to copy
        // it first.
        index.try_emplace(name, entries.size());
        entries.push_back({std::move(file.name), size, file.write_time, data});
    }
    // The pack is out of date if it holds something unused or lacks something that was read. With
    // three packed files of which one has changed, one entry is left over and one file was read,
    // so it is written again.
    dirty = !pack_index.empty() || read_from_disk > 0;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    LOG_INFO(Render, "Pipeline cache: {} files read in {:.1f} s, {} of them from the pack",
             entries.size(), seconds, entries.size() - read_from_disk);
}

// Fills an empty folder from a pack shipped beside the executable. It runs before the I/O thread
// exists, so it writes the files directly. Every step that fails just leaves fewer blobs to start
// with.
void DataBase::SeedPack(const StoreConfig& config) {
    if (config.executable_dir.empty()) {
        return;
    }
    const fs::path seed = config.executable_dir / "shader_cache" / (config.serial + ".pack");
    const auto bytes = ReadWholeFile(seed, MaxPackSize);
    if (!bytes) {
        return;
    }
    const std::string seed_text = Common::FS::PathToUTF8String(seed);
    const auto parsed = Pack::Parse(*bytes);
    // Only the header has to be right: the entries before a damaged spot are still unpacked.
    if (!parsed.header_valid) {
        LOG_WARNING(Render, "Pipeline cache: {} isn't a pack of this build", seed_text);
        return;
    }
    auto last_pump = std::chrono::steady_clock::now();
    u64 written = 0;
    for (const auto& entry : parsed.entries) {
        // Unpacking can take long, so the caller's function gets a turn between entries once 50 ms
        // have passed since the last.
        if (config.pump_events &&
            std::chrono::steady_clock::now() - last_pump > std::chrono::milliseconds{50}) {
            config.pump_events();
            last_pump = std::chrono::steady_clock::now();
        }
        // The names come out of a file, so they are checked before they become paths.
        if (!IsPlainFileName(entry.name)) {
            continue;
        }
        const fs::path path = folder_path / std::string{entry.name};
        const std::string_view content{reinterpret_cast<const char*>(entry.data), entry.size};
        if (Common::Host::WriteFileAtomically(path, content, 0644) != 0) {
            continue;
        }
        s64 sec = 0, nsec = 0;
        Pack::FromPackTime(entry.write_time, sec, nsec);
        // The file gets the write time stored in the pack. With the current time, ReadPack would
        // see each file as changed and read it from disk in place of the pack.
        Common::Host::SetWriteTime(path.c_str(), sec, nsec);
        ++written;
    }
    const std::string_view whole{reinterpret_cast<const char*>(bytes->data()), bytes->size()};
    // The seed becomes this cache's own pack unchanged, so the ReadPack that follows can already
    // serve the new files from it.
    Common::Host::WriteFileAtomically(pack_path, whole, 0644);
    LOG_INFO(Render, "Pipeline cache: first start, {} files from {}", written, seed_text);
}

fs::path DataBase::BlobPath(BlobType type, const std::string& name) const {
    return folder_path / (name + "." + GetBlobFileExtension(type));
}

// Looks a blob up in the archive, the preload or the folder and checks its hash. The span points
// into storage or into the preload, so it must be used before storage changes or the preload is
// dropped. Missing and damaged blobs both give nullopt.
std::optional<std::span<const u8>> DataBase::FindBlob(BlobType type, const std::string& name,
                                                      std::vector<u8>& storage) {
    if (!IsPlainFileName(name)) {
        return std::nullopt;
    }
    // The preload answers most of a start's reads: their names are put together without an
    // allocation, and the preloaded bytes are not copied before the caller takes them.
    const std::string_view extension = ExtensionOf(type);
    std::array<char, 96> buffer;
    std::string long_name;
    std::string_view file_name;
    // The stack buffer holds 96 characters: with the ending "meta" names of up to 91 fit, with the
    // three-letter endings up to 92. Longer ones take the allocating path with the same result.
    if (name.size() + 1 + extension.size() <= buffer.size()) {
        char* end = std::copy(name.begin(), name.end(), buffer.data());
        *end++ = '.';
        end = std::copy(extension.begin(), extension.end(), end);
        file_name = {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
    } else {
        long_name = fmt::format("{}.{}", name, extension);
        file_name = long_name;
    }
    std::optional<std::span<const u8>> data;
    if (archived) {
        if (!LoadArchived(std::string{file_name}, storage)) {
            return std::nullopt;
        }
        data = Unseal(storage);
    } else if (const auto it = index.find(file_name); it != index.end()) {
        const Entry& entry = entries[it->second];
        data = Unseal({entry.data, entry.size});
    } else {
        // Reached for a blob that the preload does not have, and for every folder read after
        // FinishPreload, since the index is empty then.
        std::optional<std::vector<u8>> file = ReadWholeFile(folder_path / file_name, SizeLimit);
        if (!file) {
            return std::nullopt;
        }
        storage = std::move(*file);
        data = Unseal(storage);
    }
    if (!data) {
        LOG_WARNING(Render, "Pipeline cache blob {} is damaged, ignoring it", file_name);
    }
    return data;
}

// On a store that is not open, out keeps its content; for a blob that is missing or damaged it is
// emptied.
void DataBase::LoadVector(BlobType type, const std::string& name, std::vector<u8>& out) {
    if (!open) {
        return;
    }
    std::vector<u8> storage;
    const std::optional<std::span<const u8>> data = FindBlob(type, name, storage);
    if (!data) {
        out.clear();
    } else if (!storage.empty() && data->data() == storage.data()) {
        storage.resize(data->size()); // the hash after the data goes
        out = std::move(storage);
    } else {
        out.assign(data->begin(), data->end());
    }
}

void DataBase::LoadVector(BlobType type, const std::string& name, std::vector<u32>& out) {
    if (!open) {
        return;
    }
    std::vector<u8> storage;
    const std::optional<std::span<const u8>> data = FindBlob(type, name, storage);
    // Bytes beyond the last whole word are dropped: 10 bytes give 2 words. The copy goes through
    // memcpy because blob data in a pack can start at any address.
    out.assign(data ? data->size() / 4 : 0, 0);
    if (!out.empty()) {
        std::memcpy(out.data(), data->data(), out.size() * 4);
    }
}

bool DataBase::WriteVector(BlobType type, const std::string& name, const std::vector<u8>& data) {
    return WriteBlob(type, name, data.data(), data.size());
}

bool DataBase::WriteVector(BlobType type, const std::string& name, const std::vector<u32>& data) {
    return WriteBlob(type, name, data.data(), data.size() * 4);
}

// Returns true once the write is queued, not when it is on disk; a later failure is only logged.
// Sealed copies the data here, so the caller may change or free it right after the call.
bool DataBase::WriteBlob(BlobType type, const std::string& name, const void* data, u64 size) {
    if (!open || !IsPlainFileName(name)) {
        return false;
    }
    if (archived) {
        Queue([this, entry = name + "." + GetBlobFileExtension(type),
               content = Sealed(data, size)] {
            std::scoped_lock lock{archive_mutex};
            auto* za = static_cast<zip_t*>(archive);
            if (!za) {
                return;
            }
            // The source owns a copy of the bytes; the archive takes it on success.
            void* copy = std::malloc(std::max<std::size_t>(content.size(), 1));
            std::memcpy(copy, content.data(), content.size());
            // The last argument makes the source free the copy. Until a source exists the copy is
            // still ours, which is why the failure path below frees either the source or the bare
            // buffer, never both.
            zip_source_t* source = zip_source_buffer(za, copy, content.size(), 1);
            zip_int64_t index = source ? zip_file_add(za, entry.c_str(), source,
                                                      ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8)
                                       : -1;
            if (index < 0) {
                if (source) {
                    zip_source_free(source);
                } else {
                    std::free(copy);
                }
                LOG_ERROR(Render, "Failed to add {} to the archive", entry);
                return;
            }
            // This only records the method and level; the compressing happens when the archive is
            // closed.
            zip_set_file_compression(za, index, ZIP_CM_DEFLATE, 9);
        });
        return true;
    }
    // The path is captured by value, so the job does not depend on the object's members when it
    // runs.
    Queue([path = BlobPath(type, name), content = Sealed(data, size)] {
        if (const int error = Common::Host::WriteFileAtomically(path, content, 0644)) {
            LOG_WARNING(Render, "Failed to write pipeline cache blob {}: {}",
                        Common::FS::PathToUTF8String(path), Common::Host::ErrnoText(error));
        }
    });
    return true;
}

// Runs through the same queue as the writes, so a blob written and then removed ends up removed.
void DataBase::Remove(BlobType type, const std::string& name) {
    if (!open || !IsPlainFileName(name)) {
        return;
    }
    const std::string file_name = name + "." + GetBlobFileExtension(type);
    if (archived) {
        Queue([this, file_name] {
            std::scoped_lock lock{archive_mutex};
            auto* za = static_cast<zip_t*>(archive);
            const zip_int64_t at = za ? zip_name_locate(za, file_name.c_str(), 0) : -1;
            if (at >= 0 && zip_delete(za, static_cast<zip_uint64_t>(at)) != 0) {
                LOG_WARNING(Render, "Couldn't remove {} from the archive", file_name);
            }
        });
        return;
    }
    // The pack keeps its copy until it is written again: only blobs that have a file are read
    // from it.
    index.erase(file_name);
    Queue([path = folder_path / file_name] {
        std::error_code ec;
        // A file that is already gone makes remove return false without an error, and that needs
        // no warning.
        if (!fs::remove(path, ec) && ec) {
            LOG_WARNING(Render, "Couldn't remove pipeline cache blob {}: {}",
                        Common::FS::PathToUTF8String(path), ec.message());
        }
    });
}

// Hands each intact blob of the type to the callback without its hash, from the archive, the
// preload or the folder. Damaged ones are logged and left out.
void DataBase::ForEach(BlobType type, const std::function<void(std::vector<u8>&&)>& callback) {
    if (!open) {
        return;
    }
    const std::string suffix = "." + GetBlobFileExtension(type);
    if (archived) {
        std::vector<std::string> names;
        {
            std::scoped_lock lock{archive_mutex};
            auto* za = static_cast<zip_t*>(archive);
            const zip_int64_t count = za ? zip_get_num_entries(za, 0) : 0;
            for (zip_int64_t i = 0; i < count; ++i) {
                const char* entry_name = zip_get_name(za, i, 0);
                if (entry_name && EndsWith(entry_name, GetBlobFileExtension(type))) {
                    // The name belongs to the archive handle, which a commit may replace once the
                    // lock is released, so it is copied. Names stay usable across that, and an
                    // entry that has gone by then is skipped.
                    names.emplace_back(entry_name);
                }
            }
        }
        // The callback runs without archive_mutex, so it may load or write blobs itself while
        // LoadArchived takes the lock for each entry.
        for (const auto& entry_name : names) {
            std::vector<u8> bytes;
            if (!LoadArchived(entry_name, bytes)) {
                continue;
            }
            if (const auto data = Unseal(bytes)) {
                bytes.resize(data->size());
                callback(std::move(bytes));
            } else {
                LOG_WARNING(Render, "Pipeline cache blob {} is damaged, ignoring it", entry_name);
            }
        }
        return;
    }
    if (!entries.empty()) {
        // The callback must not call FinishPreload or Clear, because both empty the vector that is
        // being walked here.
        for (const Entry& entry : entries) {
            if (!EndsWith(entry.name, suffix)) {
                continue;
            }
            if (const auto data = Unseal({entry.data, entry.size})) {
                callback(std::vector<u8>(data->begin(), data->end()));
            } else {
                LOG_WARNING(Render, "Pipeline cache blob {} is damaged, ignoring it", entry.name);
            }
        }
        return;
    }
    std::error_code ec;
    // The paths are collected first, so the callback can change the folder without disturbing the
    // iteration.
    std::vector<fs::path> paths;
    for (const auto& item : fs::directory_iterator{folder_path, ec}) {
        if (item.path().extension() == suffix) {
            paths.push_back(item.path());
        }
    }
    for (const auto& path : paths) {
        auto bytes = ReadWholeFile(path, SizeLimit);
        if (!bytes) {
            continue;
        }
        if (const auto data = Unseal(*bytes)) {
            bytes->resize(data->size());
            callback(std::move(*bytes));
        } else {
            LOG_WARNING(Render, "Pipeline cache blob {} is damaged, ignoring it",
                        path.filename().string());
        }
    }
}

// Ends the preload, to be called when the reads of the start are done. The pack is saved only if
// ReadPack found it out of date; the memory is given up either way, and later reads go to the
// files.
void DataBase::FinishPreload() {
    if (!open || archived) {
        return;
    }
    if (dirty && !entries.empty()) {
        WritePack();
    }
    DropPreload();
}

// Moves the preload into a job, so the I/O thread owns the bytes and the caller does not wait. The
// index still refers to the moved entries afterwards, so DropPreload has to follow, as in
// FinishPreload.
void DataBase::WritePack() {
    struct Snapshot {
        std::vector<u8> pack_bytes;
        std::vector<std::unique_ptr<u8[]>> file_buffers;
        std::vector<Entry> entries;
        fs::path pack_path;
    };
    // Moving the vectors keeps their heap blocks in place, so the data pointers in entries still
    // lead to the right bytes inside the snapshot.
    auto snapshot = std::make_unique<Snapshot>(Snapshot{std::move(pack_bytes),
                                                        std::move(file_buffers),
                                                        std::move(entries), pack_path});
    pack_bytes.clear();
    file_buffers.clear();
    entries.clear();
    Queue([snapshot = std::move(snapshot)]() mutable {
        std::string content;
        try {
            u64 size = Pack::HeaderSize;
            for (const Entry& e : snapshot->entries) {
                // The 20 bytes are the fixed part of an entry. Two blobs with 10-character names
                // and 100 bytes each add 2 * (20 + 10 + 100) = 260 to the header, so content is
                // allocated once.
                size += 20 + e.name.size() + e.size;
            }
            content.reserve(size);
            // The order and widths of what is appended must match what Pack::Parse reads; a change
            // of layout needs a new Version so that older packs are refused.
            Append(content, Pack::Magic);
            Append(content, Pack::Version);
            Append(content, static_cast<u32>(snapshot->entries.size()));
            for (const Entry& e : snapshot->entries) {
                Append(content, static_cast<u32>(e.name.size()));
                content += e.name;
                Append(content, e.size);
                // This is the time seen at the preload. If the blob was written again since, the
                // times differ at the next start and the file is read instead.
                Append(content, e.write_time);
                content.append(reinterpret_cast<const char*>(e.data), e.size);
            }
        } catch (const std::bad_alloc&) {
            LOG_WARNING(Render, "Couldn't write the pipeline cache pack: no memory");
            return;
        }
        const u64 count = snapshot->entries.size();
        const fs::path target = snapshot->pack_path;
        snapshot.reset(); // the blobs are in content now
        if (const int error = Common::Host::WriteFileAtomically(target, content, 0644)) {
            LOG_WARNING(Render, "Couldn't write the pipeline cache pack: {}",
                        Common::Host::ErrnoText(error));
            return;
        }
        LOG_INFO(Render, "Pipeline cache pack saved with {} files", count);
    });
}

// Drops bytes, entries and index together, since entries point into the bytes and the index holds
// positions in entries. Spans that FindBlob returned from the preload end here.
void DataBase::DropPreload() {
    pack_bytes = {};
    file_buffers.clear();
    entries.clear();
    index.clear();
    dirty = false;
}

// Empties the store on the calling thread and leaves it open for new blobs.
void DataBase::Clear() {
    if (!open) {
        return;
    }
    if (archived) {
        std::scoped_lock lock{archive_mutex};
        if (archive) {
            // Discarding closes the handle without writing its changes, which are about to be
            // deleted anyway.
            zip_discard(static_cast<zip_t*>(archive));
            archive = nullptr;
        }
        std::error_code ec;
        fs::remove(folder_path, ec);
        if (ec) {
            LOG_WARNING(Render, "Failed to clear the cache at {}: {}",
                        Common::FS::PathToUTF8String(folder_path), ec.message());
        }
        int error = 0;
        archive = zip_open(folder_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        last_commit = std::chrono::steady_clock::now();
        return;
    }
    std::error_code result;
    std::error_code ec;
    std::vector<fs::path> items;
    for (const auto& item : fs::directory_iterator{folder_path, ec}) {
        items.push_back(item.path());
    }
    if (ec) {
        result = ec;
    }
    // One item that cannot be removed does not stop the rest; the last error is the one reported.
    for (const auto& path : items) {
        fs::remove(path, ec);
        if (ec) {
            result = ec;
        }
    }
    fs::remove(pack_path, ec);
    // Without this, reads would still find the deleted blobs in memory.
    DropPreload();
    if (result) {
        LOG_WARNING(Render, "Failed to clear the cache at {}: {}",
                    Common::FS::PathToUTF8String(folder_path), result.message());
    }
}

void DataBase::Queue(Job job) {
    {
        std::scoped_lock lock{queue_mutex};
        queue.push_back(std::move(job));
        // Counts jobs waiting and running, so it falls only after a job has ended. Looking at the
        // queue alone would miss the job in progress.
        ++pending;
    }
    queue_cv.notify_one();
}

// Runs jobs one at a time, in order, with queue_mutex released so that callers can go on queuing.
void DataBase::IoThread(std::stop_token stop) {
    Common::SetCurrentThreadName("VantorEmberlin:PipelineCacheIO");
    while (true) {
        Job job;
        {
            std::unique_lock lock{queue_mutex};
            // After a stop request the wait returns at once, but the loop ends only on an empty
            // queue, so jobs queued earlier still run.
            queue_cv.wait(lock, stop, [this] { return !queue.empty(); });
            if (queue.empty()) {
                return; // stopped with nothing left to write
            }
            job = std::move(queue.front());
            queue.pop_front();
        }
        job();
        if (archived) {
            std::scoped_lock lock{archive_mutex};
            // Committing rewrites the archive, so it happens at most about once a minute and only
            // after a job: ten writes within 20 seconds of a commit wait together. What is left
            // when the jobs stop is saved by Close.
            if (std::chrono::steady_clock::now() - last_commit > std::chrono::seconds{60}) {
                CommitArchive();
            }
        }
        {
            std::scoped_lock lock{queue_mutex};
            // Lowered after the commit, so WaitIdle also waits for a commit that the job brought
            // about.
            --pending;
        }
        idle_cv.notify_all();
    }
}

// Must not be called from a job, which would wait for its own end. In archive mode, finished jobs
// may still be held in the open handle and not yet be on disk.
void DataBase::WaitIdle() {
    std::unique_lock lock{queue_mutex};
    idle_cv.wait(lock, [this] { return pending == 0; });
}

void DataBase::Close() {
    if (!open) {
        return;
    }
    // The thread writes everything queued before it ends.
    io_thread.request_stop();
    queue_cv.notify_all();
    // The join comes before the archive is closed, because the last jobs still add to it.
    io_thread.join();
    DropPreload();
    if (archived) {
        std::scoped_lock lock{archive_mutex};
        // The error text is read before zip_discard, which frees the handle it belongs to.
        if (auto* za = static_cast<zip_t*>(archive); za && zip_close(za) != 0) {
            LOG_WARNING(Render, "Couldn't save the pipeline cache archive {}: {}",
                        Common::FS::PathToUTF8String(folder_path), zip_strerror(za));
            zip_discard(za);
        }
        archive = nullptr;
    }
    open = false;
    LOG_INFO(Render, "Cache dumped");
}

} // namespace Storage
