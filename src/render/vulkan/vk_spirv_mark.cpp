/*
 * Keeps a secret key on disk and uses it to make and check HMAC-SHA256 marks that tie a module's
 * words to the record they are filed under. Open reads the key file or creates one, then hands the
 * key to FromKey, which turns it into an OpenSSL context and wipes the key array it was given. Of
 * and Check both go through Hmac, which works on a duplicate of that shared context, so the keyed
 * original stays unchanged between calls. Without a usable key there is no SpirvMarks object at
 * all, so callers must handle an empty optional.
 */
#include "render/vulkan/vk_spirv_mark.h"

#include "common/host/atomic_file.h"
#include "common/host/file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include <algorithm>
#include <cerrno>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <string_view>
#include <sys/random.h>

namespace Render::Vk {
namespace {

using Key = std::array<u8, SpirvMarks::KeySize>;

// The key file's bytes when it holds exactly one key; one byte more is read, so a longer file
// is told from a key. Only a regular file of this user's that nobody else can read holds a key:
// a key others could read could forge marks, and a FIFO or a device would hold the start.
std::optional<Key> ReadKey(const std::filesystem::path& path) {
    int descriptor = -1;
    bool private_to_owner = false;
    if (const int error = Common::Host::OpenOwnRegularFile(path, descriptor, private_to_owner,
                                                           SpirvMarks::KeySize);
        error != 0) {
        // Every failure to open ends in an empty result, which makes Open write a new key. Only
        // the message differs, and a missing file (ENOENT) is silent because that is the normal
        // first run.
        if (error == EINVAL || error == ELOOP) {
            LOG_WARNING(Render_Vulkan, "The SPIR-V mark key {} is not a regular file: replaced",
                        Common::FS::PathToUTF8String(path));
        } else if (error != ENOENT) {
            LOG_WARNING(Render_Vulkan, "The SPIR-V mark key {} cannot be read ({}): replaced",
                        Common::FS::PathToUTF8String(path), Common::Host::ErrnoText(error));
        }
        return std::nullopt;
    }
    // From here on the descriptor is open, so each way out has to close it first.
    if (!private_to_owner) {
        Common::Host::CloseDescriptor(descriptor);
        LOG_WARNING(Render_Vulkan, "The SPIR-V mark key {} is not private to its owner: replaced",
                    Common::FS::PathToUTF8String(path));
        return std::nullopt;
    }
    std::array<u8, SpirvMarks::KeySize + 1> bytes{};
    u64 done = 0;
    const int error = Common::Host::ReadAt(descriptor, 0, bytes.data(), bytes.size(), done);
    Common::Host::CloseDescriptor(descriptor);
    Key key{};
    std::copy_n(bytes.begin(), key.size(), key.begin());
    const bool all_zero = std::all_of(key.begin(), key.end(), [](u8 b) { return b == 0; });
    OPENSSL_cleanse(bytes.data(), bytes.size());
    // A full read of the 33-byte buffer means the file is too long, and 31 bytes means it is too
    // short; only exactly 32 passes. The stack buffer was wiped above, so a rejected key has only
    // this copy left to wipe.
    if (error != 0 || done != SpirvMarks::KeySize || all_zero) {
        OPENSSL_cleanse(key.data(), key.size());
        return std::nullopt;
    }
    return key;
}

std::optional<Key> RandomKey() {
    Key key{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal. If the first call
    // gives 20 of 32, the next asks for 12 at offset 20.
    while (filled < key.size()) {
        const ssize_t got = ::getrandom(key.data() + filled, key.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
    return key;
}

// An HMAC-SHA256 context holding the key, or nullptr.
EVP_MAC_CTX* KeyedContext(const Key& key) {
    EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) {
        return nullptr;
    }
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac); // the context holds its own reference
    char digest[] = "SHA256";
    // A length of 0 lets OpenSSL measure the digest name itself, and the end entry terminates the
    // list.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (context != nullptr && EVP_MAC_init(context, key.data(), key.size(), params) != 1) {
        EVP_MAC_CTX_free(context);
        context = nullptr;
    }
    return context;
}

/// A record's stage key and software stage as a mark holds them (little-endian).
using RecordBytes = std::array<u8, 12>;
// Shifting fixes the byte order whatever the host's: stage key 0x0102 begins 02 01 00, and stage 5
// puts 05 at index 8. Check decodes the same layout, so the two must change together.
RecordBytes Record(u64 stage_key, u32 stage) {
    RecordBytes bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[i] = static_cast<u8>(stage_key >> (8 * i));
    }
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[8 + i] = static_cast<u8>(stage >> (8 * i));
    }
    return bytes;
}

} // namespace

// The key comes by reference so that the wipe reaches the caller's array, and it happens before
// the null test so that failure wipes it too.
std::optional<SpirvMarks> SpirvMarks::FromKey(Key& key) {
    EVP_MAC_CTX* const context = KeyedContext(key);
    OPENSSL_cleanse(key.data(), key.size());
    if (context == nullptr) {
        LOG_WARNING(Render_Vulkan, "No HMAC-SHA256 for the SPIR-V marks: every stored module is "
                                   "checked");
        return std::nullopt;
    }
    return SpirvMarks{context};
}

