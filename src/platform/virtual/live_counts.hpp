#pragma once
// Counts of the simulated COM objects alive in the process, so that tests
// see a reference kept too long the way a leak on Windows would show in the
// object counts. Process-wide: the objects do not all know their desktop.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tdr::platform::virtual_desktop {

enum class LiveKind : std::uint8_t {
  Com,      // every simulated COM object: Shell, imaging, graphics, text
  Texture,  // objects that own pixels: textures, bitmaps, composition surfaces
};
inline constexpr std::size_t kLiveKinds = 2;

inline std::atomic<std::int64_t> g_live_objects[kLiveKinds] = {};

inline std::int64_t live_objects(LiveKind kind) {
  return g_live_objects[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
}

// A base that counts the objects of a class while they live.
template <LiveKind K>
class Counted {
 protected:
  Counted() noexcept { g_live_objects[static_cast<std::size_t>(K)].fetch_add(1, std::memory_order_relaxed); }
  Counted(const Counted&) noexcept : Counted() {}
  Counted& operator=(const Counted&) noexcept { return *this; }
  ~Counted() { g_live_objects[static_cast<std::size_t>(K)].fetch_sub(1, std::memory_order_relaxed); }
};

}  // namespace tdr::platform::virtual_desktop
