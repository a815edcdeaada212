/*
 * Builds trophy packs, NPCommID bindings and playgo files as byte vectors and checks what the
 * parsers make of them. The Put helpers write single fields at fixed offsets, and TrophyPack
 * assembles a whole pack, encrypting entries where asked. Packs go through Store to a temporary
 * folder because the extractor takes a path, while the other two parsers load straight from
 * memory. The refusal tests start from an image that loads, change one field or cut it short, and
 * expect a false return; they also check what is left behind, on disk or in the object.
 */
#include "core/file_format/npbind.h"
#include "core/file_format/playgo_file.h"
#include "support/playgo_builder.h"
#include "core/file_format/trp.h"
#include "support/test_env.h"
#include <array>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace {

namespace fs = std::filesystem;
using ::Test::MakePlaygo;

// Writes the highest byte first, with shifts of 24, 16, 8 and 0, so 0x40 becomes 00 00 00 40. It
// overwrites in place and never grows the vector: at + 4 must lie within it.
void PutBe32(std::vector<u8>& b, std::size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<u8>(v >> (24 - 8 * i));
    }
}
// The high half goes first, which keeps all eight bytes in big-endian order.
void PutBe64(std::vector<u8>& b, std::size_t at, u64 v) {
    PutBe32(b, at, static_cast<u32>(v >> 32));
    PutBe32(b, at + 4, static_cast<u32>(v));
}
// Copies the value as it lies in memory, which is little endian on a little-endian host. T sets
// the width, so callers name it: PutLe<u16> touches two bytes.
template <typename T>
void PutLe(std::vector<u8>& b, std::size_t at, T v) {
    std::memcpy(&b[at], &v, sizeof(T));
}

// With padding off the output is exactly as long as the input, and the input must be a multiple of
// 16 bytes.
std::vector<u8> Aes128Cbc(bool encrypt, const u8* key, const u8* iv, const std::vector<u8>& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt);
    // With padding on, OpenSSL would append a whole block to the 16-byte id, and the derived key
    // would come out as 32 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<u8> out(in.size() + 16);
    int n = 0, tail = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n + tail);
    return out;
}

// A file that cannot be opened reads as an empty string, so comparing with the expected text also
// fails when the file is missing.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

constexpr std::array<u8, 16> TrophyKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                          0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
// Exactly 12 characters; AddEncrypted copies that many.
constexpr const char* NpCommId = "NPWR12345_00";

/// A trophy pack: 64-byte header, 64-byte entries, then the data of each entry.
class TrophyPack {
public:
    void Add(std::string name, std::vector<u8> data) {
        entries.emplace_back(std::move(name), std::move(data));
    }
    // Works in two steps. The id, zero-filled to 16 bytes, is encrypted under TrophyKey to give
    // the key for this title; the XML is then encrypted under that key. The IV is stored in front
    // of the data, where the reader has to find it.
    void AddEncrypted(std::string name, std::string_view xml) {
        std::array<u8, 16> padded{};
        std::memcpy(padded.data(), NpCommId, 12);
        const std::array<u8, 16> zero{};
        const auto title_key =
            Aes128Cbc(true, TrophyKey.data(), zero.data(), {padded.begin(), padded.end()});
        std::vector<u8> plain(xml.begin(), xml.end());
        // Rounds up to whole blocks, since the cipher adds no padding: the 34 characters of the
        // test's XML become 48 bytes, and 64 with the IV.
        plain.resize((plain.size() + 15) / 16 * 16, 0);
        std::array<u8, 16> iv;
        for (int i = 0; i < 16; ++i) {
            // Gives 1, 8, 15 and so on up to 106. A reader that ignored the IV would get the first
            // block wrong.
            iv[i] = static_cast<u8>(i * 7 + 1);
        }
        auto data = Aes128Cbc(true, title_key.data(), iv.data(), plain);
        data.insert(data.begin(), iv.begin(), iv.end());
        Add(std::move(name), std::move(data));
    }
    // The header and the whole entry table are reserved first, so the end of the vector is always
    // where the next data goes. One entry of 4 bytes gets offset 0x80, and the pack is 0x84 bytes
    // long.
    std::vector<u8> Build() const {
        std::vector<u8> out(0x40 + entries.size() * 0x40);
        PutBe32(out, 0, 0xDCA24D00);
        PutBe32(out, 4, 3);
        PutBe32(out, 16, static_cast<u32>(entries.size()));
        PutBe32(out, 20, 0x40);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& [name, data] = entries[i];
            // Kept as an index, not a pointer, because the insert below can move the buffer.
            const std::size_t e = 0x40 + i * 0x40;
            std::memcpy(&out[e], name.data(), std::min<std::size_t>(name.size(), 32));
            PutBe64(out, e + 32, out.size());
            PutBe64(out, e + 40, data.size());
            out.insert(out.end(), data.begin(), data.end());
        }
        // The total is known only once all the data has been appended.
        PutBe64(out, 8, out.size());
        return out;
    }

