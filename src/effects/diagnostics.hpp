#pragma once
// Compiler messages in the author's terms. The compiler sees the prelude,
// the user's text and the entry wrapper as one program, so a mistake in the
// user's text (an #if left open, a '{' never closed, a macro named like
// something the wrapper uses, no `pixel` function) surfaces as an error in
// our own files or in mangled names. When no message line names the user's
// file, the user's text is scanned for those mistakes and the error is told
// at the user's own line instead. The scan runs only after a failed compile,
// so it never refuses a text the compiler accepts.

#include <string>
#include <string_view>

#include "effects/assembly.hpp"

namespace tdr::effects {

// The text without a leading UTF-8 byte-order mark.
std::string_view without_bom(std::string_view text);

// `raw` is the compiler's message for the program of `stage` built around
// `user` (the user's text, BOM removed; `wrapper` the entry wrapper that
// follows it). Returns the message to show: the lines that name the user's
// file ("pixel.hlsl" or "vertex.hlsl"), repeats dropped, when there are any;
// else the cause found in the user's text; else `raw` unchanged.
std::string author_message(std::string_view raw, Stage stage, std::string_view user, std::string_view wrapper);

}  // namespace tdr::effects
