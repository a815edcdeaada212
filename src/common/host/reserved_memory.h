#pragma once

#include <cstddef>

// Address ranges reserved without memory behind them and committed piece by piece.
namespace Common::Host {

/// Reserves size bytes of address space with no access; null when the host refuses.
void* ReserveAddressRange(std::size_t size) noexcept;
/// Makes [address, address + size) of a reserved range readable and writable.
bool CommitAddressRange(void* address, std::size_t size) noexcept;
/// Drops the pages of [address, address + size) of a shared memory mapping together with their
/// memory, so that the range reads as zeros again without a write to every page. False when the
/// mapping cannot do that (a private one); then nothing changed and the caller zeroes it.
bool DiscardSharedPages(void* address, std::size_t size) noexcept;
/// Gives a reserved range back to the host.
bool ReleaseAddressRange(void* address, std::size_t size) noexcept;

} // namespace Common::Host
