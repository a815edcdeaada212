// libSceHttp's pure text work: URI parse, build, merge, sweep and percent coding; the two
// response parsers; the host-override file and its rules.

#include "core/libraries/network/http_error.h"
#include "core/libraries/network/http_overrides.h"
#include "core/libraries/network/http_parsers.h"
#include "core/libraries/network/http_transport.h"
#include "core/libraries/network/http_uri.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Libraries::Http;

struct ParseCase {
    const char* name;
    const char* url;
    s32 result;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    u16 port;
    const char* path;
    const char* query;
    const char* fragment;
    bool opaque;
};

const std::string LongScheme(33, 'a');

TEST(HttpUri, ParseSplitsTheConsolesWay) {
    const std::string long_scheme = LongScheme + ":/p";
    const ParseCase cases[] = {
        {"https with dot segments", "https://example.com/a/./b/../c", 0, "https", "", "",
         "example.com", 443, "/a/c", "", "", false},
        {"everything", "http://u:p@host:8080/x?q=1#f", 0, "http", "u", "p", "host", 8080, "/x",
         "?q=1", "#f", false},
        {"largest port", "http://h:65535/", 0, "http", "", "", "h", 65535, "/", "", "", false},
        {"port too large", "http://h:65536/", ORBIS_HTTP_ERROR_INVALID_URL},
        {"query right after the port", "http://h:80?x", ORBIS_HTTP_ERROR_INVALID_URL},
        {"sixth port digit", "http://h:123456/", ORBIS_HTTP_ERROR_INVALID_URL},
        {"33 letters are no scheme", long_scheme.c_str(), 0, "", "", "", LongScheme.c_str(), 0,
         "/p", "", "", true},
        {"no slashes: opaque, host still read", "mailto:joe@x.org", 0, "mailto", "joe", "",
         "x.org", 0, "", "", "", true},
        {"bracketed address", "http://[::1]:8081/z", 0, "http", "", "", "::1", 8081, "/z", "",
         "", false},
        {"bad byte in brackets", "http://[::1/]/", ORBIS_HTTP_ERROR_INVALID_URL},
        {"relative reference", "../a?b", 0, "", "", "", "", 0, "../a", "?b", "", true},
        {"https2 takes 443", "https2://h/", 0, "https2", "", "", "h", 443, "/", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedUri p;
        ASSERT_EQ(ParseUri(c.url, p), c.result);
        if (c.result != 0) {
            continue;
        }
        EXPECT_EQ(p.scheme, c.scheme);
        EXPECT_EQ(p.username, c.user);
        EXPECT_EQ(p.password, c.password);
        EXPECT_EQ(p.hostname, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.path, c.path);
        EXPECT_EQ(p.query, c.query);
        EXPECT_EQ(p.fragment, c.fragment);
        EXPECT_EQ(p.opaque, c.opaque);
    }
    ParsedUri p;
    EXPECT_EQ(ParseUri("http://" + std::string(254, 'h') + "/", p), 0);
    EXPECT_EQ(ParseUri("http://" + std::string(255, 'h') + "/", p), ORBIS_HTTP_ERROR_INVALID_URL);
    EXPECT_EQ(ParseUri("http://h/" + std::string(16383, 'p'), p), ORBIS_HTTP_ERROR_INVALID_URL);
}

TEST(HttpUri, GuestParseMeasuresThenFillsThePool) {
    const char* url = "http://user@host:81/a/../b?q#f";
    u64 require = 0;
    ASSERT_EQ(sceHttpUriParse(nullptr, url, nullptr, &require, 0), 0);
    // 4 + 4 + 0 + 4 + 7 (the path as written) + 2 + 2, plus seven zero bytes.
    EXPECT_EQ(require, 30u);

    std::vector<char> pool(require, '\x7f');
    UriElement e{};
    EXPECT_EQ(sceHttpUriParse(&e, url, pool.data(), nullptr, require - 1),
              ORBIS_HTTP_ERROR_OUT_OF_MEMORY);
    ASSERT_EQ(sceHttpUriParse(&e, url, pool.data(), nullptr, require), 0);
    EXPECT_STREQ(e.scheme, "http");
    EXPECT_STREQ(e.username, "user");
    EXPECT_STREQ(e.password, "");
    EXPECT_STREQ(e.hostname, "host");
    EXPECT_STREQ(e.path, "/b");
    EXPECT_STREQ(e.query, "?q");
    EXPECT_STREQ(e.fragment, "#f");
    EXPECT_EQ(e.port, 81);
    EXPECT_EQ(e.opaque, 0);
    EXPECT_GE(e.fragment, pool.data());
    EXPECT_LT(e.fragment + 2, pool.data() + pool.size());

    EXPECT_EQ(sceHttpUriParse(nullptr, url, nullptr, nullptr, 0), ORBIS_HTTP_ERROR_INVALID_VALUE);
    EXPECT_EQ(sceHttpUriParse(&e, nullptr, pool.data(), &require, 30),
              ORBIS_HTTP_ERROR_INVALID_URL);
}

TEST(HttpUri, BuildMergeAndSweep) {
    ParsedUri e;
    ASSERT_EQ(ParseUri("https://u:pw@h:443/p?q#f", e), 0);
    EXPECT_EQ(BuildUri(e, 0xFF), "https://u:pw@h/p?q#f");
    e.port = 8443;
    EXPECT_EQ(BuildUri(e, 0xFF), "https://u:pw@h:8443/p?q#f");
    EXPECT_EQ(BuildUri(e, 0x02 | 0x08), "//h/p");
    e.username.clear();
    EXPECT_EQ(BuildUri(e, 0x30), "//:pw@");

    // Through the game's record and buffers, with the two-step size convention.
    std::string pool(64, '\0');
    UriElement record{};
    ASSERT_EQ(sceHttpUriParse(&record, "http://h:8080/x", pool.data(), nullptr, pool.size()), 0);
    u64 require = 0;
    EXPECT_EQ(sceHttpUriBuild(nullptr, &require, 0, &record, 0xFF), 0);
    EXPECT_EQ(require, std::string("http://h:8080/x").size() + 1);
    char out[32];
    EXPECT_EQ(sceHttpUriBuild(out, nullptr, require - 1, &record, 0xFF),
              ORBIS_HTTP_ERROR_OUT_OF_MEMORY);
    ASSERT_EQ(sceHttpUriBuild(out, nullptr, require, &record, 0xFF), 0);
    EXPECT_STREQ(out, "http://h:8080/x");

    char merged[256];
    u64 need = 0;
    ASSERT_EQ(sceHttpUriMerge(merged, "http://a/b/c/d", "../g", &need, sizeof(merged), 0), 0);
    EXPECT_STREQ(merged, "http://a/b/c/../g");
    ASSERT_EQ(sceHttpUriMerge(merged, "http://a/b/c/d?x", "/r?y", &need, sizeof(merged), 0), 0);
    EXPECT_STREQ(merged, "http://a/r?y");
    ASSERT_EQ(sceHttpUriMerge(merged, "http://a/b", "//other/x", &need, sizeof(merged), 0), 0);
    EXPECT_STREQ(merged, "//other/x");
    EXPECT_EQ(need, 10u);
    EXPECT_EQ(sceHttpUriMerge(merged, "http://a/b", "c", &need, 3, 0),
              ORBIS_HTTP_ERROR_OUT_OF_MEMORY);
    EXPECT_GT(need, 3u);
    EXPECT_EQ(sceHttpUriMerge(merged, "http://a/b", "c", &need, 300, 1),
              ORBIS_HTTP_ERROR_INVALID_VALUE);

    const std::pair<const char*, const char*> sweeps[] = {
        {"/a/./b/../c", "/a/c"}, {"/../a", "/a"},   {"a/../b", "a/../b"},
        {"/a/b/..", "/a/b/.."},  {"/a//../b", "/a/b"}, {"/", "/"},
    };
    for (const auto& [in, want] : sweeps) {
        SCOPED_TRACE(in);
        char dst[32];
        ASSERT_EQ(sceHttpUriSweepPath(dst, in, std::strlen(in) + 1), 0);
        EXPECT_STREQ(dst, want);
    }
    EXPECT_EQ(sceHttpUriSweepPath(nullptr, "/a", 0), 0);
    EXPECT_EQ(sceHttpUriSweepPath(nullptr, "/a", 3), ORBIS_HTTP_ERROR_INVALID_VALUE);
}

TEST(HttpUri, PercentCodingMatchesPythonOnRandomBytes) {
    EXPECT_EQ(EscapeUri(" "), "%20");
    EXPECT_EQ(EscapeUri("\xE9"), "%E9");
    EXPECT_EQ(EscapeUri("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(UnescapeUri("%e9%E9"), "\xE9\xE9");
    EXPECT_EQ(UnescapeUri("%zz%4"), "%zz%4");
    EXPECT_EQ(UnescapeUri("a%00b"), std::string("a\0b", 3));

    // Seeded random inputs, checked against Python's own quoting in one run.
    std::mt19937 rng{1234};
    std::vector<std::string> inputs;
    ::Test::TempDir dir;
    const auto in_path = dir.Path() / "in.txt";
    {
        std::ofstream in{in_path};
        for (int i = 0; i < 200; ++i) {
            std::string s(rng() % 40 + 1, '\0');
            for (char& c : s) {
                // Biased towards '%' and hex digits so unescape meets real escapes too.
                const u32 pick = rng() % 8;
                c = pick == 0 ? '%' : pick == 1 ? "0123456789abcdefABCDEF"[rng() % 22]
                                                : static_cast<char>(rng() % 255 + 1);
            }
            inputs.push_back(s);
            for (const char c : s) {
                in << fmt::format("{:02x}", static_cast<u8>(c));
            }
            in << '\n';
        }
    }
    const auto out_path = dir.Path() / "out.txt";
    const std::string command = fmt::format(
        "python3 -c \"import sys,urllib.parse as u\n"
        "for l in open(sys.argv[1]):\n"
        "  b=bytes.fromhex(l.strip()); print(u.quote(b,safe=''), u.unquote_to_bytes(b).hex())\" "
        "'{}' > '{}'",
        in_path.string(), out_path.string());
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream out{out_path};
    for (const auto& s : inputs) {
        std::string quoted, unquoted_hex;
        ASSERT_TRUE(out >> quoted >> unquoted_hex);
        EXPECT_EQ(EscapeUri(s), quoted);
        std::string unquoted_got;
        for (const char c : UnescapeUri(s)) {
            unquoted_got += fmt::format("{:02x}", static_cast<u8>(c));
        }
        EXPECT_EQ(unquoted_got, unquoted_hex);
    }

    u64 require = 0;
    EXPECT_EQ(sceHttpUriEscape(nullptr, &require, 0, "a b"), 0);
    EXPECT_EQ(require, 6u);
    char buf[8];
    EXPECT_EQ(sceHttpUriEscape(buf, &require, 5, "a b"), ORBIS_HTTP_ERROR_OUT_OF_MEMORY);
    ASSERT_EQ(sceHttpUriEscape(buf, &require, 6, "a b"), 0);
    EXPECT_STREQ(buf, "a%20b");
    ASSERT_EQ(sceHttpUriUnescape(buf, &require, 6, "a%20b"), 0);
    EXPECT_STREQ(buf, "a b");
    EXPECT_EQ(require, 4u);
    EXPECT_EQ(sceHttpUriUnescape(buf, &require, 6, nullptr), ORBIS_HTTP_ERROR_INVALID_VALUE);
}

TEST(HttpParsers, StatusLine) {
    struct Case {
        const char* name;
        std::string line;
        s32 result;
        s32 major, minor, code;
        u64 phrase_offset, phrase_length;
    };
    const Case cases[] = {
        {"ok with CR LF", "HTTP/1.1 200 OK\r\n", 17, 1, 1, 200, 12, 3},
        {"line feed after the code", "HTTP/1.0 204\n", 13, 1, 0, 204, 12, 0},
        {"two digits of the code", "HTTP/1.1 20", ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE,
         1, 1, 0},
        {"lower-case version word", "http/1.1 200 OK\r\n",
         ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE, 0, 0, 0},
        {"seven bytes", "HTTP/1.", ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE, 0, 0, 0},
        {"no line feed", "HTTP/1.1 200", ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE, 1, 1, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s32 major = -1, minor = -1, code = -1;
        const char* phrase = nullptr;
        u64 phrase_length = 99;
        const s32 r = sceHttpParseStatusLine(c.line.data(), c.line.size(), &major, &minor, &code,
                                             &phrase, &phrase_length);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
        EXPECT_EQ(code, c.code == 0 ? -1 : c.code);
        if (r > 0) {
            EXPECT_EQ(phrase, c.line.data() + c.phrase_offset);
            EXPECT_EQ(phrase_length, c.phrase_length);
        }
    }
    ::Test::LogCapture log;
    s32 a, b, c;
    const char* p;
    u64 n;
    EXPECT_EQ(sceHttpParseStatusLine("HTTP/1.1 200", 12, &a, &b, &c, &p, &n),
              ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE);
    EXPECT_TRUE(log.Contains("no '\\n' found in status line"));
    EXPECT_EQ(sceHttpParseStatusLine("HTTP/1.1 200 OK\n", 16, &a, nullptr, &c, &p, &n),
              ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE);
    EXPECT_EQ(sceHttpParseStatusLine(nullptr, 16, &a, &b, &c, &p, &n),
              ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE);
}

TEST(HttpParsers, HeaderField) {
    struct Case {
        const char* name;
        std::string block;
        std::string field;
        s32 result;
        std::string value; ///< empty: null pointer, length 0
    };
    const std::string long_name(4095, 'a');
    const Case cases[] = {
        {"case ignored", "Content-Type: text\r\nConTent-Length: 42\r\n\r\n", "content-length",
         40, "42"},
        {"folded value", "X-A: one\r\n two\r\nB: c\r\n", "x-a", 16, "one\r\n two"},
        {"empty value stays empty", "X-E:   \r\nNext: v\r\n", "X-E", 0, ""},
        {"value to the end", "A: 1\r\nB:  end", "b", 13, "end"},
        {"continuation is no field", " X: 1\r\nY: 2\r\n", "X",
         ORBIS_HTTP_ERROR_PARSE_HTTP_NOT_FOUND, ""},
        {"blank before the colon", "X : 1\r\n", "X", ORBIS_HTTP_ERROR_PARSE_HTTP_NOT_FOUND, ""},
        {"empty block", "", "X", ORBIS_HTTP_ERROR_PARSE_HTTP_NOT_FOUND, ""},
        {"only the first 4095 bytes of the name", long_name + ": v\n", long_name + "bbbb", 4099,
         "v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* value = reinterpret_cast<const char*>(1);
        u64 length = 99;
        const s32 r = sceHttpParseResponseHeader(c.block.data(), c.block.size(), c.field.c_str(),
                                                 &value, &length);
        EXPECT_EQ(r, c.result);
        if (r < 0) {
            continue;
        }
        if (c.value.empty()) {
            EXPECT_EQ(value, nullptr);
            EXPECT_EQ(length, 0u);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(std::string(value, length), c.value);
            EXPECT_GE(value, c.block.data());
        }
    }
    const char* v;
    u64 n;
    EXPECT_EQ(sceHttpParseResponseHeader(nullptr, 3, "a", &v, &n),
              ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE);
    EXPECT_EQ(sceHttpParseResponseHeader("a:b", 3, "a", nullptr, &n),
              ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE);
}

TEST(HttpOverrides, ValuesAndPorts) {
    struct Case {
        const char* value;
        const char* scheme;
        const char* host;
        u16 port;
    };
    const Case cases[] = {
        {"HTTPS://h", "https", "h", 0},  {"h:8080", "", "h", 8080},   {"ftp://h", "", "h", 0},
        {"h:0", "", "h", 0},             {"h:65536", "", "h", 0},     {"h:abc", "", "h", 0},
        {"https://", "https", "", 0},    {"h:81/path", "", "h", 81},  {"h: +82", "", "h", 82},
        {"h:-83", "", "h", 0},           {"h/p", "", "h/p", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto e = ParseHostOverrideValue(c.value);
        EXPECT_EQ(e.scheme, c.scheme);
        EXPECT_EQ(e.host, c.host);
        EXPECT_EQ(e.port, c.port);
    }
    EXPECT_FALSE(ReadUnsignedNumber("4294967296"));
    EXPECT_EQ(ReadUnsignedNumber("4294967295"), 4294967295u);
}

TEST(HttpOverrides, TheFileAndItsRules) {
    ::Test::LogCapture log;
    const auto table = ParseHostOverridesJson(
        "\xEF\xBB\xBF{\"_note\": 5, \"num\": 7, \"empty\": \"\", \"*\": \"fallback:9000\","
        " \"secure.test\": \"127.0.0.1:8443\", \"plain\": \"HTTPS://elsewhere\","
        " \"http://a.test:81\": \"b.test\"}");
    EXPECT_EQ(table.size(), 4u);
    EXPECT_TRUE(log.Contains("host overrides JSON: value for 'num' is not a string; skipped"));
    EXPECT_TRUE(log.Contains("host overrides JSON: value for 'empty' is empty; skipped"));
    EXPECT_FALSE(log.Contains("_note"));

    struct Case {
        const char* name;
        const char* scheme;
        const char* host;
        u16 port;
        const char* want_scheme;
        const char* want_host;
        u16 want_port;
        bool want_https;
    };
    const Case cases[] = {
        {"host entry beside *", "https", "secure.test", 443, "https", "127.0.0.1", 8443, true},
        {"others take *", "http", "other", 80, "http", "fallback", 9000, false},
        {"case matters", "https", "SECURE.test", 443, "https", "fallback", 9000, true},
        {"scheme moves 80 to 443", "http", "plain", 80, "https", "elsewhere", 443, true},
        {"other ports stay", "http", "plain", 8080, "https", "elsewhere", 8080, true},
        {"full key first", "http", "a.test", 81, "http", "b.test", 81, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string scheme = c.scheme, host = c.host;
        u16 port = c.port;
        bool https = scheme == "https";
        ApplyHostOverrideWith(table, scheme, host, port, https);
        EXPECT_EQ(scheme, c.want_scheme);
        EXPECT_EQ(host, c.want_host);
        EXPECT_EQ(port, c.want_port);
        EXPECT_EQ(https, c.want_https);
    }

    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const std::pair<const char*, std::string> refused[] = {
        {"comment", "{\"a\": \"b\" /* no */}"},
        {"trailing comma", "{\"a\": \"b\",}"},
        {"deep", deep},
    };
    for (const auto& [name, text] : refused) {
        SCOPED_TRACE(name);
        log.Clear();
        EXPECT_TRUE(ParseHostOverridesJson(text).empty());
        EXPECT_TRUE(log.Contains("host overrides JSON parse failed: "));
    }
    log.Clear();
    EXPECT_TRUE(ParseHostOverridesJson("[1]").empty());
    EXPECT_TRUE(log.Contains("host overrides JSON root must be an object"));
}

TEST(HttpOverrides, LoadedFromTheFileTheSwitchNames) {
    ::Test::TempDir dir;
    const auto path = dir.Path() / "overrides.json";
    std::ofstream{path} << R"({"game.test": "127.0.0.1:8080"})";
    ::Test::LogCapture log;
    {
        ::Test::ScopedEnv env{"VANTOR_HTTP_HOST_OVERRIDES_JSON", path.string()};
        ReloadHostOverridesForTests();
    }
    EXPECT_TRUE(log.Contains("loaded 1 host override entries from " + path.string()));
    std::string scheme = "http", host = "game.test";
    u16 port = 80;
    bool https = false;
    ApplyHostOverride(scheme, host, port, https);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 8080);

    // A missing file: no entries and no line.
    log.Clear();
    {
        ::Test::ScopedEnv env{"VANTOR_HTTP_HOST_OVERRIDES_JSON", (dir.Path() / "none").string()};
        ReloadHostOverridesForTests();
    }
    EXPECT_FALSE(log.Contains("host override"));
    host = "game.test";
    ApplyHostOverride(scheme, host, port, https);
    EXPECT_EQ(host, "game.test");
}

TEST(HttpRedirectText, LocationsHeaderTextAndCacheKeys) {
    const RedirectTarget current{"https", "h", 8443, "/old"};
    struct Case {
        const char* location;
        bool resolvable;
        const char* scheme;
        const char* host;
        u16 port;
        const char* path;
    };
    const Case cases[] = {
        {"/p?q=1", true, "https", "h", 8443, "/p?q=1"},
        {"HTTPS://MixedCase/a", true, "https", "MixedCase", 443, "/a"},
        {"http://other:8080", true, "http", "other", 8080, "/"},
        {"http://other:8080abc/x", true, "http", "other", 8080, "/x"},
        {"file.html", false},
        {"ftp://x/", false},
        {"http://", false},
        {"http://h:0/", false},
        {"http://h:65536/", false},
        {"http://h:abc/", false},
        {"/x?u=http://a/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        const auto next = ResolveLocation(current, c.location);
        ASSERT_EQ(next.has_value(), c.resolvable);
        if (next) {
            EXPECT_EQ(next->scheme, c.scheme);
            EXPECT_EQ(next->host, c.host);
            EXPECT_EQ(next->port, c.port);
            EXPECT_EQ(next->path, c.path);
        }
    }
    EXPECT_EQ(BuildHeaderText(200, {{"A", "1"}, {"B", "2"}}), "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n");
    EXPECT_EQ(BuildHeaderText(201, {}), "HTTP/1.1 201 201\r\n\r\n");
    EXPECT_EQ(HttpStatusText(0), "0 (no status)");
    EXPECT_EQ(HttpStatusText(503), "503 Service Unavailable");
    EXPECT_EQ(BuildRedirectCacheKey("http", "h", 80, "/p?q"), "http://h:80/p?q");
}

} // namespace
