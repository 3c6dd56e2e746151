#pragma once
// The five built-in effects, addressed by name.

#include <array>
#include <string_view>

#include "common/error.hpp"
#include "effects/effect.hpp"

namespace tdr::effects {

struct BuiltinShaderInfo {
  const char* member;  // "ParticleVortex"
  const char* name;    // "particle-vortex"
};

const std::array<BuiltinShaderInfo, 5>& builtin_catalog();

// A new descriptor for the named built-in; InvalidEffect
// "unknown built-in shader: <name>" for anything else (exact, case-sensitive).
CoreResult<ShaderSourceDesc> builtin_source(std::string_view name);

}  // namespace tdr::effects
