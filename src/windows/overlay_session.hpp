#pragma once
// The live overlay's objects, shared by the session code (overlay.cpp) and
// the capture of its current frame (offscreen.cpp). Internal to the backend.

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "backend/desktop_backend.hpp"
#include "platform/platform.hpp"
#include "windows/painter.hpp"
#include "windows/sprite_renderer.hpp"

namespace tdr::windows {

struct OverlaySession {
  std::shared_ptr<platform::Platform> platform;
  platform::HWND window = 0;
  // Where the window goes, hidden, when the platform refuses to destroy it,
  // to be destroyed on a later try (the backend's list).
  std::vector<platform::HWND>* undestroyed = nullptr;
  bool shown = false;
  platform::RECT rect;  // right and bottom are one short of the virtual screen's edge
  Com<platform::ID3D11Device> device;
  Com<platform::IDXGIDevice> dxgi;
  Com<platform::ID2D1Device> d2d;
  Com<platform::ID2D1DeviceContext> context;
  Com<platform::IDCompositionDevice> dcomp;
  Com<platform::IDCompositionTarget> target;
  Com<platform::IDCompositionVisual> visual;
  Com<platform::IDCompositionSurface> surface;
  OverlayArea area;
  std::map<platform::UINT, LabelFormat> formats;  // the titles' text format at each monitor DPI in use
  PainterBrushes brushes;
  IconResourceMap resources;
  SpriteRendererPtr sprites;  // present when any instance has an effect
  std::vector<backend::Move> stationary;
  std::vector<backend::FrameEntry> timing;
  // Each monitor's DPI as the session began (the window hears of a change
  // on its own monitor only).
  std::vector<std::pair<platform::HMONITOR, platform::UINT>> monitor_dpis;

  OverlaySession() = default;
  OverlaySession(const OverlaySession&) = delete;
  OverlaySession& operator=(const OverlaySession&) = delete;
  // Detaches the composition, destroys the window and frees the process's
  // overlay (overlay.cpp).
  ~OverlaySession();
};

}  // namespace tdr::windows
