#pragma once
// What the native platform's files share: the system headers, an owning COM
// reference, and the conversions between the seam's plain numbers and the
// system's handle and status types. Include the seam's headers before this
// one: the system headers define macros that would otherwise reach them.

#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/win_types.hpp"

namespace tdr::platform::native {

// One counted reference to a COM interface, released when it goes.
template <class I>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller already holds.
  static Ref adopt(I* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static Ref share(I* p) {
    if (p) p->AddRef();
    return adopt(p);
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() {
    if (I* p = std::exchange(p_, nullptr)) p->Release();
  }
  I* get() const { return p_; }
  I* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For the out-parameter of a call that hands out a new reference.
  I** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

  template <class J>
  ::HRESULT as(Ref<J>* out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(__uuidof(J), out->put_void());
  }

 private:
  I* p_ = nullptr;
};

inline platform::HRESULT hr_of(::HRESULT hr) { return static_cast<platform::HRESULT>(hr); }

// ISupportErrorInfo::InterfaceSupportsErrorInfo of `real` for its interface I:
// S_OK when its failures leave a description in the error information.
template <class I>
platform::HRESULT supports_error_info(const Ref<I>& real) {
  Ref<::ISupportErrorInfo> s;
  if (FAILED(real.as(&s)) || !s) return platform::kS_FALSE;
  return s->InterfaceSupportsErrorInfo(__uuidof(I)) == S_OK ? platform::kS_OK : platform::kS_FALSE;
}

template <class H>
H to_handle(std::uintptr_t h) {
  return reinterpret_cast<H>(h);
}
template <class H>
std::uintptr_t from_handle(H h) {
  return reinterpret_cast<std::uintptr_t>(h);
}

inline const wchar_t* wide(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
inline wchar_t* wide(char16_t* s) { return reinterpret_cast<wchar_t*>(s); }
inline std::u16string u16(const wchar_t* s) {
  return s ? std::u16string(reinterpret_cast<const char16_t*>(s)) : std::u16string();
}

}  // namespace tdr::platform::native
