// FolderFlagOp and the folder-flag catalog.

#include <cstdio>
#include <string>

#include "backend/folder_flags.hpp"
#include "python/args.hpp"
#include "python/enums.hpp"
#include "python/types.hpp"

namespace tdr::py {

// Null until create_flag_types succeeds; wrap_folder_flag_op needs it set.
PyTypeObject* g_folder_flag_op_type = nullptr;

using backend::FolderFlagOp;
using backend::FolderFlagOpKind;

PyObject* wrap_folder_flag_op(FolderFlagOp op) { return box_new(g_folder_flag_op_type, op); }

// Returns a new list of (value, name, label, description) tuples in catalog order, built afresh on
// each call.
PyObject* folder_flag_catalog(PyObject*, PyObject*) {
  const auto& catalog = backend::folder_flag_catalog();
  Ref list(PyList_New(static_cast<Py_ssize_t>(catalog.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < catalog.size(); ++i) {
    const auto& row = catalog[i];
    // The "K" format reads an unsigned long long from the variable arguments, so the cast is
    // needed whatever the width of the row's value.
    PyObject* item = Py_BuildValue("(Ksss)", static_cast<unsigned long long>(row.value), row.name, row.label,
                                   row.description);
    if (!item) return nullptr;
    // Steals the reference to item. If a later row fails, releasing the list frees the tuples
    // stored so far, and the slots still null are skipped.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

namespace {

// Body of both class methods, with the kind fixed at compile time. The class passed as first
// argument is ignored, since the result is a plain FolderFlagOp in either case.
template <FolderFlagOpKind K>
PyObject* op_make(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  const char* fname = K == FolderFlagOpKind::Set ? "FolderFlagOp.set" : "FolderFlagOp.exactly";
  if (!bind_args(fname, {required("flags")}, args, nargs, kw, a)) return nullptr;
  std::uint32_t flags;
  // flags stays uninitialised until to_u32 succeeds, so a failed conversion has to return before
  // it is read.
  if (!convert_arg("flags", [&] { return to_u32(a[0], flags); })) return nullptr;
  return wrap_folder_flag_op(FolderFlagOp{K, flags});
}

// Does no type check of its own: it is reached only through this type's getters and repr, where
// the interpreter has already matched self to the type.
const FolderFlagOp& op_of(PyObject* self) { return unbox<FolderFlagOp>(self); }

PyObject* op_flags(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(op_of(self).flags); }

PyObject* op_kind(PyObject* self, void*) {
  return str_enum("FolderFlagOpKind", backend::folder_flag_op_kind_value(op_of(self).kind));
}

PyObject* op_repr(PyObject* self) {
  const FolderFlagOp& op = op_of(self);
  // The fixed text, eight hex digits and the terminator take 26 bytes, which leaves 38 for the
  // kind name; snprintf would cut a longer one. A flag word of 0x20 prints as 0x00000020.
  char buf[64];
  std::snprintf(buf, sizeof buf, "FolderFlagOp.%s(0x%08x)", backend::folder_flag_op_kind_value(op.kind),
                static_cast<unsigned>(op.flags));
  return PyUnicode_FromString(buf);
}

// METH_CLASS makes these alternative constructors, the only way for Python code to create an
// instance, as the type itself refuses to be called. The doc text before the "--" line is what the
// interpreter exposes as the signature.
PyMethodDef kOpMethods[] = {
    {"set", TDR_FASTCALL(op_make<FolderFlagOpKind::Set>), kFastKw | METH_CLASS,
     "set($cls, flags)\n--\n\nOR-set semantics \xE2\x80\x94 matches the legacy `set_desktop_flags`."},
    {"exactly", TDR_FASTCALL(op_make<FolderFlagOpKind::Exactly>), kFastKw | METH_CLASS,
     "exactly($cls, flags)\n--\n\nExactly-set semantics \xE2\x80\x94 matches the legacy\n"
     "`exactly_set_desktop_flags`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kOpGetSet[] = {
    {"flags", op_flags, nullptr, "Flag word.", nullptr},
    {"kind", op_kind, nullptr, "Operation kind, also accepted in dict and tuple flag operations.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The created type keeps pointers into the method and getset tables, so they need static storage.
// The dealloc must name the same boxed type whose size create_flag_types passes.
PyType_Slot kOpSlots[] = {
    {Py_tp_doc, const_cast<char*>("Folder-flag mutation mode used in\n"
                                  "[`AnimationOptions.before_flags`] / `after_flags`.\n\n"
                                  "Construct via [`FolderFlagOp.set`] (OR-set) or\n"
                                  "[`FolderFlagOp.exactly`] (mask-set).")},
    {Py_tp_methods, kOpMethods},
    {Py_tp_getset, kOpGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(op_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<FolderFlagOp>)},
    {0, nullptr},
};

}  // namespace

// Safe to repeat: an existing type is kept, so objects from earlier imports still share it. After
// a failure the pointer is null and the next call tries again. Without the base-type flag, Python
// code cannot subclass it.
bool create_flag_types() {
  if (g_folder_flag_op_type) return true;
  PyType_Spec spec{"tandril.FolderFlagOp", sizeof(Box<FolderFlagOp>), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kOpSlots};
  g_folder_flag_op_type = make_type(&spec);
  return g_folder_flag_op_type != nullptr;
}

}  // namespace tdr::py
