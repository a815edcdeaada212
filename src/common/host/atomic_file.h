#pragma once

#include <filesystem>
#include <string_view>

namespace Common::Host {

/// Replaces target with content so that readers see either the old or the new file, never a
/// part: the bytes go to a temporary file beside target, created with the given permission
/// bits, which is synced and then renamed over target. Returns 0 or the host errno; created
/// (optional) tells whether the temporary file could be made at all.
int WriteFileAtomically(const std::filesystem::path& target, std::string_view content,
                        unsigned permissions = 0600, bool* created = nullptr);

} // namespace Common::Host
