// libSceHttp's URI functions. The parse walks the text once, placing each element in the
// caller's pool in record order (scheme, username, password, hostname, path, query, fragment),
// so a pool that runs out fails at the element that did not fit. Everything is worked out in
// host memory first and copied to the game's buffers through the checked copies at the end.

#include "core/libraries/network/http_uri.h"
#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/guest_string.h"
#include "core/libraries/network/http_error.h"
#include <cstring>
#include <vector>

namespace Libraries::Http {

namespace {

// These limits decide where a parse gives up. MaxUriText bounds a whole text read from the game,
// without its zero byte, while the others bound single elements inside ParseUri. An overlong host,
// path, query or fragment is an invalid URL; an overlong scheme is simply not recognised as one.
constexpr u64 MaxUriText = 65535;
constexpr std::size_t MaxSchemeLength = 32;
constexpr std::size_t MaxHostLength = 254;
constexpr std::size_t MaxBracketedLength = 253;
constexpr std::size_t MaxPartLength = 16383;

bool IsAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsAlnum(char c) {
    return IsAlpha(c) || IsDigit(c);
}
bool IsSchemeChar(char c) {
    return IsAlnum(c) || c == '+' || c == '-' || c == '.';
}
bool IsUserInfoChar(char c) {
    return IsAlnum(c) || std::strchr("!$%&'()*+,-.:;=_~", c) != nullptr;
}
bool IsHostChar(char c) {
    return IsAlnum(c) || c == '-' || c == '.' || c == '_';
}
bool IsBracketedChar(char c) {
    return IsAlnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
}
// Whatever falls outside this set is escaped by EscapeUri, '/', '?' and '%' included, so escaping
// a full URL also codes its separators.
bool IsUnreserved(u8 c) {
    return IsAlnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// Only text is folded to lower case, so prefix must already be given in lower case or its letters
// can never match.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (Lower(text[i]) != prefix[i]) {
            return false;
        }
    }
    return true;
}
// Returns -1 for a character that is not a hex digit; UnescapeUri relies on that to tell a real
// escape from a stray '%'.
int HexValue(char c) {
    if (IsDigit(c)) {
        return c - '0';
    }
    const char l = Lower(c);
    return (l >= 'a' && l <= 'f') ? l - 'a' + 10 : -1;
}

/// The running offset of texts placed in a pool of a given capacity (none: only counting).
struct Placer {
    // Without a value Place cannot fail and offset just adds up the need.
    std::optional<u64> capacity;
    u64 offset = 0;
    bool Place(u64 length) {
        // The extra byte is the text's terminator, so even an empty text takes one byte. With
        // capacity 5, "http" fits exactly (4 + 1) and the empty username after it fails, as 1 > 5
        // - 5. The min keeps the unsigned subtraction from wrapping.
        if (capacity && length + 1 > *capacity - std::min(*capacity, offset)) {
            return false;
        }
        offset += length + 1;
        return true;
    }
};

/// Reads a text argument of the game; nullopt when unreadable or longer than the limit.
std::optional<std::string> ReadText(const char* text, u64 limit = MaxUriText) {
    auto copy = Core::CopyGuestString(text, limit);
    if (!copy.Ok()) {
        return std::nullopt;
    }
    return std::move(copy.text);
}

// A null pointer means the caller does not want the value and counts as success; false means that
// a write was tried and failed.
template <typename T>
bool StoreOptional(T* guest, const T& value) {
    return guest == nullptr || Core::WriteGuestRecord(guest, value);
}

// Copies the zero byte along with the text. It takes no capacity, so the caller must have made
// sure that size() + 1 bytes fit.
bool CopyTextOut(char* out, const std::string& text) {
    return Core::CopyToGuest(out, text.c_str(), text.size() + 1);
}

} // namespace

u16 DefaultPortOfScheme(std::string_view scheme) {
    // "https" has to be tested first, because it also begins with "http" and would otherwise get
    // port 80.
    if (StartsWithNoCase(scheme, "https")) {
        return 443;
    }
    if (StartsWithNoCase(scheme, "http") || StartsWithNoCase(scheme, "ttp")) {
        return 80;
    }
    return 0;
}

