// The graphics cards' video memory, asked before the renderer exists (the automatic quality
// and the settings' GPU facts need it while the start-up settings are applied).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include "common/types.h"

/// The largest device-local heap of the machine's graphics cards in MB and that card's name
/// (UTF-8, at most 255 bytes). CPU (software) devices are skipped; a later device wins a tie.
/// (0, "") when there is no Vulkan or no such device. On a host without a graphics device
/// (HasGraphicsDeviceNode of /dev) every Vulkan device is a software one: the answer is
/// (0, "") at once, without waiting for the drivers. Otherwise AskTheGraphicsCards' answer,
/// waited for. Any thread.
std::pair<u64, std::string> QueryVideoMemory();

/// Whether the Vulkan devices the renderer can choose from are all software rasterisers
/// (VK_PHYSICAL_DEVICE_TYPE_CPU), so that it draws on the processor: true on a host without a
/// graphics device node (HasGraphicsDeviceNode of /dev), else when the devices' answer
/// (AskTheGraphicsCards, waited for) listed devices and none is a card. False without Vulkan
/// or without devices, and for a query set by a test. Any thread.
bool OnlySoftwareDevices();

/// Asks the devices once a process, over a Vulkan instance of the query's own, and returns
/// that answer (a call while the first is under way waits for it). The instance is kept until
/// ReleaseVideoMemoryQuery, so the drivers it loaded stay loaded for the renderer's own
/// instance, which then does not load them a second time: the program calls it on a thread of
/// its own at the start, also where QueryVideoMemory does not wait for it. Any thread.
std::pair<u64, std::string> AskTheGraphicsCards();

/// Destroys the query's instance (and with it the drivers' second hold), if one is kept; a
/// query still under way then keeps nothing. The renderer calls it once its own instance
/// exists; later queries still give the answer. Any thread; harmless when there is none.
void ReleaseVideoMemoryQuery();

/// Whether the device folder `dev` holds a node a graphics card is driven through: an entry
/// of dri/ (card*, renderD*), nvidia0 and on, dxg, kgsl-3d0 or mali*. A Vulkan driver for a
/// card opens one; a software rasteriser needs none.
bool HasGraphicsDeviceNode(const std::filesystem::path& dev);

/// Replaces the device folder QueryVideoMemory looks in (empty: /dev) and the devices' query
/// (nullptr: the Vulkan one), and forgets the answer. No query may be under way. Tests only.
using GraphicsCardsQuery = std::pair<u64, std::string> (*)();
void SetGraphicsCardsQueryForTesting(std::filesystem::path dev, GraphicsCardsQuery ask);
