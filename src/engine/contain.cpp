#include "engine/contain.hpp"

#if defined(__GLIBC__)
#include <cxxabi.h>
#endif

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "common/log.hpp"
#include "common/unwind.hpp"

namespace tdr::engine {

TDR_CATCHES_FORCED_UNWIND CoreError error_from_exception(ErrorKind kind, std::string_view operation) {
  std::string what;
  try {
    throw;
#if defined(__GLIBC__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
    // A length error is a request for more than can ever be allocated: for
    // the caller it is the same failure as a refused allocation.
  } catch (const std::bad_alloc&) {
    what = "out of memory";
  } catch (const std::length_error&) {
    what = "out of memory";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  CoreError error = CoreError::make(kind, std::string(operation) + ": " + what);
  TDR_EVENT(log::Level::Error, "tdr_core::engine", "request failed with an exception", {"operation", operation},
            {"error", what});
  return error;
}

}  // namespace tdr::engine
