#pragma once
// The module's four small enumeration classes, and the string-valued
// enumerations looked up in tandril._enums.

#include <cstdint>

#include "python/py.hpp"

namespace tdr::py {

enum class EnumClass { StopMode, TimelineState, PlaybackOutcome, TimelineCloseMode };

// Creates the class with its members (process-wide, once). Borrowed.
PyTypeObject* enum_type(EnumClass which);
const char* enum_class_name(EnumClass which);

// The member object for `value` (new reference).
PyObject* enum_member(EnumClass which, std::uint8_t value);

// The value of a member of `which`; TypeError for anything else.
bool enum_value(PyObject* o, EnumClass which, std::uint8_t& out);

// tandril._enums.<class_name>(value), fresh on every call (new reference).
// Any error (module, attribute, unknown value) propagates unchanged.
PyObject* str_enum(const char* class_name, const char* value);

}  // namespace tdr::py
