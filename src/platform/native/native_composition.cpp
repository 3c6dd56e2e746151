// DirectComposition: the device, a target for our window, a visual and the
// surface it shows.

#include "platform/native/objects.hpp"

namespace tdr::platform::native {

namespace {

class NativeDCompSurface final : public IDCompositionSurface {
 public:
  explicit NativeDCompSurface(Ref<::IDCompositionSurface> real) : real_(std::move(real)) {}
  ::IDCompositionSurface* raw() const { return real_.get(); }
  platform::HRESULT BeginDraw(const RECT* updateRect, Com<IDXGISurface>* surface, POINT* updateOffset) override {
    if (!surface || !updateOffset) return kE_POINTER;
    ::RECT r{};
    if (updateRect) r = ::RECT{updateRect->left, updateRect->top, updateRect->right, updateRect->bottom};
    Ref<::IDXGISurface> real;
    ::POINT offset{};
    const ::HRESULT hr = real_->BeginDraw(updateRect ? &r : nullptr, __uuidof(::IDXGISurface), real.put_void(), &offset);
    *surface = SUCCEEDED(hr) && real ? std::make_shared<NativeDxgiSurface>(std::move(real)) : nullptr;
    *updateOffset = SUCCEEDED(hr) ? POINT{offset.x, offset.y} : POINT{};
    return hr_of(hr);
  }
  platform::HRESULT EndDraw() override { return hr_of(real_->EndDraw()); }

 private:
  Ref<::IDCompositionSurface> real_;
};

class NativeDCompVisual final : public IDCompositionVisual {
 public:
  explicit NativeDCompVisual(Ref<::IDCompositionVisual> real) : real_(std::move(real)) {}
  ::IDCompositionVisual* raw() const { return real_.get(); }
  platform::HRESULT SetContent(IDCompositionSurface* content) override {
    if (!content) return hr_of(real_->SetContent(nullptr));
    auto* s = dynamic_cast<NativeDCompSurface*>(content);
    if (!s) return kE_INVALIDARG;
    return hr_of(real_->SetContent(s->raw()));
  }

 private:
  Ref<::IDCompositionVisual> real_;
};

class NativeDCompTarget final : public IDCompositionTarget {
 public:
  explicit NativeDCompTarget(Ref<::IDCompositionTarget> real) : real_(std::move(real)) {}
  platform::HRESULT SetRoot(IDCompositionVisual* visual) override {
    if (!visual) return hr_of(real_->SetRoot(nullptr));
    auto* v = dynamic_cast<NativeDCompVisual*>(visual);
    if (!v) return kE_INVALIDARG;
    return hr_of(real_->SetRoot(v->raw()));
  }

 private:
  Ref<::IDCompositionTarget> real_;
};

class NativeDCompDevice final : public IDCompositionDevice {
 public:
  explicit NativeDCompDevice(Ref<::IDCompositionDevice> real) : real_(std::move(real)) {}
  platform::HRESULT Commit() override { return hr_of(real_->Commit()); }
  platform::HRESULT WaitForCommitCompletion() override { return hr_of(real_->WaitForCommitCompletion()); }
  platform::HRESULT CreateTargetForHwnd(HWND hwnd, BOOL topmost, Com<IDCompositionTarget>* target) override {
    if (!target) return kE_POINTER;
    Ref<::IDCompositionTarget> real;
    const ::HRESULT hr = real_->CreateTargetForHwnd(to_handle<::HWND>(hwnd), topmost, real.put());
    *target = SUCCEEDED(hr) && real ? std::make_shared<NativeDCompTarget>(std::move(real)) : nullptr;
    return hr_of(hr);
  }
  platform::HRESULT CreateVisual(Com<IDCompositionVisual>* visual) override {
    if (!visual) return kE_POINTER;
    Ref<::IDCompositionVisual> real;
    const ::HRESULT hr = real_->CreateVisual(real.put());
    *visual = SUCCEEDED(hr) && real ? std::make_shared<NativeDCompVisual>(std::move(real)) : nullptr;
    return hr_of(hr);
  }
  platform::HRESULT CreateSurface(UINT width, UINT height, UINT pixelFormat, UINT alphaMode,
                                  Com<IDCompositionSurface>* surface) override {
    if (!surface) return kE_POINTER;
    Ref<::IDCompositionSurface> real;
    const ::HRESULT hr = real_->CreateSurface(width, height, static_cast<::DXGI_FORMAT>(pixelFormat),
                                              static_cast<::DXGI_ALPHA_MODE>(alphaMode), real.put());
    *surface = SUCCEEDED(hr) && real ? std::make_shared<NativeDCompSurface>(std::move(real)) : nullptr;
    return hr_of(hr);
  }

 private:
  Ref<::IDCompositionDevice> real_;
};

}  // namespace

Com<IDCompositionDevice> wrap_dcomp_device(Ref<::IDCompositionDevice> real) {
  return std::make_shared<NativeDCompDevice>(std::move(real));
}

}  // namespace tdr::platform::native