// Works segment by segment, each taken with its closing slash. For "/a/b/../c" the kept pieces
// start at 1 and 3; "../" cuts out back to 3, leaving "/a/", and the result is "/a/c". The result
// is never longer than the input, which sceHttpUriParse and sceHttpUriSweepPath both depend on for
// their buffer sizes.
std::string SweepPath(std::string_view path) {
    if (path.empty() || path[0] != '/') {
        return std::string{path};
    }
    // Segment ends (exclusive) of what was written after the leading "/".
    std::string out = "/";
    // Holds the offset in out where each kept segment begins, so its last entry is the length to
    // cut back to when a "../" removes that segment.
    std::vector<std::size_t> starts;
    std::size_t pos = 1;
    while (pos < path.size()) {
        const auto slash = path.find('/', pos);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash + 1;
        const auto segment = path.substr(pos, end - pos);
        // The comparison includes the slash, so a last segment of "." or ".." with nothing after
        // it is kept as ordinary text.
        if (segment == "./") {
            // dropped
        } else if (segment == "../") {
            // A "../" with nothing left to remove is dropped, so the leading "/" survives: "/../a"
            // becomes "/a".
            if (!starts.empty()) {
                out.resize(starts.back());
                starts.pop_back();
            }
        } else {
            starts.push_back(out.size());
            out.append(segment);
        }
        pos = end;
    }
    return out;
}

