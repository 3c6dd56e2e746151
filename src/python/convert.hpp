#pragma once
// Conversions of the arguments that Python callers may pass in several
// shapes: icon ids, moves, spec lists, options, drawing toggles and
// folder-flag operations. Each returns false with an exception set; none adds
// a "while processing" note (callers that bind a plain typed parameter add it
// themselves).

#include <string>
#include <vector>

#include "backend/desktop_backend.hpp"
#include "backend/folder_flags.hpp"
#include "engine/types.hpp"
#include "python/py.hpp"

namespace tdr::py {

// A str (or subclass), taken as it is.
bool to_icon_id(PyObject* o, std::string& out);

// (id, point) tuple or {"id": ..., "position": ...} dict.
bool to_move(PyObject* o, backend::Move& out);
// Any iterable of moves, in iteration order, written over the moves `out`
// holds (their ids keep their room); on failure `out` holds no set of moves.
bool to_moves(PyObject* o, std::vector<backend::Move>& out);

// Any non-empty iterable of IconAnimationSpec objects or spec dicts.
bool to_specs(PyObject* o, std::vector<engine::IconAnimationSpec>& out);

// AnimationOptions, dict or None (null counts as None).
bool to_options(PyObject* o, engine::AnimationOptions& out);

// The three drawing toggles from AnimationOptions, a dict or None (null
// counts as None).
bool to_features(PyObject* o, backend::OverlayFeatures& out);

// FolderFlagOp, (kind, flags) tuple or {"kind": ..., "flags": ...} dict.
bool to_folder_flag_op(PyObject* o, backend::FolderFlagOp& out);

}  // namespace tdr::py
