#pragma once

// The picture manifest and the input states the texture replacement follows.
//
// `replacements.txt` names, per texture key and size and per input device, small PNG pictures
// that are pasted into the game's textures after each upload (button prompts of the keyboard
// and mouse or of an Xbox pad in place of the console's own). The last input device and the
// graffiti flag live here; when either changes, every texture that depends on them is marked
// written by the CPU so that the next use uploads it again with the pictures of the new state.
// The re-upload runs on one worker of its own; requests that arrive while it runs fold into
// one more pass.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>
#include "common/types.h"

namespace Render {
class Image;
namespace Vk {
class Runtime;
}
} // namespace Render

namespace Render::TexReplace {

enum Device : u8 { KeyboardMouse = 0, PlayStation = 1, Xbox = 2 };

/// "keyboard / mouse", "PlayStation", "Xbox" ("unknown" for other values).
std::string_view DeviceName(u8 device);

/// The last input device (0 at start) and the graffiti flag (bit 0 while spraying).
u8 LastInputDevice();
u8 GraffitiFlag();

/// Notes the device the player used: when it changes, the input-dependent textures are
/// re-uploaded and the change is logged once ("TexReplace: prompts now ..."). Of several
/// threads setting the same new value, one wins. Returns how many textures were re-uploaded
/// when this call changed the device, else nothing.
std::optional<u64> NoteInputDevice(u8 device, std::string_view reason = {});
/// The graffiti flag likewise ("TexReplace: graffiti on/off ...").
std::optional<u64> SetSpraying(bool on);

/// Adds a texture's guest range to the input-dependent textures unless it is there (a null
/// address or a size of 0 is ignored).
void NoteReplaced(u64 address, u32 size);
/// Hands the input-dependent textures to the re-upload worker; how many there are.
u64 RequestReupload();

/// What marks a guest range written by the CPU (the renderer's invalidation). None: the
/// process's memory manager, which tells its renderer.
using Invalidator = std::function<void(u64 address, u64 size)>;

// Tests.
/// Back to the start: keyboard and mouse, no graffiti, no input-dependent textures, the
/// re-upload worker stopped; and the invalidation used from now on.
void ResetStateForTest(Invalidator invalidate = {});
/// Waits until the worker has nothing left to do.
void WaitForReuploadsForTest();
/// The re-upload passes the worker has started so far.
u64 ReuploadPassesForTest();
/// Stops and joins the re-upload worker (the process's exit does this too).
void StopReuploads();

// ---- The manifest ----

struct Picture {
    s32 x = 0;
    s32 y = 0;
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> rgba;
};

struct Entry {
    u64 key = 0;
    u32 texture_width = 0;
    u32 texture_height = 0;
    std::vector<Picture> kbm_pictures;
    std::vector<Picture> xbox_pictures;
};

/// What Find reads of a texture just uploaded.
struct TextureDesc {
    u32 width = 0;
    u32 height = 0;
    u32 vk_format = 0;
    u64 type = 0; // the guest image type; 9 is 2D
    u32 mip_levels = 0;
    u32 layers = 0;
    u32 samples = 0;
    u32 bits_per_texel = 0;
    bool block_compressed = false;
    u64 guest_address = 0;
    u64 guest_size = 0;
};

/// Loads the manifest on the first call (later calls wait for it); whether it has an entry.
/// Always false while VANTOR_TEX_REPLACE is off.
bool Load();
/// The entry for the texture, hashing its guest bytes (through `read_guest`) only when some
/// entry has its size; a match is noted as input-dependent.
using GuestReader = std::function<void(u64 address, u8* dst, u64 size)>;
const Entry* Find(const TextureDesc& texture, const GuestReader& read_guest);
/// Pastes the entry's pictures for the last input device into level 0 of the image (one
/// staging allocation, one copy). Only images of a 4-byte colour format take pictures; false
/// when nothing was pasted.
bool PlacePictures(Vk::Runtime& runtime, Image& image, const Entry& entry);

/// Parses a manifest (the Load steps without the switch and the once-flag) into a table;
/// `folder` is where the picture files lie. Tests, and Load itself.
std::vector<Entry> ParseManifest(const std::filesystem::path& manifest,
                                 const std::filesystem::path& folder);
/// Tests: a table of their own in place of the manifest (an empty one: Load reads the file
/// again), and the lookup log count back at 0.
void SetTableForTest(std::optional<std::vector<Entry>> table);
/// The manifest folder: VANTOR_TEX_REPLACE_DIR, else "tex_replace" beside the program.
std::filesystem::path ManifestFolder();

} // namespace Render::TexReplace
