#pragma once
// Reads typed values off a fuzzer's input, front to back; past the end every
// read gives zero, so each input decodes to something.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tdr::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}

  template <class T>
  T take() {
    T v{};
    const std::size_t n = left_ < sizeof(T) ? left_ : sizeof(T);
    std::memcpy(&v, p_, n);
    p_ += n;
    left_ -= n;
    return v;
  }
  bool flag() { return take<std::uint8_t>() & 1; }
  // A value below `bound` (bound > 0).
  std::uint32_t below(std::uint32_t bound) { return take<std::uint32_t>() % bound; }
  // A string of up to `max` bytes, its length read first.
  std::string text(std::size_t max) {
    std::size_t n = take<std::uint16_t>() % (max + 1);
    if (n > left_) n = left_;
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return s;
  }
  // Whatever is left, as text.
  std::string rest() {
    std::string s(reinterpret_cast<const char*>(p_), left_);
    p_ += left_;
    left_ = 0;
    return s;
  }
  bool empty() const { return left_ == 0; }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

// A finding the sanitizers would not report on their own.
[[noreturn]] inline void broken(const char* what) {
  __builtin_printf("invariant broken: %s\n", what);
  __builtin_trap();
}

}  // namespace tdr::fuzz