private:
    std::vector<std::pair<std::string, std::vector<u8>>> entries;
};

void Store(const fs::path& path, const std::vector<u8>& bytes) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete when
    // the caller opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

TEST(TrpTest, UnpacksIconsAndConfiguration) {
    ::Test::TempDir temp;
    TrophyPack pack;
    pack.Add("ICON0.PNG", {0x89, 'P', 'N', 'G'});
    pack.AddEncrypted("TROPCONF.ESFM", "<?xml version=\"1.0\"?><trophyconf/>");
    pack.Add("TROP.SFM", {'<', 'x', '/', '>'});
    pack.Add("OTHER.BIN", {1, 2, 3});
    Store(temp.Path() / "trophy00.trp", pack.Build());

    const auto out = temp.Path() / "out";
    ASSERT_TRUE(TRP::Extract(temp.Path() / "trophy00.trp", NpCommId, out, TrophyKey));
    // The hex escape ends at P, which is no hex digit, so this is four characters.
    EXPECT_EQ(ReadText(out / "Icons" / "ICON0.PNG"), "\x89PNG");
    // An exact match: the 14 zero bytes added before encryption must be gone.
    EXPECT_EQ(ReadText(out / "Xml" / "TROPCONF.XML"), "<?xml version=\"1.0\"?><trophyconf/>");
    EXPECT_EQ(ReadText(out / "Xml" / "TROP.XML"), "<x/>");
    // An entry of another kind is skipped and does not make the extraction fail.
    EXPECT_FALSE(fs::exists(out / "OTHER.BIN"));

    // Without the key, or with another one, the encrypted file cannot be read.
    EXPECT_FALSE(TRP::Extract(temp.Path() / "trophy00.trp", NpCommId, temp.Path() / "o2", {}));
    auto wrong = TrophyKey;
    // One changed bit is enough, as the title key derived from it is then entirely different.
    wrong[0] ^= 1;
    EXPECT_FALSE(TRP::Extract(temp.Path() / "trophy00.trp", NpCommId, temp.Path() / "o3", wrong));
    EXPECT_FALSE(fs::exists(temp.Path() / "o3" / "Xml" / "TROPCONF.XML"));
}

