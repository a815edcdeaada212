// Empty on purpose: this file only gives the programs' precompiled Vulkan header a target to
// be built by (see vantor_vulkan_pch in cmake/VantorHelpers.cmake).
