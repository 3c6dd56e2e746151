#pragma once
// The desktop folder view's 32-bit flag word (the Shell's FOLDERFLAGS) and
// the two ways of changing it: OR-set and exactly-set.

#include <array>
#include <cstdint>

namespace tdr::backend {

// new = (old & ~mask) | (values & mask)
struct MaskedUpdate {
  std::uint32_t mask = 0;
  std::uint32_t values = 0;

  std::uint32_t apply(std::uint32_t old) const { return (old & ~mask) | (values & mask); }
  friend bool operator==(const MaskedUpdate&, const MaskedUpdate&) = default;
};

// Every bit from bit 0 up to the highest set bit of `flags`; 0 for 0.
constexpr std::uint32_t build_true_mask(std::uint32_t flags) {
  if (flags == 0) return 0;
  int h = 31;
  while (!(flags >> h & 1u)) --h;
  return h == 31 ? 0xFFFFFFFFu : (std::uint32_t{1} << (h + 1)) - 1;
}

enum class FolderFlagOpKind : std::uint8_t { Set, Exactly };

struct FolderFlagOp {
  FolderFlagOpKind kind = FolderFlagOpKind::Set;
  std::uint32_t flags = 0;

  // set: switch on the bits of `flags`, leave the rest.
  // exactly: the low bits up to the highest bit of `flags` become `flags`.
  MaskedUpdate update() const {
    if (kind == FolderFlagOpKind::Set) return {flags, 0xFFFFFFFFu};
    return {build_true_mask(flags), flags};
  }
  friend bool operator==(const FolderFlagOp&, const FolderFlagOp&) = default;
};

const char* folder_flag_op_kind_value(FolderFlagOpKind k);  // "set" / "exactly"

struct FolderFlagInfo {
  std::uint32_t value;
  const char* name;
  const char* label;
  const char* description;
};

// No flag, then each single bit from 2^0 to 2^31.
const std::array<FolderFlagInfo, 33>& folder_flag_catalog();

}  // namespace tdr::backend
