/*
 * Checks that a folder flag operation becomes a mask and a value which replace just the masked
 * bits of a 32-bit word, and that the flag catalog lines up with those bits.
 */
#include <gtest/gtest.h>

#include <set>

#include "backend/folder_flags.hpp"

using namespace tdr::backend;

TEST(FolderFlags, TrueMask) {
  struct Case { std::uint32_t flags, mask; };
  // The mask covers the highest set bit and everything below it: 0x41 tops out at bit 6, giving
  // 0x7F.
  for (auto c : {Case{0, 0}, Case{1, 1}, Case{0x41, 0x7F}, Case{0x40, 0x7F},
                 Case{0x80000000u, 0xFFFFFFFFu}, Case{0x7FFFFFFFu, 0x7FFFFFFFu}}) {
    EXPECT_EQ(build_true_mask(c.flags), c.mask) << c.flags;
  }
}

TEST(FolderFlags, OperationsAsMaskedUpdates) {
  struct Case { FolderFlagOp op; std::uint32_t old_word, new_word; };
  const Case cases[] = {
      {{FolderFlagOpKind::Exactly, 0}, 0xDEADBEEFu, 0xDEADBEEFu},
      {{FolderFlagOpKind::Set, 0}, 0xDEADBEEFu, 0xDEADBEEFu},
      {{FolderFlagOpKind::Exactly, 0x41}, 0x20000305u, 0x20000341u},
      {{FolderFlagOpKind::Exactly, 0x80000000u}, 0x1234u, 0x80000000u},
      {{FolderFlagOpKind::Set, 0x1001}, 0x20u, 0x1021u},
  };
  for (const auto& c : cases) {
    // Exactly 0x41 clears bits 0 to 6 first, so 0x20000305 becomes 0x20000341 and the higher bits
    // survive. Set only adds bits.
    EXPECT_EQ(c.op.update().apply(c.old_word), c.new_word) << c.op.flags;
  }
  EXPECT_EQ((FolderFlagOp{FolderFlagOpKind::Set, 5}.update()), (MaskedUpdate{5, 0xFFFFFFFFu}));
  EXPECT_EQ((FolderFlagOp{FolderFlagOpKind::Exactly, 5}.update()), (MaskedUpdate{7, 5}));
}

TEST(FolderFlags, CatalogIsNoFlagThenEverySingleBit) {
  const auto& cat = folder_flag_catalog();
  EXPECT_EQ(cat[0].value, 0u);
  std::set<std::string> names;
  // Row k holds bit k - 1, so cat[4] is 0x8.
  for (size_t k = 1; k < cat.size(); ++k) EXPECT_EQ(cat[k].value, 1u << (k - 1));
  for (const auto& row : cat) names.insert(row.name);
  EXPECT_EQ(names.size(), cat.size());
  EXPECT_STREQ(cat[4].name, "FWF_OWNERDATA");
  EXPECT_STREQ(cat[4].label, "Owner Data");
  EXPECT_STREQ(cat[4].description, "Not supported");
}
