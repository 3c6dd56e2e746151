/*
 * Pins the exact text that CoreError::message() returns for errors built by make() from a kind and
 * a detail, and by com() from a 32-bit code and a detail, so rewording a message means changing
 * its row here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace {

using tdr::CoreError;
using tdr::ErrorKind;

TEST(CoreErrorTest, MessagePerKind) {
  // In declaration order, which callers rely on.
  const struct {
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {ErrorKind::BackendUnavailable, "desktop backend is unavailable: ctx"},
      {ErrorKind::ComError, "COM error (0x00000000): ctx"},
      {ErrorKind::IconNotFound, "icon not found: ctx"},
      {ErrorKind::InvalidCurve, "invalid curve: ctx"},
      {ErrorKind::InvalidDuration, "invalid duration: ctx"},
      {ErrorKind::InvalidGrid, "cannot resolve desktop grid: ctx"},
      {ErrorKind::InvalidEffect, "invalid effect: ctx"},
      {ErrorKind::UnsupportedPlatform, "this platform is not supported by any compiled backend"},
      {ErrorKind::WorkerCrashed, "animation worker crashed: ctx"},
      {ErrorKind::AnimationBusy, "another animation is already running"},
      {ErrorKind::OverlayUnavailable, "overlay renderer unavailable: ctx"},
      {ErrorKind::OverlayCancelled, "overlay animation cancelled: ctx"},
  };
  int index = 0;
  // The row number doubles as the expected enum value: BackendUnavailable must be 0 and
  // OverlayCancelled 11, so a kind inserted in the middle shifts the rows after it and fails.
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.kind), index++) << c.message;
    // The rows without "ctx" are kinds whose message leaves the detail out. A ComError built
    // through make() has no code to report and shows zero.
    EXPECT_EQ(CoreError::make(c.kind, "ctx").message(), c.message);
  }
}

TEST(CoreErrorTest, ComErrorHresultIsEightUpperCaseDigits) {
  const struct {
    std::uint32_t hresult;
    const char* message;
  } cases[] = {
      {0x80004005u, "COM error (0x80004005): ctx"},
      {5u, "COM error (0x00000005): ctx"},
      {0u, "COM error (0x00000000): ctx"},
      {0xDEADBEEFu, "COM error (0xDEADBEEF): ctx"},
      {0xFFFFFFFFu, "COM error (0xFFFFFFFF): ctx"},
      {0x8007000Eu, "COM error (0x8007000E): ctx"},
  };
  // Small codes are padded, so 5 becomes 00000005, and codes with the top bit set must print as
  // unsigned.
  for (const auto& c : cases) EXPECT_EQ(CoreError::com(c.hresult, "ctx").message(), c.message);
}

TEST(CoreErrorTest, DetailIsCopiedVerbatim) {
  // An empty detail keeps the separator, so the message ends in a colon and a space.
  EXPECT_EQ(CoreError::make(ErrorKind::WorkerCrashed, "").message(), "animation worker crashed: ");
  EXPECT_EQ(CoreError::make(ErrorKind::InvalidCurve, "bad \"x\"\n\u00e9").message(),
            "invalid curve: bad \"x\"\n\u00e9");
  EXPECT_EQ(CoreError::com(0x80070005u, "IFolderView2::SetItemPosition failed").message(),
            "COM error (0x80070005): IFolderView2::SetItemPosition failed");
}

}  // namespace
