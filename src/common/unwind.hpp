#pragma once
// The forced unwinding with which the C library ends a thread (pthread_exit,
// cancellation) is no C++ object: a handler that names it binds a reference
// to nothing, which UndefinedBehaviorSanitizer reports as a null reference.
// Functions with such a handler carry this.

#if defined(__GNUC__)
#define TDR_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))
#else
#define TDR_CATCHES_FORCED_UNWIND
#endif
