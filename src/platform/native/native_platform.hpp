#pragma once
// The native platform: the seam passed straight through to the real Windows
// calls. Only built on Windows; this header itself needs no system headers.

#include <memory>

#include "platform/platform.hpp"

namespace tdr::platform::native {

// The platform of this process's own desktop. Each call goes to the system;
// the object holds no desktop state of its own.
std::shared_ptr<Platform> make_native_platform();

}  // namespace tdr::platform::native
