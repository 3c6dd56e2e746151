#pragma once
// The native platform, shared by the Windows tests; the display the tests
// run on is 1280x1024 at 96 dpi (scripts/test-windows.sh starts it so).

#include <gtest/gtest.h>

#include <memory>

#include "platform/native/native_platform.hpp"
#include "platform/platform.hpp"

namespace tdr::test {

inline platform::Platform& native() {
  static const std::shared_ptr<platform::Platform> p = platform::native::make_native_platform();
  return *p;
}

// Whether these tests run under Wine rather than on Windows.
bool under_wine();

inline constexpr int kScreenWidth = 1280;
inline constexpr int kScreenHeight = 1024;

// A single-threaded apartment for the test's thread, for as long as the
// object lives.
class Apartment {
 public:
  Apartment() : hr_(native().CoInitializeEx(platform::kCOINIT_APARTMENTTHREADED)) {}
  ~Apartment() {
    if (platform::succeeded(hr_)) native().CoUninitialize();
  }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  platform::HRESULT hr() const { return hr_; }

 private:
  platform::HRESULT hr_;
};

}  // namespace tdr::test