TEST(TrpTest, DamagedPacksAndUnsafeNamesAreRefused) {
    ::Test::TempDir temp;
    TrophyPack pack;
    pack.Add("ICON0.PNG", {1, 2, 3, 4});
    const auto good = pack.Build();
    struct Case {
        const char* name;
        std::function<void(std::vector<u8>&)> damage;
    };
    // The good pack is 0x84 bytes. A count of 2 would put the end of the table at 0xC0. The huge
    // offset is 2^64 - 3; adding the data size of 4 wraps round to 1, so a plain check of the sum
    // would let it through.
    const Case cases[] = {
        {"bad magic", [](auto& b) { b[0] = 0; }},
        {"entry count huge", [](auto& b) { PutBe32(b, 16, 0x7FFFFFFF); }},
        {"entry table past the end", [](auto& b) { PutBe32(b, 16, 2); }},
        {"entry size too small", [](auto& b) { PutBe32(b, 20, 8); }},
        {"data past the end", [](auto& b) { PutBe64(b, 0x40 + 40, 1000); }},
        {"offset past the end", [](auto& b) { PutBe64(b, 0x40 + 32, ~u64{0} - 2); }},
        {"name with a path", [](auto& b) { std::memcpy(&b[0x40], "../../x.PNG", 12); }},
        {"header only", [](auto& b) { b.resize(0x20); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = good;
        c.damage(bytes);
        Store(temp.Path() / "t.trp", bytes);
        const auto out = temp.Path() / "out" / c.name;
        EXPECT_FALSE(TRP::Extract(temp.Path() / "t.trp", NpCommId, out, TrophyKey));
    }
    // The two places "../../x.PNG" would reach: out/x.PNG from a subfolder such as Icons, and
    // x.PNG in the temporary folder from the output folder itself.
    EXPECT_FALSE(fs::exists(temp.Path() / "out" / "x.PNG"));
    EXPECT_FALSE(fs::exists(temp.Path() / "x.PNG"));
    EXPECT_FALSE(TRP::Extract(temp.Path() / "missing.trp", NpCommId, temp.Path() / "o", TrophyKey));
}

TEST(NpBindTest, CollectsNpCommIdsInFileOrder) {
    // Header, then two bodies whose first field is the NPCommID (u16 type, u16 size, data).
    std::vector<u8> bytes(0x80);
    PutBe32(bytes, 0, 0xD294A018);
    PutBe32(bytes, 4, 1);
    PutBe64(bytes, 16, 0x4B0);
    PutBe64(bytes, 24, 2);
    for (const char* id : {"NPWR11111_00", "NPWR22222_01"}) {
        std::vector<u8> body(0x4B0);
        // Type and size are big-endian u16 values, so setting the low bytes gives 0x0010 and 12.
        // The id follows at bytes 4 to 15.
        body[1] = 0x10;
        body[3] = 12;
        std::memcpy(&body[4], id, 12);
        std::memcpy(&body[20], "NOTANID123", 10); // other text that is no NPCommID
        bytes.insert(bytes.end(), body.begin(), body.end());
    }
    // Filled in last, with both bodies in place: 0x80 + 2 x 0x4B0 = 0x9E0.
    PutBe64(bytes, 8, bytes.size());

    NPBindFile npbind;
    ASSERT_TRUE(npbind.Load(bytes));
    EXPECT_EQ(npbind.GetNpCommIds(), (std::vector<std::string>{"NPWR11111_00", "NPWR22222_01"}));

    auto bad = bytes;
    bad[0] = 0;
    EXPECT_FALSE(NPBindFile{}.Load(bad));
    // 16 bytes end before the body size and count fields, so there is not even a full header.
    EXPECT_FALSE(NPBindFile{}.Load(std::span<const u8>{bytes.data(), 16}));
}

TEST(PlaygoFileTest, ChunkSizesAreTheSumOfTheirMchunks) {
    PlaygoFile playgo;
    ASSERT_TRUE(playgo.Load(MakePlaygo({{0}, {1, 2}, {}}, 3)));
    ASSERT_EQ(playgo.GetChunks().size(), 3u);
    EXPECT_EQ(playgo.GetChunks()[0].total_size, 0x1000u);
    EXPECT_EQ(playgo.GetChunks()[1].total_size, 0x5000u);
    // A chunk without mchunks is valid and has size 0.
    EXPECT_EQ(playgo.GetChunks()[2].total_size, 0u);
    EXPECT_TRUE(playgo.HasChunkFile());
}

TEST(PlaygoFileTest, RefusedFilesKeepTheChunkListButStoreTheHeader) {
    PlaygoFile playgo;
    // Leaves one chunk in the object. The damaged files below have two, so a count of 1 shows that
    // the old list was kept.
    ASSERT_TRUE(playgo.Load(MakePlaygo({{0}}, 1)));

    struct Case {
        const char* name;
        std::function<void(std::vector<u8>&)> damage;
    };
    // Each case breaks one reference: id 7 where there are 2 mchunks, or 40 chunks where the table
    // holds 2. The offset 0xFFFFFF00 is so near the 32-bit limit that adding a length to it could
    // wrap.
    const Case cases[] = {
        {"bad magic", [](auto& b) { b[0] = 'x'; }},
        {"mchunk id out of range", [](auto& b) { PutLe<u16>(b, 256 + 64, 7); }},
        {"chunk table beyond the file", [](auto& b) { PutLe<u32>(b, 0xC0, 0xFFFFFF00); }},
        {"more chunks than the table holds", [](auto& b) { PutLe<u16>(b, 0x0A, 40); }},
        {"mchunk ids beyond their table", [](auto& b) { PutLe<u32>(b, 256 + 24, 0x1000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = MakePlaygo({{0}, {1}}, 2);
        c.damage(bytes);
        bytes[200] = 0xAB; // a header byte to find in the stored header
        EXPECT_FALSE(playgo.Load(bytes));
        EXPECT_EQ(playgo.GetChunks().size(), 1u);
        // The header is replaced even when the load fails, also for a bad magic.
        EXPECT_EQ(playgo.GetHeader()[200], 0xAB);
    }
    PlaygoFile fresh;
    // Too short to hold a header, so nothing is stored and the object still reports no chunk file.
    EXPECT_FALSE(fresh.Load(std::vector<u8>(100, 0)));
    EXPECT_FALSE(fresh.HasChunkFile());
}

} // namespace
