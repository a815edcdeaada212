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

/// Starts building the overlay's fonts for that presenter, so that they are built while the
/// rest of the start runs; once the run's settings are in place. Not started, the presenter
/// starts them itself. A build no presenter takes is joined as the process exits.
void StartOverlayFonts();

} // namespace Core
