#include "core/file_format/trp.h"
#include "common/host/file_stream.h"
#include "common/key_manager.h"
#include "common/logging/log.h"
#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <vector>

namespace {

constexpr u32 TrpMagic = 0xDCA24D00;
constexpr u64 HeaderSize = 0x40;
constexpr u64 EntrySize = 0x40;
constexpr u64 NameSize = 32;
constexpr u64 MaxEntries = 4096;

u32 Be32(const u8* p) {
    return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]};
}
u64 Be64(const u8* p) {
    return (u64{Be32(p)} << 32) | Be32(p + 4);
}

struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

/// AES-128-CBC without padding; input a multiple of 16 bytes.
bool Aes128Cbc(bool encrypt, std::span<const u8> key, const u8* iv, std::span<const u8> in,
               std::vector<u8>& out) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx{EVP_CIPHER_CTX_new()};
    if (!ctx || key.size() != 16 || in.size() % 16 != 0 ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypt) != 1) {
        return false;
    }
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    out.resize(in.size() + 16);
    int length = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &length, in.data(), static_cast<int>(in.size())) !=
            1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + length, &tail) != 1) {
        return false;
    }
    out.resize(static_cast<std::size_t>(length + tail));
    return true;
}

/// A pack entry name that is safe as a file name: no separators, not "." or "..".
bool IsSafeName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\:") == std::string_view::npos;
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        const char c = text[text.size() - suffix.size() + i];
        const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        if (upper != suffix[i]) {
            return false;
        }
    }
    return true;
}

bool WriteFile(const std::filesystem::path& path, std::span<const u8> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

bool TRP::Extract(const std::filesystem::path& trophy_path, std::string_view np_comm_id,
                  const std::filesystem::path& output_folder) {
    const auto keys = KeyManager::GetInstance();
    return Extract(trophy_path, np_comm_id, output_folder,
                   keys->GetTrophyKeySet().ReleaseTrophyKey);
}

bool TRP::Extract(const std::filesystem::path& trophy_path, std::string_view np_comm_id,
                  const std::filesystem::path& output_folder, std::span<const u8> trophy_key) {
    std::error_code ec;
    const u64 file_size = std::filesystem::file_size(trophy_path, ec);
    Common::Host::FileReadStream in{trophy_path};
    if (ec || !in || file_size < HeaderSize) {
        LOG_ERROR(Common_Filesystem, "Trophy pack {} cannot be read", trophy_path.string());
        return false;
    }
    const auto read_at = [&](u64 offset, u8* out, u64 count) {
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
        return static_cast<u64>(in.gcount()) == count;
    };

    std::array<u8, HeaderSize> header;
    if (!read_at(0, header.data(), HeaderSize) || Be32(header.data()) != TrpMagic) {
        LOG_ERROR(Common_Filesystem, "{} is not a trophy pack", trophy_path.string());
        return false;
    }
    const u64 entry_count = Be32(&header[16]);
    const u64 entry_size = Be32(&header[20]);
    if (entry_count > MaxEntries || entry_size < EntrySize ||
        HeaderSize + entry_count * entry_size > file_size) {
        LOG_ERROR(Common_Filesystem, "Trophy pack {} has a damaged entry table",
                  trophy_path.string());
        return false;
    }

    // The per-title key: the NPCommID, zero-padded, encrypted with the trophy key.
    std::vector<u8> title_key;
    if (trophy_key.size() == 16) {
        std::array<u8, 16> padded{};
        std::copy_n(np_comm_id.begin(), std::min<std::size_t>(np_comm_id.size(), 16),
                    padded.begin());
        const std::array<u8, 16> zero_iv{};
        if (!Aes128Cbc(true, trophy_key, zero_iv.data(), padded, title_key)) {
            title_key.clear();
        }
    }

    const auto icons = output_folder / "Icons";
    const auto xml = output_folder / "Xml";
    std::filesystem::create_directories(icons, ec);
    std::filesystem::create_directories(xml, ec);
    if (ec) {
        LOG_ERROR(Common_Filesystem, "Cannot create {}: {}", output_folder.string(), ec.message());
        return false;
    }

    bool ok = true;
    for (u64 i = 0; i < entry_count; ++i) {
        std::array<u8, EntrySize> entry;
        if (!read_at(HeaderSize + i * entry_size, entry.data(), EntrySize)) {
            return false;
        }
        const auto* name_bytes = reinterpret_cast<const char*>(entry.data());
        const std::string name(name_bytes, strnlen(name_bytes, NameSize));
        const u64 offset = Be64(&entry[32]);
        const u64 length = Be64(&entry[40]);
        if (!IsSafeName(name) || offset > file_size || length > file_size - offset) {
            LOG_ERROR(Common_Filesystem, "Trophy pack {}: entry {} is damaged",
                      trophy_path.string(), i);
            ok = false;
            continue;
        }
        const bool is_icon = EndsWithNoCase(name, ".PNG");
        const bool is_encrypted = EndsWithNoCase(name, ".ESFM");
        const bool is_plain = !is_encrypted && EndsWithNoCase(name, ".SFM");
        if (!is_icon && !is_encrypted && !is_plain) {
            continue;
        }
        std::vector<u8> data(length);
        if (!read_at(offset, data.data(), length)) {
            ok = false;
            continue;
        }
        if (is_icon) {
            ok &= WriteFile(icons / name, data);
            continue;
        }
        const auto xml_name = name.substr(0, name.rfind('.')) + ".XML";
        if (is_plain) {
            ok &= WriteFile(xml / xml_name, data);
            continue;
        }
        std::vector<u8> plain;
        if (title_key.empty() || data.size() < 16 ||
            !Aes128Cbc(false, title_key, data.data(), std::span{data}.subspan(16), plain)) {
            LOG_ERROR(Common_Filesystem,
                      "Cannot decrypt {} of {}: the trophy key is missing or "
                      "the entry is damaged",
                      name, trophy_path.string());
            ok = false;
            continue;
        }
        while (!plain.empty() && plain.back() == 0) {
            plain.pop_back();
        }
        // A wrong key yields noise rather than XML.
        const auto start = std::find_if(plain.begin(), plain.end(), [](u8 c) {
            return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != 0xEF && c != 0xBB &&
                   c != 0xBF;
        });
        if (start == plain.end() || *start != '<') {
            LOG_ERROR(Common_Filesystem, "{} of {} does not decrypt to XML (wrong trophy key?)",
                      name, trophy_path.string());
            ok = false;
            continue;
        }
        ok &= WriteFile(xml / xml_name, plain);
    }
    return ok;
}