// Index i marks the first character not yet consumed and only moves forward. out is reset first
// and filled along the way, so after an error it holds the elements found so far and required is
// still 0.
s32 ParseUri(std::string_view s, ParsedUri& out, std::optional<u64> pool_capacity) {
    out = ParsedUri{};
    Placer placer{pool_capacity};
    std::size_t i = 0;
    const std::size_t n = s.size();

    std::size_t run = 0;
    while (run < n && run < MaxSchemeLength && IsSchemeChar(s[run])) {
        ++run;
    }
    // The run counts as a scheme only if it starts with a letter and a ':' follows directly.
    // Otherwise i stays at 0 and the same characters are read again as user info or host.
    if (run > 0 && run < n && s[run] == ':' && IsAlpha(s[0])) {
        out.scheme = std::string{s.substr(0, run)};
        i = run + 1;
    }
    // Each element is placed even when it is absent, since its terminator still needs a byte. This
    // has to stay in step with the 7 added to required at the end.
    if (!placer.Place(out.scheme.size())) {
        LOG_ERROR(Lib_Http, "Out of memory");
        return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
    }

    if (s.substr(i, 2) == "//") {
        i += 2;
    } else {
        out.opaque = true;
    }

    // Looks ahead for an '@' with a second index, because user info cannot be told from a host
    // until the '@' turns up. Without one, i has not moved and the host scan starts over. As '/'
    // is not in the accepted set, an '@' later in the path is not mistaken for the separator.
    std::size_t j = i;
    while (j < n && static_cast<u8>(s[j]) < 0x80 && IsUserInfoChar(s[j])) {
        ++j;
    }
    if (j < n && s[j] == '@') {
        const auto info = s.substr(i, j - i);
        // Only the first colon splits, so "a:b:c@" gives the username "a" and the password "b:c".
        // Without a colon the substr up to npos takes the whole text as the username.
        const auto colon = info.find(':');
        out.username = std::string{info.substr(0, colon)};
        if (colon != std::string_view::npos) {
            out.password = std::string{info.substr(colon + 1)};
        }
        i = j + 1;
    }
    if (!placer.Place(out.username.size()) || !placer.Place(out.password.size())) {
        return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
    }

    if (i < n && s[i] == '.') {
        // A relative reference such as "../x" has no host.
    } else if (i < n && s[i] == '[') {
        // Scans to the closing bracket, which is required; reaching the end of the text first is
        // an error. The hostname is stored without its brackets.
        std::size_t k = i + 1;
        while (true) {
            if (k >= n) {
                return ORBIS_HTTP_ERROR_INVALID_URL;
            }
            if (s[k] == ']') {
                break;
            }
            if (!IsBracketedChar(s[k]) || k - (i + 1) >= MaxBracketedLength) {
                return ORBIS_HTTP_ERROR_INVALID_URL;
            }
            ++k;
        }
        out.hostname = std::string{s.substr(i + 1, k - (i + 1))};
        i = k + 1;
    } else {
        std::size_t k = i;
        while (k < n && IsHostChar(s[k])) {
            // Checked only when one more host character is at hand, so 254 characters pass and the
            // 255th fails.
            if (k - i >= MaxHostLength) {
                return ORBIS_HTTP_ERROR_INVALID_URL;
            }
            ++k;
        }
        out.hostname = std::string{s.substr(i, k - i)};
        i = k;
    }
    if (!placer.Place(out.hostname.size())) {
        return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
    }

    // Set before the explicit port is looked at, so a URL without a port, or with a ':' and no
    // digits, keeps the scheme's default.
    out.port = DefaultPortOfScheme(out.scheme);
    if (i < n && s[i] == ':') {
        ++i;
        u32 value = 0;
        std::size_t digits = 0;
        // At most five digits are read, which keeps value within u32. "70000" fails the range
        // check; in "123456" the sixth digit is left over and fails the check that only '/' or the
        // end may follow.
        while (digits < 5 && i < n && IsDigit(s[i])) {
            value = value * 10 + static_cast<u32>(s[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 5 && value > 65535) {
            LOG_ERROR(Lib_Http, "Invalid URL");
            return ORBIS_HTTP_ERROR_INVALID_URL;
        }
        if (i < n && s[i] != '/') {
            return ORBIS_HTTP_ERROR_INVALID_URL;
        }
        if (digits > 0) {
            out.port = static_cast<u16>(value);
        }
    }

    // The path starts wherever the host or port ended, with or without a '/', and may be empty.
    // The first '?' or '#' ends it.
    std::size_t end = s.find_first_of("?#", i);
    if (end == std::string_view::npos) {
        end = n;
    }
    if (end - i > MaxPartLength) {
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    out.raw_path = std::string{s.substr(i, end - i)};
    // The pool is charged for the path as written, although the shorter swept path is what gets
    // stored there later.
    if (!placer.Place(out.raw_path.size())) {
        LOG_ERROR(Lib_Http, "Out of memory");
        return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
    }
    out.path = SweepPath(out.raw_path);
    i = end;

    // If a '#' came first, this is skipped and a later '?' stays part of the fragment: "/p#a?b"
    // has no query and the fragment "#a?b".
    if (i < n && s[i] == '?') {
        std::size_t q_end = s.find('#', i);
        if (q_end == std::string_view::npos) {
            q_end = n;
        }
        if (q_end - i > MaxPartLength) {
            return ORBIS_HTTP_ERROR_INVALID_URL;
        }
        // The query keeps its '?' and the fragment below keeps its '#'. BuildUri adds neither, so
        // dropping them here would break the rebuilt text.
        out.query = std::string{s.substr(i, q_end - i)};
        i = q_end;
    }
    if (!placer.Place(out.query.size())) {
        return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
    }
    if (i < n && s[i] == '#') {
        if (n - i > MaxPartLength) {
            return ORBIS_HTTP_ERROR_INVALID_URL;
        }
        out.fragment = std::string{s.substr(i)};
    }
    if (!placer.Place(out.fragment.size())) {
        return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
    }
    out.required = out.scheme.size() + out.username.size() + out.password.size() +
                   out.hostname.size() + out.raw_path.size() + out.query.size() +
                   out.fragment.size() + 7;
    return 0;
}

// Each option bit lets one element in. The "//" depends on opaque alone, so it is written even
// when option is 0. A password without a username still comes out as ":password@".
std::string BuildUri(const ParsedUri& e, u32 option) {
    std::string text;
    if ((option & 0x01) != 0 && !e.scheme.empty()) {
        text += e.scheme;
        text += ':';
    }
    if (!e.opaque) {
        text += "//";
    }
    bool wrote_user = false;
    if ((option & 0x10) != 0 && !e.username.empty()) {
        text += e.username;
        wrote_user = true;
    }
    if ((option & 0x20) != 0 && !e.password.empty()) {
        text += ':';
        text += e.password;
        wrote_user = true;
    }
    if (wrote_user) {
        text += '@';
    }
    if ((option & 0x02) != 0) {
        text += e.hostname;
    }
    if ((option & 0x04) != 0 && e.port != 0) {
        // The default is taken from the scheme even when option leaves the scheme out of the text.
        // With "http", port 80 is omitted and 8080 is written; with a scheme of no known default,
        // any port but 0 is written.
        const u16 default_port = DefaultPortOfScheme(e.scheme);
        if (default_port == 0 || e.port != default_port) {
            text += ':';
            text += std::to_string(e.port);
        }
    }
    if ((option & 0x08) != 0) {
        text += e.path;
    }
    if ((option & 0x40) != 0) {
        text += e.query;
    }
    if ((option & 0x80) != 0) {
        text += e.fragment;
    }
    return text;
}

std::string EscapeUri(std::string_view in) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(in.size() * 3);
    for (const char ch : in) {
        // The unsigned value matters: with a negative char the shift below would give an index
        // outside Hex. A space, 0x20, becomes "%20".
        const auto c = static_cast<u8>(ch);
        if (IsUnreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 15];
        }
    }
    return out;
}

std::string UnescapeUri(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A '%' without two hex digits after it is copied as it is, so "100%" and "%zz" pass
        // through unchanged. "%41" gives 4 * 16 + 1 = 65, the letter 'A'.
        if (in[i] == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 &&
            HexValue(in[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

s32 sceHttpUriParse(UriElement* out, const char* srcUri, void* pool, u64* require,
                    u64 prepare) {
    if (srcUri == nullptr) {
        LOG_ERROR(Lib_Http, "invalid url: srcUri is null");
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    // Both out and pool are needed to write. With either missing the call only measures, prepare
    // is ignored, and require must then be given.
    const bool writing = out != nullptr && pool != nullptr;
    if (!writing && require == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid value");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const auto src = ReadText(srcUri);
    if (!src) {
        LOG_ERROR(Lib_Http, "invalid url: srcUri is unreadable or longer than {} bytes",
                  MaxUriText);
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    ParsedUri parsed;
    const s32 result =
        ParseUri(*src, parsed, writing ? std::optional<u64>{prepare} : std::nullopt);
    if (result != 0) {
        return result;
    }
    if (writing) {
        // The texts one after another, each with its zero byte; the swept path sits in the
        // space of the path as written.
        std::vector<char> bytes(parsed.required, 0);
        auto* base = static_cast<char*>(pool);
        // Value-initialised so that pad and reserved reach the game as zeros rather than stale
        // host bytes.
        UriElement record{};
        record.opaque = parsed.opaque ? 1 : 0;
        std::size_t offset = 0;
        // Fills the host copy but returns the address the text will have in the game's pool, so
        // both must use the same offset. The zero-filled vector supplies the terminators. For
        // "/a/../b" it copies the 2 bytes of "/b" but moves on by 7 + 1, so the query starts 8
        // bytes after the path.
        auto place = [&](const std::string& text, std::size_t space) {
            std::memcpy(bytes.data() + offset, text.data(), text.size());
            const char* where = base + offset;
            offset += space + 1;
            return where;
        };
        record.scheme = place(parsed.scheme, parsed.scheme.size());
        record.username = place(parsed.username, parsed.username.size());
        record.password = place(parsed.password, parsed.password.size());
        record.hostname = place(parsed.hostname, parsed.hostname.size());
        record.path = place(parsed.path, parsed.raw_path.size());
        record.query = place(parsed.query, parsed.query.size());
        record.fragment = place(parsed.fragment, parsed.fragment.size());
        record.port = parsed.port;
        // The pool goes first, so the record is not written if its texts could not be. ParseUri
        // has already held the texts to prepare bytes, so this copy stays within the size the
        // caller gave.
        if (!Core::CopyToGuest(pool, bytes.data(), bytes.size()) ||
            !Core::WriteGuestRecord(out, record)) {
            LOG_ERROR(Lib_Http, "pool or element record is not writable");
            return ORBIS_HTTP_ERROR_INVALID_VALUE;
        }
    }
    // Written last, so a failed parse or copy leaves the caller's value untouched.
    if (!StoreOptional(require, parsed.required)) {
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    return 0;
}

namespace {

/// Reads the game's element record into host texts; false when a text cannot be read.
bool ReadElement(const UriElement* guest, ParsedUri& out) {
    UriElement record;
    if (!Core::ReadGuestRecord(guest, record)) {
        return false;
    }
    out.opaque = record.opaque != 0;
    out.port = record.port;
    const std::pair<const char*, std::string*> texts[] = {
        {record.scheme, &out.scheme},     {record.username, &out.username},
        {record.password, &out.password}, {record.hostname, &out.hostname},
        {record.path, &out.path},         {record.query, &out.query},
        {record.fragment, &out.fragment},
    };
    for (const auto& [pointer, text] : texts) {
        // A null pointer leaves that text empty, and BuildUri then writes nothing for it. raw_path
        // is not filled here, as BuildUri reads only path.
        if (pointer == nullptr) {
            continue;
        }
        auto copy = ReadText(pointer);
        if (!copy) {
            return false;
        }
        *text = std::move(*copy);
    }
    return true;
}

} // namespace

s32 sceHttpUriBuild(char* out, u64* require, u64 prepare, const UriElement* srcElement,
                    u32 option) {
    LOG_INFO(Lib_Http, "called out={}, require={}, prepare={}, srcElement={}, option={:#x}",
             fmt::ptr(out), fmt::ptr(require), prepare, fmt::ptr(srcElement), option);
    if (srcElement == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid url");
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    if (out == nullptr && require == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid value");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    ParsedUri element;
    if (!ReadElement(srcElement, element)) {
        LOG_ERROR(Lib_Http, "element record or one of its texts is unreadable");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const std::string text = BuildUri(element, option);
    // Stored before the size check, so a caller whose buffer is too small still learns the size it
    // needs, terminator included.
    if (!StoreOptional(require, static_cast<u64>(text.size() + 1))) {
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (out != nullptr) {
        if (text.size() + 1 > prepare) {
            return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
        }
        if (!CopyTextOut(out, text)) {
            return ORBIS_HTTP_ERROR_INVALID_VALUE;
        }
    }
    return 0;
}

s32 sceHttpUriMerge(char* mergedUrl, const char* url, const char* relativeUri, u64* require,
                    u64 prepare, u32 option) {
    if (url == nullptr || relativeUri == nullptr || option != 0) {
        LOG_ERROR(Lib_Http, "Invalid value: option={:#x}, url={}, relativeUri={}", option,
                  url != nullptr ? "(set)" : "(null)", relativeUri != nullptr ? "(set)" : "(null)");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const auto base = ReadText(url);
    const auto relative = ReadText(relativeUri);
    if (!base || !relative) {
        LOG_ERROR(Lib_Http, "url or relativeUri is unreadable or too long");
        return ORBIS_HTTP_ERROR_INVALID_URL;
    }
    ParsedUri parsed_base;
    ParsedUri parsed_relative;
    if (const s32 r = ParseUri(*base, parsed_base); r != 0) {
        LOG_ERROR(Lib_Http, "sceHttpUriParse(url) returned {:#x}", static_cast<u32>(r));
        return r;
    }
    // The parsed reference serves to reject a malformed one and to supply opaque; the merge itself
    // works on the original text.
    if (const s32 r = ParseUri(*relative, parsed_relative); r != 0) {
        LOG_ERROR(Lib_Http, "sceHttpUriParse(relativeUri) returned {:#x}", static_cast<u32>(r));
        return r;
    }
    const u64 lu = std::min<u64>(base->size(), MaxPartLength);
    const u64 lr = std::min<u64>(relative->size(), MaxPartLength);
    const u64 total = parsed_base.required + 2 * (lu + lr) + 2;
    if (!StoreOptional(require, total)) {
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (mergedUrl == nullptr) {
        LOG_INFO(Lib_Http, "mergedUrl is null, only returning required size: {}", total);
        return 0;
    }
    if (prepare < total) {
        LOG_ERROR(Lib_Http, "Out of memory: need {} but only {} available", total, prepare);
        return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
    }
    if (!parsed_relative.opaque) {
        // A reference with an authority stands on its own.
        const std::string text = relative->substr(0, lr);
        // Replaces the bound stored above with the exact size. In the path-joining case below,
        // require keeps the bound.
        if (!CopyTextOut(mergedUrl, text) || !StoreOptional(require, lr + 1)) {
            return ORBIS_HTTP_ERROR_INVALID_VALUE;
        }
        return 0;
    }
    std::string path = parsed_base.path;
    if (!relative->empty() && (*relative)[0] == '/') {
        path.clear();
    } else {
        const auto last = path.rfind('/');
        if (last == std::string::npos) {
            path += '/';
        } else {
            path.resize(last + 1);
        }
    }
    // Joins the text as given, because ParseUri would read "img" in "img/a.png" as a hostname. A
    // query or fragment in the reference travels along inside the path.
    path += *relative;
    if (path.size() > MaxPartLength) {
        path.resize(MaxPartLength);
    }
    parsed_base.path = std::move(path);
    // 0x3F covers all but the query and fragment bits, so those of the base are left out.
    const std::string text = BuildUri(parsed_base, 0x3F);
    // Sets aside lu + lr + 1 bytes of the buffer and leaves the rest for the text. This cannot
    // wrap, since prepare is at least total, which is larger than that.
    const u64 room = prepare - (lu + lr + 1);
    if (text.size() + 1 > room) {
        LOG_ERROR(Lib_Http, "sceHttpUriBuild returned {:#x}",
                  static_cast<u32>(ORBIS_HTTP_ERROR_OUT_OF_MEMORY));
        return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
    }
    if (!CopyTextOut(mergedUrl, text)) {
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    return 0;
}

s32 sceHttpUriSweepPath(char* dst, const char* src, u64 srcSize) {
    // Comes before the null checks, so a size of 0 succeeds with any pointers and writes nothing.
    if (srcSize == 0) {
        return 0;
    }
    if (dst == nullptr || src == nullptr) {
        LOG_ERROR(Lib_Http, "Invalid parameters: dst={}, src={}", fmt::ptr(dst), fmt::ptr(src));
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (srcSize - 1 > MaxUriText) {
        LOG_ERROR(Lib_Http, "srcSize={} is longer than a URL may be", srcSize);
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // srcSize includes the terminator, so one byte less is read. As sweeping never lengthens the
    // text, the result and its zero byte fit in srcSize bytes at dst.
    std::string source(srcSize - 1, '\0');
    if (!Core::CopyFromGuest(source.data(), src, source.size())) {
        LOG_ERROR(Lib_Http, "src is unreadable");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    const std::string swept = SweepPath(source);
    return CopyTextOut(dst, swept) ? 0 : ORBIS_HTTP_ERROR_INVALID_VALUE;
}

namespace {

// Shared ending of escape and unescape. The size is reported first, so both a measuring call with
// a null out and a call with too small a buffer receive it.
s32 WriteCoded(char* out, u64* require, u64 prepare, const std::string& text) {
    const u64 size = text.size() + 1;
    if (!StoreOptional(require, size)) {
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    if (out == nullptr) {
        LOG_INFO(Lib_Http, "out is null, only computing required size: {}", size);
        return 0;
    }
    if (prepare < size) {
        LOG_ERROR(Lib_Http, "Buffer too small: need {} but only {} available", size, prepare);
        return ORBIS_HTTP_ERROR_OUT_OF_MEMORY;
    }
    return CopyTextOut(out, text) ? 0 : ORBIS_HTTP_ERROR_INVALID_VALUE;
}

} // namespace

s32 sceHttpUriEscape(char* out, u64* require, u64 prepare, const char* in) {
    const auto text = in != nullptr ? ReadText(in) : std::nullopt;
    if (!text) {
        LOG_ERROR(Lib_Http, "Invalid input string");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // Escaping can triple the text, so the result may be far longer than the limit that applies to
    // the input.
    return WriteCoded(out, require, prepare, EscapeUri(*text));
}

s32 sceHttpUriUnescape(char* out, u64* require, u64 prepare, const char* in) {
    const auto text = in != nullptr ? ReadText(in) : std::nullopt;
    if (!text) {
        LOG_ERROR(Lib_Http, "Invalid input string");
        return ORBIS_HTTP_ERROR_INVALID_VALUE;
    }
    // Unescaping never lengthens the text, so a buffer that holds the input with its terminator is
    // large enough.
    return WriteCoded(out, require, prepare, UnescapeUri(*text));
}

s32 sceHttpUriCopy() {
    LOG_ERROR(Lib_Http, "(STUBBED) called");
    return 0;
}

} // namespace Libraries::Http
