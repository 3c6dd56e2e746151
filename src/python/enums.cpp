#include "python/enums.hpp"

#include <atomic>
#include <memory>
#include <string>

#include "python/args.hpp"

namespace tdr::py {
namespace {

struct EnumDesc {
  const char* name;
  const char* qualname;
  const char* members[3];
  std::uint8_t count;
};

constexpr EnumDesc kEnums[] = {
    {"StopMode", "tandril.StopMode", {"LeaveInPlace", "TeleportToTarget", nullptr}, 2},
    {"TimelineState", "tandril.TimelineState", {"Paused", "Playing", "Closed"}, 3},
    {"PlaybackOutcome", "tandril.PlaybackOutcome", {"Reached", "Interrupted", "Closed"}, 3},
    {"TimelineCloseMode", "tandril.TimelineCloseMode",
     {"RestoreOrigins", "LeaveInPlace", "TeleportToTarget"}, 3},
};

struct Member {
  PyObject ob_base;
  std::uint8_t value;
  std::uint8_t cls;  // index into kEnums
};

// A class and its members, published together once built.
struct EnumObjects {
  PyTypeObject* type;
  PyObject* members[3];
};
std::atomic<EnumObjects*> g_enums[4];

const EnumDesc& desc_of(PyObject* self) { return kEnums[reinterpret_cast<Member*>(self)->cls]; }

PyObject* member_repr(PyObject* self) {
  const EnumDesc& d = desc_of(self);
  return PyUnicode_FromFormat("%s.%s", d.name, d.members[reinterpret_cast<Member*>(self)->value]);
}

PyObject* member_int(PyObject* self) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<Member*>(self)->value);
}

// Equal to a member of the same class with the same value, or to anything
// the integer protocol reads as that value (True counts as 1). Anything else
// is left to the interpreter's identity fallback.
PyObject* member_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  const long long mine = reinterpret_cast<Member*>(self)->value;
  long long theirs;
  if (Py_TYPE(other) == Py_TYPE(self)) {
    theirs = reinterpret_cast<Member*>(other)->value;
  } else {
    Ref idx(PyNumber_Index(other));
    if (!idx) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    theirs = PyLong_AsLongLong(idx.get());
    if (theirs == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  const bool equal = mine == theirs;
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

void member_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyType_Slot kSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(member_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(member_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_nb_int, reinterpret_cast<void*>(member_int)},
    {Py_tp_dealloc, reinterpret_cast<void*>(member_dealloc)},
    {0, nullptr},
};

}  // namespace

const char* enum_class_name(EnumClass which) { return kEnums[static_cast<int>(which)].name; }

PyTypeObject* enum_type(EnumClass which) {
  const int i = static_cast<int>(which);
  if (EnumObjects* e = g_enums[i].load(std::memory_order_acquire)) return e->type;
  const EnumDesc& d = kEnums[i];
  PyType_Spec spec{d.qualname, sizeof(Member), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                   kSlots};
  PyTypeObject* type = make_type(&spec);
  if (!type) return nullptr;
  // Members are made once, with the class, and live as long as the process.
  auto objs = std::make_unique<EnumObjects>(EnumObjects{type, {}});
  for (std::uint8_t v = 0; v < d.count; ++v) {
    PyObject* m = type->tp_alloc(type, 0);
    if (!m) {
      Py_DECREF(type);
      return nullptr;
    }
    reinterpret_cast<Member*>(m)->value = v;
    reinterpret_cast<Member*>(m)->cls = static_cast<std::uint8_t>(i);
    if (!set_class_attr(type, d.members[v], m)) {
      Py_DECREF(m);
      Py_DECREF(type);
      return nullptr;
    }
    objs->members[v] = m;  // the reference the process keeps
  }
  // Creation runs under the import lock; should two threads still race, the
  // first class published wins and the other is simply never handed out.
  EnumObjects* expected = nullptr;
  if (!g_enums[i].compare_exchange_strong(expected, objs.get(), std::memory_order_acq_rel)) {
    return expected->type;
  }
  objs.release();  // lives for the rest of the process
  return type;
}

PyObject* enum_member(EnumClass which, std::uint8_t value) {
  if (!enum_type(which)) return nullptr;
  PyObject* m = g_enums[static_cast<int>(which)].load(std::memory_order_acquire)->members[value];
  Py_INCREF(m);
  return m;
}

bool enum_value(PyObject* o, EnumClass which, std::uint8_t& out) {
  PyTypeObject* type = enum_type(which);
  if (!type || !check_instance(o, type, enum_class_name(which))) return false;
  out = reinterpret_cast<Member*>(o)->value;
  return true;
}

PyObject* str_enum(const char* class_name, const char* value) {
  Ref module(PyImport_ImportModule("tandril._enums"));
  if (!module) return nullptr;
  Ref cls(PyObject_GetAttrString(module.get(), class_name));
  if (!cls) return nullptr;
  return PyObject_CallFunction(cls.get(), "s", value);
}

}  // namespace tdr::py
