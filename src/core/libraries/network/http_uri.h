#pragma once

// libSceHttp's URI functions: the console's element record, parse, build, merge, dot-segment
// sweep and percent coding. Pure functions over the caller's buffers; no library state.

#include "common/types.h"
#include <optional>
#include <string>
#include <string_view>

namespace Libraries::Http {

/// The element record the game hands URLs through (80 bytes, little-endian).
struct UriElement {
    u8 opaque; ///< 1 when no "//" opens the authority.
    u8 pad[7];
    const char* scheme;
    const char* username;
    const char* password;
    const char* hostname;
    const char* path;
    const char* query;
    const char* fragment;
    u16 port;
    u8 reserved[14];
};
static_assert(sizeof(UriElement) == 80);

/// A parsed URL in host memory: the seven texts as the record would hold them.
struct ParsedUri {
    bool opaque = false;
    std::string scheme;
    std::string username;
    std::string password;
    std::string hostname;
    std::string raw_path; ///< The path as written.
    std::string path;     ///< The path swept of dot segments.
    std::string query;
    std::string fragment;
    u16 port = 0;        ///< The explicit port, else the scheme's default.
    u64 required = 0;    ///< Pool bytes the texts need (the path counted before the sweep).
};

/// Splits a URL as sceHttpUriParse does; 0 or a libSceHttp error code. pool_capacity bounds
/// the texts as a pool of that size would (nullopt: unbounded, the measuring mode).
s32 ParseUri(std::string_view src, ParsedUri& out, std::optional<u64> pool_capacity = {});

/// The path without dot segments, as sceHttpUriSweepPath writes it.
std::string SweepPath(std::string_view path);

/// 443 for a scheme beginning "https", 80 for "http" or "ttp", 0 otherwise (any case).
u16 DefaultPortOfScheme(std::string_view scheme);

/// The text sceHttpUriBuild writes for these elements and option bits.
std::string BuildUri(const ParsedUri& element, u32 option);

/// Percent coding as sceHttpUriEscape / sceHttpUriUnescape write it.
std::string EscapeUri(std::string_view in);
std::string UnescapeUri(std::string_view in);

s32 sceHttpUriParse(UriElement* out, const char* srcUri, void* pool, u64* require,
                                 u64 prepare);
s32 sceHttpUriBuild(char* out, u64* require, u64 prepare,
                                 const UriElement* srcElement, u32 option);
s32 sceHttpUriMerge(char* mergedUrl, const char* url, const char* relativeUri,
                                 u64* require, u64 prepare, u32 option);
s32 sceHttpUriSweepPath(char* dst, const char* src, u64 srcSize);
s32 sceHttpUriEscape(char* out, u64* require, u64 prepare, const char* in);
s32 sceHttpUriUnescape(char* out, u64* require, u64 prepare, const char* in);
s32 sceHttpUriCopy();

} // namespace Libraries::Http
