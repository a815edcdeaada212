// libSceHttp's response-text parsers. Both work on a host copy of the game's buffer and hand
// back offsets, turned into pointers into the game's buffer only when the results are stored.

#include "core/libraries/network/http_parsers.h"
#include "common/host/safe_read.h"
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/network/http_error.h"
#include <string>

namespace Libraries::Http {

namespace {

// Splits a status line into version, code and phrase, and finds one field's value in a block of
// response headers. Each entry point checks its pointers, copies the input, runs a parser that
// touches no game memory, and then writes the outputs. A parser's result is either a negative
// error code or a count of bytes consumed, which the entry point returns as it is. Nothing is
// shared between calls, so no lock is taken.
constexpr u64 MaxStatusLineCopy = 64 * 1024;
// Also keeps every offset and count in the block well inside the s32 that the result is returned
// in.
constexpr u64 MaxHeaderBlock = 16 * 1024 * 1024;
constexpr std::size_t MaxFieldName = 4095;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
// A fixed ASCII set, so the answer depends neither on the locale nor on char being signed.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Copies size bytes of the game's buffer; false when any of them cannot be read.
bool CopyIn(std::string& out, const char* guest, u64 size) {
    // The memory is allocated before any byte is read, so callers must bound size first.
    out.resize(size);
    return Common::Host::ReadMemorySafely(out.data(), guest, size) == size;
}

} // namespace

// "HTTP/1.1 200 OK\r\n" gives version 1 and 1, code 200, phrase offset 12, phrase length 3 and
// result 17. The phrase starts right after the code, so it includes the space before "OK".
StatusLineParse ParseStatusLine(std::string_view line) {
    StatusLineParse p;
    // Set up front so that every early return reports a failure, while the numbers parsed so far
    // stay in p.
    p.result = ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE;
    const std::size_t n = line.size();
    if (n < 8 || line.substr(0, 5) != "HTTP/") {
        return p;
    }
    std::size_t i = 5;
    // Advances the shared position i past a run of digits and fails when there is none.
    auto digits = [&](s32& into) {
        const std::size_t start = i;
        while (i < n && IsDigit(line[i])) {
            into = into * 10 + (line[i] - '0');
            ++i;
        }
        return i > start;
    };
    if (!digits(p.major) || i >= n || line[i] != '.') {
        return p;
    }
    ++i;
    if (!digits(p.minor) || i >= n || line[i] != ' ') {
        return p;
    }
    ++i;
    // The length test must come first, as it keeps the three reads inside the line.
    if (i + 3 > n || !IsDigit(line[i]) || !IsDigit(line[i + 1]) || !IsDigit(line[i + 2])) {
        return p;
    }
    p.code = 100 * (line[i] - '0') + 10 * (line[i + 1] - '0') + (line[i + 2] - '0');
    // Set before the line feed is looked for, so a line without one still delivers its code along
    // with the error.
    p.code_written = true;
    i += 3;
    const auto newline = line.find('\n', i);
    if (newline == std::string_view::npos) {
        LOG_ERROR(Lib_Http, "no '\\n' found in status line");
        return p;
    }
    p.phrase_offset = i;
    p.phrase_length = newline - i;
    if (p.phrase_length > 0 && line[newline - 1] == '\r') {
        --p.phrase_length;
    }
    p.result = static_cast<s32>(newline + 1);
    return p;
}

// Looking for "content-length" in "Server: a\r\nContent-Length: 42\r\n" matches the line at 11 and
// gives value offset 27, length 2 and result 31. Names compare without regard to ASCII case, and
// the first matching line wins.
HeaderFieldParse ParseResponseHeader(std::string_view header, std::string_view field) {
    HeaderFieldParse p;
    field = field.substr(0, MaxFieldName);
    const std::size_t n = header.size();
    if (n == 0) {
        p.result = ORBIS_HTTP_ERROR_PARSE_HTTP_NOT_FOUND;
        return p;
    }
    auto matches_at = [&](std::size_t start) {
        // A line that starts with white space continues the one before and cannot hold a name. The
        // size test also keeps the colon read below in range.
        if (IsSpace(header[start]) || start + field.size() >= n) {
            return false;
        }
        for (std::size_t k = 0; k < field.size(); ++k) {
            if (Lower(header[start + k]) != Lower(field[k])) {
                return false;
            }
        }
        return header[start + field.size()] == ':';
    };
    std::size_t line = 0;
    while (!matches_at(line)) {
        const auto newline = header.find('\n', line);
        // A line feed that ends the block has no line after it; stopping here keeps matches_at
        // from reading past the end.
        if (newline == std::string_view::npos || newline + 1 >= n) {
            p.result = ORBIS_HTTP_ERROR_PARSE_HTTP_NOT_FOUND;
            return p;
        }
        line = newline + 1;
    }
    std::size_t v = line + field.size() + 1;
    // An empty value stays empty: the skip stops at its own line's end.
    while (v < n && header[v] != '\n' && static_cast<u8>(header[v]) < 0x80 && IsSpace(header[v])) {
        ++v;
    }
    // The skip also passes the CR, so "Name:\r\n" ends up here. Result 0 means found but empty,
    // unlike the negative not-found code.
    if (v >= n || header[v] == '\n') {
        p.result = 0;
        return p;
    }
    std::size_t end = header.find('\n', v);
    // A line feed followed by a space or tab continues the value. "a\r\n b\r\n" yields the five
    // bytes "a\r\n b", inner line break included, because the value is handed out as one range of
    // the game's buffer.
    while (end != std::string_view::npos && end + 1 < n &&
           (header[end + 1] == ' ' || header[end + 1] == '\t')) {
        end = header.find('\n', end + 1);
    }
    std::size_t value_end;
    // A last line without a line feed is accepted, and its value runs to the end of the block.
    if (end == std::string_view::npos) {
        value_end = n;
        p.result = static_cast<s32>(n);
    } else {
        value_end = end;
        if (value_end > v && header[value_end - 1] == '\r') {
            --value_end;
        }
        p.result = static_cast<s32>(end + 1);
    }
    if (value_end == v) {
        p.result = 0;
        return p;
    }
    p.value_offset = v;
    p.value_length = value_end - v;
    return p;
}

s32 sceHttpParseStatusLine(const char* statusLine, u64 lineLen, s32* httpMajorVer,
                           s32* httpMinorVer, s32* responseCode, const char** reasonPhrase,
                           u64* phraseLen) {
    LOG_INFO(Lib_Http,
             "called statusLine={}, lineLen={}, httpMajorVer={}, httpMinorVer={}, "
             "responseCode={}, reasonPhrase={}, phraseLen={}",
             fmt::ptr(statusLine), lineLen, fmt::ptr(httpMajorVer), fmt::ptr(httpMinorVer),
             fmt::ptr(responseCode), fmt::ptr(reasonPhrase), fmt::ptr(phraseLen));
    if (statusLine == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid Response");
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE;
    }
    if (httpMajorVer == nullptr || httpMinorVer == nullptr || responseCode == nullptr ||
        reasonPhrase == nullptr || phraseLen == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid value");
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE;
    }
    // Only the line up to its line feed matters, so a bounded prefix is enough.
    std::string line;
    if (!CopyIn(line, statusLine, std::min(lineLen, MaxStatusLineCopy))) {
        LOG_ERROR(Lib_Http, "statusLine is unreadable");
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE;
    }
    const auto p = ParseStatusLine(line);
    // The version is stored even when the parse failed, the code once its three digits were read,
    // and the phrase only on success. The first failed write stops the later ones but does not
    // undo those before it.
    bool stored = Core::WriteGuestRecord(httpMajorVer, p.major) &&
                  Core::WriteGuestRecord(httpMinorVer, p.minor);
    if (p.code_written) {
        stored = stored && Core::WriteGuestRecord(responseCode, p.code);
    }
    if (p.result >= 0) {
        const char* phrase = statusLine + p.phrase_offset;
        stored = stored && Core::WriteGuestRecord(reasonPhrase, phrase) &&
                 Core::WriteGuestRecord(phraseLen, p.phrase_length);
    }
    // An unwritable output takes precedence over whatever the parser returned.
    if (!stored) {
        LOG_ERROR(Lib_Http, "an output is not writable");
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE;
    }
    if (p.result >= 0) {
        LOG_INFO(Lib_Http, "parsed HTTP/{}.{} {}, phraseLen={}, bytes consumed={}", p.major,
                 p.minor, p.code, p.phrase_length, p.result);
    }
    return p.result;
}

s32 sceHttpParseResponseHeader(const char* header, u64 headerLen, const char* fieldStr,
                               const char** fieldValue, u64* valueLen) {
    if (header == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid response");
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_RESPONSE;
    }
    if (fieldStr == nullptr || fieldValue == nullptr || valueLen == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid value");
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE;
    }
    auto field = Core::CopyGuestString(fieldStr, MaxFieldName);
    // Only an unreadable name is refused; for any other status the search goes on with the text
    // that the copy returned.
    if (field.status == Core::GuestStringStatus::Fault) {
        LOG_ERROR(Lib_Http, "fieldStr is unreadable");
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE;
    }
    // Refused rather than cut short as the status line is, since a field beyond the cut would be
    // reported as not found.
    if (headerLen > MaxHeaderBlock) {
        LOG_ERROR(Lib_Http, "headerLen={} is larger than a header block may be", headerLen);
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE;
    }
    std::string block;
    if (!CopyIn(block, header, headerLen)) {
        LOG_ERROR(Lib_Http, "header is unreadable");
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE;
    }
    const auto p = ParseResponseHeader(block, field.text);
    // The outputs stay untouched when the field is not found.
    if (p.result < 0) {
        return p.result;
    }
    // An empty value is reported as a null pointer with length 0.
    const char* value = p.value_length == 0 ? nullptr : header + p.value_offset;
    if (!Core::WriteGuestRecord(fieldValue, value) ||
        !Core::WriteGuestRecord(valueLen, p.value_length)) {
        LOG_ERROR(Lib_Http, "an output is not writable");
        return ORBIS_HTTP_ERROR_PARSE_HTTP_INVALID_VALUE;
    }
    return p.result;
}

} // namespace Libraries::Http
