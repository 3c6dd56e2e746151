#pragma once
// Direct3D 11 on Vulkan (3 of 3): commands.
//
// Implements the immediate context (ID3D11DeviceContext1) of the simulated
// device: the input-assembler, vertex, pixel, rasterizer and output-merger
// state; Draw and DrawInstanced; ClearView over rectangles; CopyResource and
// Map (staging read-back, WRITE_DISCARD of dynamic buffers). Draws are
// recorded into one command buffer and submitted when something on the CPU
// needs their result (a read of a drawn texture, Flush, the context going).
// A context draws on the device current when it first needs one; once that
// device is lost (the watchdog, device.hpp) it records nothing, and every
// call that reports errors gives the device's removal.
//
// Where the two APIs differ:
//  - SV_InstanceID counts from 0 in Direct3D whatever the start instance,
//    while Vulkan's instance index includes the first instance. Draws go out
//    with first instance 0 and per-instance buffers bound start x stride
//    bytes further on, so data and ids agree with Direct3D.
//  - ClearView ignores viewport, scissor and blending and needs no render
//    pass; Vulkan clears rectangles only inside one (vkCmdClearAttachments),
//    so a pass over the view is begun for it.
//  - Direct3D binds per stage; the compiled programs share one descriptor
//    set, so each slot is taken from the pixel stage where it is bound and
//    from the vertex stage otherwise.

#include <memory>

#include "platform/graphics.hpp"
#include "platform/virtual/shell/virtual_desktop.hpp"

namespace tdr::platform::virtual_desktop {

class Gpu;

std::shared_ptr<ID3D11DeviceContext1> make_immediate_context(std::shared_ptr<VirtualDesktop> desk);
// The Vulkan device the context draws on (made on first need; null without
// Vulkan): every object of its Direct3D device is made on the same one.
Gpu* context_gpu(ID3D11DeviceContext1& immediate);
// S_OK while the device works; DXGI_ERROR_DEVICE_HUNG once (to a device
// whose own work hung), then DXGI_ERROR_DEVICE_REMOVED.
HRESULT context_status(ID3D11DeviceContext1& immediate);
// What GetDeviceRemovedReason answers: S_OK, or the cause of the loss
// (DXGI_ERROR_DEVICE_HUNG, DXGI_ERROR_DEVICE_REMOVED), every time.
HRESULT context_removed_reason(ID3D11DeviceContext1& immediate);

}  // namespace tdr::platform::virtual_desktop
