#pragma once
// Direct3D 11 on Vulkan (3 of 3): commands.
//
// Implements the immediate context (ID3D11DeviceContext1) of the simulated
// device: the input-assembler, vertex, pixel, rasterizer and output-merger
// state; Draw and DrawInstanced; ClearView over rectangles; CopyResource and
// Map (staging read-back, WRITE_DISCARD of dynamic buffers). Draws are
// recorded into one command buffer and submitted when something on the CPU
// needs their result (a read of a drawn texture, Flush, the context going).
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

std::shared_ptr<ID3D11DeviceContext1> make_immediate_context(std::shared_ptr<VirtualDesktop> desk);

}  // namespace tdr::platform::virtual_desktop
