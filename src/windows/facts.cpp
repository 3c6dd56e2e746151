// WindowsBackend::platform_facts: what the worker's DPI awareness is, what
// device the backend draws with and whether DirectComposition is there,
// found the way the overlay and the scenes find them, with nothing shown.

#include <algorithm>
#include <iterator>
#include <string_view>

#include "common/error.hpp"
#include "common/utf16.hpp"
#include "platform/graphics.hpp"
#include "windows/painter.hpp"
#include "windows/windows_backend.hpp"

namespace tdr::windows {

using namespace platform;

CoreResult<backend::PlatformFacts> WindowsBackend::platform_facts() {
  Platform& p = *platform_;
  make_thread_dpi_aware();
  backend::PlatformFacts f;
  // When no call took, the thread still has the process's awareness.
  f.process_dpi_awareness = dpi_awareness_of(worker_dpi_.process_context != 0 ? worker_dpi_.process_context
                                                                              : p.GetThreadDpiAwarenessContext());
  const backend::DpiAwareness now = dpi_awareness_of(p.GetThreadDpiAwarenessContext());
  f.worker_dpi_awareness = now != backend::DpiAwareness::Unknown ? now : worker_dpi_.set;
  f.worker_dpi_error = worker_dpi_.error;

  Com<ID3D11Device> device;
  HRESULT hr = create_d3d_device(p, &device);
  if (failed(hr)) {
    f.device_error = device_step_error(p, "D3D11CreateDevice", hr).detail;
  } else if (!device) {
    f.device_error = "D3D11CreateDevice returned S_OK but no device";
  } else {
    f.feature_level = device->GetFeatureLevel();
  }
  if (!device) {
    f.composition_error = "not tried: there is no Direct3D device to compose with";
    return f;
  }
  Com<IDXGIDevice> dxgi;
  if (failed(hr = device->QueryInterface(&dxgi)) || !dxgi) {
    f.composition_error = overlay_step_error(p, "ID3D11Device \xE2\x86\x92 IDXGIDevice", failed(hr) ? hr : kE_POINTER).detail;
    return f;
  }
  // The adapter's name is a courtesy: without it the facts still stand.
  Com<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC desc;
  if (succeeded(dxgi->GetAdapter(&adapter)) && adapter && succeeded(adapter->GetDesc(&desc))) {
    const auto* end = std::find(std::begin(desc.Description), std::end(desc.Description), u'\0');
    f.adapter = utf8_from_utf16(std::u16string_view(desc.Description, static_cast<std::size_t>(end - desc.Description)));
  }
  // A device alone: no target, no visual, nothing on the screen.
  Com<IDCompositionDevice> composition;
  if (failed(hr = p.DCompositionCreateDevice(dxgi.get(), &composition)) || !composition) {
    f.composition_error = overlay_step_error(p, "DCompositionCreateDevice", failed(hr) ? hr : kE_POINTER).detail;
    return f;
  }
  f.composition = true;
  return f;
}

}  // namespace tdr::windows
