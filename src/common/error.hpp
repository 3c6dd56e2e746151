#pragma once
// CoreError: the error value of every fallible engine, backend and renderer
// operation. The binding is the only place that turns one into an exception.

#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace tdr {

// Declaration order matters: it is the order callers and tests enumerate.
enum class ErrorKind : std::uint8_t {
  BackendUnavailable,
  ComError,
  IconNotFound,
  InvalidCurve,
  InvalidDuration,
  InvalidGrid,
  InvalidEffect,
  UnsupportedPlatform,
  WorkerCrashed,
  AnimationBusy,
  OverlayUnavailable,
  OverlayCancelled,
};

struct CoreError {
  ErrorKind kind;
  std::string detail;          // the one string datum (context, for ComError)
  std::uint32_t hresult = 0;   // ComError only
  // The graphics device was lost (removed, hung or reset): a run that meets
  // it ends with its icons at their targets, since no further frame can be
  // drawn on that device.
  bool device_lost = false;

  static CoreError make(ErrorKind kind, std::string detail = {}) {
    return CoreError{kind, std::move(detail), 0};
  }
  static CoreError com(std::uint32_t hresult, std::string context) {
    return CoreError{ErrorKind::ComError, std::move(context), hresult};
  }

  // The rendered message, e.g. "COM error (0x80004005): IFolderView2::... failed".
  std::string message() const;
};

template <class T>
using CoreResult = Result<T, CoreError>;

}  // namespace tdr
