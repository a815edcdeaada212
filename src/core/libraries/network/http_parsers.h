#pragma once

// libSceHttp's parsers of response text in the game's own buffers: the status line and one
// header field. No state, no lock; results point into the given buffer.

#include "common/types.h"
#include <string_view>

namespace Libraries::Http {

struct StatusLineParse {
    s32 result = 0; ///< Bytes consumed, or an error code.
    s32 major = 0;
    s32 minor = 0;
    s32 code = 0;
    bool code_written = false;
    u64 phrase_offset = 0;
    u64 phrase_length = 0;
};
/// The status line parser over host bytes.
StatusLineParse ParseStatusLine(std::string_view line);

struct HeaderFieldParse {
    s32 result = 0;           ///< Offset past the field's line, 0 for an empty value, or an error.
    u64 value_offset = 0;
    u64 value_length = 0;     ///< 0: no value (the pointer is null).
};
/// The header field search over host bytes (field: at most its first 4095 bytes count).
HeaderFieldParse ParseResponseHeader(std::string_view header, std::string_view field);

s32 sceHttpParseStatusLine(const char* statusLine, u64 lineLen, s32* httpMajorVer,
                           s32* httpMinorVer, s32* responseCode, const char** reasonPhrase,
                           u64* phraseLen);
s32 sceHttpParseResponseHeader(const char* header, u64 headerLen, const char* fieldStr,
                               const char** fieldValue, u64* valueLen);

} // namespace Libraries::Http
