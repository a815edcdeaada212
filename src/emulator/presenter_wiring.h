#pragma once

namespace Frontend {
class WindowSDL;
}

namespace Core {

/// Has the graphics driver's registration make the Vulkan presenter for the game window, with
/// the settings of this run. Where frames cannot be presented (no Vulkan window, loader or
/// device) it says why once and the game runs with the null presenter. Before the libraries
/// are registered; the window lives to the process's end.
void InstallPresenterFactory(Frontend::WindowSDL& window);

} // namespace Core
