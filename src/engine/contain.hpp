#pragma once
// Exceptions on the worker. Whatever a C++ exception escapes from while the
// worker serves a request (a failed allocation, a size beyond what can be
// allocated, anything else) becomes an error of that request, and the worker
// goes on serving. The one exception let through is the forced unwinding with
// which the Python runtime ends a thread that attaches (for a callback or a
// log event) while the interpreter exits: stopping it aborts the process.

#include <string_view>

#include "common/error.hpp"

namespace tdr::engine {

// The exception being handled, as an error of `kind`: "{operation}: out of
// memory" for a failed allocation or a length error, "{operation}: {what}"
// for any other standard exception, "{operation}: unknown exception" else.
// Logged at ERROR. Call it only inside a catch block; the forced unwinding
// is rethrown from here.
CoreError error_from_exception(ErrorKind kind, std::string_view operation);

// Runs `f`, which returns a CoreResult; an exception escaping it comes back
// as error_from_exception(kind, operation).
template <class F>
auto contain(ErrorKind kind, std::string_view operation, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return fail(error_from_exception(kind, operation));
  }
}

}  // namespace tdr::engine
