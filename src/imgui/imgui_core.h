// The overlay core: Dear ImGui's context with a Vulkan renderer of ours that draws its draw
// data into the presented image, the textures the overlays show, and the queue of overlay
// layers. The present thread drives it (NewFrame, Render); textures are added and removed from
// any thread. The program has no docking: the game's display window covers the viewport.
#pragma once

#include "common/types.h"
#include "imgui/imgui_fonts.h"
#include "imgui/imgui_layer.h"
#include "imgui/imgui_state.h"
#include "render/vulkan/vk_common.h"
#include <memory>
#include <span>

union SDL_Event;
struct ImDrawData;

namespace Render::Vk {
class Instance;
class Scheduler;
} // namespace Render::Vk

namespace ImGui::Core {

/// The largest 2-D image most devices allow, which the renderer assumes for the fonts it starts
/// building before its device exists.
inline constexpr u32 UsualImageLimit = 16384;

/// Starts building the overlay fonts on a thread, for Initialize to take, for a device whose
/// 2-D images reach `image_limit` pixels: the renderer starts it before it makes its device and
/// does its other steps meanwhile. Before Initialize (no context may exist while it builds;
/// the core makes its own once the first frame has taken them).
std::unique_ptr<Fonts::AtlasBuild> StartFonts(u32 image_limit = UsualImageLimit);

/// Makes the context and the renderer for images of `color_format`. Once, before any frame;
/// Shutdown undoes it. The window settings come from imgui.ini in the engine folder (a file
/// over 1 MiB is not read, entries Dear ImGui cannot take safely are left out; either file is
/// kept as imgui.ini.bad) and go back there, replaced whole and within the same bounds (this
/// session's windows kept first), when Dear ImGui marks them changed and at Shutdown. The
/// fonts are those `fonts` builds when it was started for the device's image limit, else
/// built anew. Fonts given are taken by the first NewFrame (waiting for the rest of their
/// build), which makes the context: until then no context exists and imgui.ini is neither read
/// nor written (a Shutdown before the first frame joins the build and leaves the file as it
/// is). Without fonts they are built and the context made before this returns.
void Initialize(const Render::Vk::Instance& instance, u32 image_count, VkFormat color_format,
                std::unique_ptr<Fonts::AtlasBuild> fonts = nullptr);
/// Once the GPU no longer reads anything the renderer made: frees it and the context.
void Shutdown();
bool IsInitialized();
/// Writes the window settings to imgui.ini now (the program's shutdown step, once no frame is
/// built any more: the process then ends without Shutdown). Nothing before Initialize.
void SaveSettings();

/// Applies queued layer changes and starts a frame for a display of the given size. Returns 0
/// (and draws no layer) when the display is under 16 x 16 (a minimised window's is 0 x 0), else
/// `dockspace_host_id`, the id of the game-picture window that covers the viewport.
/// `reused` frames do not count for the frame time; the first frame steps 1/60 s.
u32 NewFrame(bool reused, u32 display_width, u32 display_height);

/// Ends the frame and records its draw data into `view` (colour-attachment-optimal, cleared to
/// `clear` first, transparent black unless given; nothing is recorded into a target without
/// area), uploading the font picture on first use. The buffers written are reused once
/// `scheduler` (whose command buffer `cmd` is) has passed this frame's tick.
void Render(VkCommandBuffer cmd, VkImageView view, VkExtent2D extent,
            Render::Vk::Scheduler& scheduler, const VkClearColorValue& clear = {});
/// Render's second half: records a finished frame's draw data (with the uploads it needs)
/// into `view`, as Render does. The presenting thread.
void RenderDrawData(const ImDrawData* draw, VkCommandBuffer cmd, VkImageView view,
                    VkExtent2D extent, Render::Vk::Scheduler& scheduler,
                    const VkClearColorValue& clear = {});

/// The window's thread, when the window's size changes: 0 x 0 while it is minimised. Stored
/// for the next frame, which reads it at its start.
void NoteWindowSize(s32 width, s32 height);

/// The window's event thread, for every SDL event before anything else sees it: the event is
/// recorded for the overlay's next frame; true when the overlay takes it (the game then does
/// not get it). False while the core does not exist.
bool ProcessEvent(const SDL_Event& event);

/// Of the frame being drawn (its thread): whether the key (an SDL key code, as the keyboard
/// layout names it) or the pad button (an SDL game controller button) went down since the frame
/// before, key repeats included.
bool KeyPressed(s32 sdl_keycode);
/// The same for the key, repeats of a held key left out.
bool KeyFirstPressed(s32 sdl_keycode);
bool PadPressed(s32 sdl_button);

/// Draws into images of another colour format from the next frame on (after an HDR switch).
void SetColorFormat(VkFormat format);
VkFormat ColorFormat();

/// A texture id for an image view in `layout`, sampled with the renderer's linear sampler.
/// The view must live until RemoveTexture and until the GPU is done with frames drawing it.
void* AddTexture(VkImageView view, VkImageLayout layout);
void RemoveTexture(void* texture);

/// How many texture-manager pictures the core holds (uploaded and not yet destroyed).
u32 PictureCount();
/// How many of them still hold the staging copy of their pixels (until the GPU has finished
/// the frame that copied it).
u32 StagedPictureCount();
/// Whether the font atlas's upload buffer is still held (until the GPU has finished the frame
/// that copied it into the font image).
bool FontAtlasStaged();
/// How many times the overlay's pipeline was made (once at start, once per format change).
u32 PipelineBuilds();

/// Logs a failed Vulkan result of the overlay's own calls ("Vulkan error ErrorDeviceLost");
/// drawing goes on.
void CheckVkResult(VkResult result);

} // namespace ImGui::Core