std::optional<SpirvMarks> SpirvMarks::Open(const std::filesystem::path& folder) {
    // With an empty folder the path would be the bare file name, relative to the working
    // directory.
    if (folder.empty()) {
        return std::nullopt;
    }
    const std::filesystem::path path = folder / KeyFileName;
    if (std::optional<Key> key = ReadKey(path)) {
        return FromKey(*key);
    }
    std::optional<Key> key = RandomKey();
    if (!key) {
        LOG_WARNING(Render_Vulkan, "No random bytes for a new SPIR-V mark key: every stored "
                                   "module is checked");
        return std::nullopt;
    }
    std::error_code ec;
    // The error code overload keeps this from throwing; if the folder could not be made, the write
    // below fails and reports it.
    std::filesystem::create_directories(folder, ec);
    // The size is given explicitly because a random key may contain zero bytes.
    const std::string_view content{reinterpret_cast<const char*>(key->data()), key->size()};
    // A key that could not be stored is not used even for this run, since the next run would not
    // recognise marks made with it.
    if (const int error = Common::Host::WriteFileAtomically(path, content, 0600); error != 0) {
        LOG_WARNING(Render_Vulkan,
                    "Couldn't keep the SPIR-V mark key {}: {}; every stored "
                    "module is checked",
                    Common::FS::PathToUTF8String(path), Common::Host::ErrnoText(error));
        OPENSSL_cleanse(key->data(), key->size());
        return std::nullopt;
    }
    LOG_INFO(Render_Vulkan, "Made a new SPIR-V mark key {}: stored modules are checked once more",
             Common::FS::PathToUTF8String(path));
    return FromKey(*key);
}

SpirvMarks::~SpirvMarks() = default;

// The context is freed once even after SpirvMarks is moved, because only the unique_ptr changes
// hands. A moved-from SpirvMarks holds null and must not be asked for marks.
SpirvMarks::Keyed::~Keyed() {
    EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(context));
}

std::array<u8, 32> SpirvMarks::Hmac(u64 stage_key, u32 stage, std::span<const u32> words) const {
    std::array<u8, 32> hmac{};
    // A label of its own: no mark of another kind, nor one of the bytes alone, is ever this.
    static constexpr std::string_view Label = "stored module in its record";
    const RecordBytes record = Record(stage_key, stage);
    EVP_MAC_CTX* context = nullptr;
    {
        // The lock covers only the duplication; hashing a large module then runs on a private
        // context without holding up other threads.
        const std::scoped_lock lock{keyed->copying};
        context = EVP_MAC_CTX_dup(static_cast<const EVP_MAC_CTX*>(keyed->context));
    }
    std::size_t length = 0;
    // The chain stops at the first failure, and the order of label, record and words is part of
    // the mark's format: changing it invalidates every stored mark.
    if (context == nullptr ||
        EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(Label.data()),
                       Label.size()) != 1 ||
        EVP_MAC_update(context, record.data(), record.size()) != 1 ||
        EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(words.data()),
                       words.size_bytes()) != 1 ||
        EVP_MAC_final(context, hmac.data(), &length, hmac.size()) != 1 || length != hmac.size()) {
        hmac.fill(0);
    }
    EVP_MAC_CTX_free(context);
    return hmac;
}

SpirvMarks::Mark SpirvMarks::Of(u64 stage_key, u32 stage, std::span<const u32> words) const {
    Mark mark{};
    const RecordBytes record = Record(stage_key, stage);
    std::copy(record.begin(), record.end(), mark.begin());
    const std::array<u8, 32> hmac = Hmac(stage_key, stage, words);
    std::copy(hmac.begin(), hmac.end(), mark.begin() + record.size());
    return mark;
}

SpirvMarks::Verdict SpirvMarks::Check(u64 stage_key, u32 stage, std::span<const u32> words,
                                      std::span<const u8> mark) const {
    // This must precede the indexing below; an empty span, meaning no mark, ends here too.
    if (mark.size() != MarkSize) {
        return Verdict::NotOurs;
    }
    // The record the mark names, which the HMAC vouches for only when it matches.
    u64 marked_key = 0;
    u32 marked_stage = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        marked_key |= u64{mark[i]} << (8 * i);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        marked_stage |= u32{mark[8 + i]} << (8 * i);
    }
    // The HMAC is computed over the record named in the mark, not the one asked about, which is
    // what lets a moved module be told from a foreign one.
    const std::array<u8, 32> expected = Hmac(marked_key, marked_stage, words);
    // All zeros is Hmac's failure value, so it is refused before comparing; otherwise a mark with
    // 32 zero bytes would match whenever the computation failed.
    if (std::all_of(expected.begin(), expected.end(), [](u8 b) { return b == 0; }) ||
        CRYPTO_memcmp(expected.data(), mark.data() + RecordBytes{}.size(), expected.size()) != 0) {
        return Verdict::NotOurs;
    }
    // A mark made for key 7, stage 1 and checked under key 9, stage 1 gives AnotherRecord. Had its
    // key bytes been edited to 9, the HMAC would no longer match and the answer would be NotOurs.
    return marked_key == stage_key && marked_stage == stage ? Verdict::Ours
                                                            : Verdict::AnotherRecord;
}

} // namespace Render::Vk
