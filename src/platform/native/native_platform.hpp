#pragma once
// The native platform: the seam passed straight through to the real Windows
// calls. Only built on Windows; this header itself needs no system headers.

#include <memory>

#include "platform/platform.hpp"

namespace tdr::platform::native {

// The platform of this process's own desktop. Each call goes to the system;
// the object holds no desktop state of its own.
std::shared_ptr<Platform> make_native_platform();

// The item identifier list of a file-system path (SHParseDisplayName), in
// the form the native platform's calls take; null when the Shell cannot
// parse it. The backend only ever meets the desktop's own items; tools and
// tests use this to reach other items.
PIDL parse_display_name(const char16_t* path);

}  // namespace tdr::platform::native
