// ShaderSource, Shader and Effect, and the built-in shader catalog.

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "effects/catalog.hpp"
#include "effects/effect.hpp"
#include "python/args.hpp"
#include "python/enums.hpp"
#include "python/errors.hpp"
#include "python/types.hpp"

namespace tdr::py {

PyTypeObject* g_shader_source_type = nullptr;
PyTypeObject* g_shader_type = nullptr;
PyTypeObject* g_effect_type = nullptr;

using effects::Effect;
using effects::Shader;
using effects::ShaderSourceDesc;

// Returns a new list of (member, name) pairs in catalog order, the same order that indexes the
// compiled built-ins in effect_builtin.
PyObject* builtin_shader_catalog(PyObject*, PyObject*) {
  const auto& catalog = effects::builtin_catalog();
  Ref list(PyList_New(static_cast<Py_ssize_t>(catalog.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < catalog.size(); ++i) {
    PyObject* item = Py_BuildValue("(ss)", catalog[i].member, catalog[i].name);
    // The list may be only partly filled here. Its remaining slots are null, which list
    // deallocation accepts, so dropping the Ref frees the pairs made so far.
    if (!item) return nullptr;
    // PyList_SET_ITEM takes over the reference to the item, so it must not be released here as
    // well.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

namespace {

// ---- ShaderSource -----------------------------------------------------------

PyObject* source_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The names, the letters of the format and the output pointers must stay in the same order. The
  // $ after the first O makes everything but pixel keyword-only.
  static const char* kNames[] = {"pixel", "vertex", "pipeline", "execution", nullptr};
  PyObject *pixel = nullptr, *vertex = nullptr, *pipeline = nullptr, *execution = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$OOO:ShaderSource", const_cast<char**>(kNames), &pixel,
                                   &vertex, &pipeline, &execution))
    return nullptr;
  ShaderSourceDesc d;
  // Kept when pipeline is omitted. An explicit None does not select it: None goes to to_str like
  // any other value, whereas for execution None means the same as leaving it out.
  std::string pipeline_text = "sprite";
  if (!optional_shader_text(pixel, "pixel", d.pixel) || !optional_shader_text(vertex, "vertex", d.vertex))
    return nullptr;
  if (pipeline && !convert_arg("pipeline", [&] { return to_str(pipeline, pipeline_text); })) return nullptr;
  if (execution && execution != Py_None) {
    if (!convert_arg("execution", [&] {
          if (!check_instance(execution, g_procedural_source_type, "ProceduralSource")) return false;
          d.execution = unbox<effects::ProceduralSourceDesc>(execution);
          return true;
        }))
      return nullptr;
  }
  // Parsed after all the arguments are converted, so a wrong type in execution is reported before
  // an unknown pipeline name.
  auto p = effects::parse_pipeline(pipeline_text);
  if (!p) return raise(p.error());
  d.pipeline = *p;
  return box_new(type, std::move(d));
}

// Boxes into g_shader_source_type and ignores the class it is called on. An unknown name comes
// back as an error from builtin_source and is raised from there.
PyObject* source_builtin(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("ShaderSource.builtin", {required("name")}, args, nargs, kw, a)) return nullptr;
  std::string name;
  if (!convert_arg("name", [&] { return to_str(a[0], name); })) return nullptr;
  auto src = effects::builtin_source(name);
  if (!src) return raise(src.error());
  return box_new(g_shader_source_type, std::move(src).value());
}

const ShaderSourceDesc& source_of(PyObject* self) { return unbox<ShaderSourceDesc>(self); }
PyObject* source_pixel(PyObject* self, void*) { return text_or_none(source_of(self).pixel); }
PyObject* source_vertex(PyObject* self, void*) { return text_or_none(source_of(self).vertex); }
PyObject* source_pipeline(PyObject* self, void*) {
  return str_enum("ShaderPipeline", effects::pipeline_name(source_of(self).pipeline));
}
// None for a source that has no procedural description, which is how source_new leaves it when
// execution is omitted or None.
PyObject* source_execution(PyObject* self, void*) {
  const auto& e = source_of(self).execution;
  if (!e) Py_RETURN_NONE;
  return wrap_procedural_source(*e);
}

// The method and getset tables must have static lifetime, because the finished type goes on
// pointing into them. The all-null entry ends each table.
PyMethodDef kSourceMethods[] = {
    {"builtin", TDR_FASTCALL(source_builtin), kFastKw | METH_CLASS,
     "builtin($cls, name)\n--\n\nThe source of a built-in effect, by name."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kSourceGetSet[] = {
    {"pixel", source_pixel, nullptr, nullptr, nullptr},
    {"vertex", source_vertex, nullptr, nullptr, nullptr},
    {"pipeline", source_pipeline, nullptr, nullptr, nullptr},
    {"execution", source_execution, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSourceSlots[] = {
    {Py_tp_doc, const_cast<char*>("ShaderSource(pixel=None, *, vertex=None, pipeline='sprite', execution=None)\n--\n\n"
                                  "Uncompiled HLSL of an effect: the bodies of its pixel and vertex\n"
                                  "functions, the pipeline they run in and, for procedural effects,\n"
                                  "the render graph.")},
    {Py_tp_new, reinterpret_cast<void*>(source_new)},
    {Py_tp_methods, kSourceMethods},
    {Py_tp_getset, kSourceGetSet},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<ShaderSourceDesc>)},
    {0, nullptr},
};

// ---- Shader -----------------------------------------------------------------

PyObject* shader_compile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("Shader.compile", {required("source")}, args, nargs, kw, a)) return nullptr;
  // A native copy of what is to be compiled. A string fills only pixel and leaves the other fields
  // at their defaults; a ShaderSource is copied whole, so the compile below reads nothing from the
  // Python object.
  ShaderSourceDesc desc;
  if (!convert_arg("source", [&] {
        if (PyUnicode_Check(a[0])) {
          std::string pixel;
          if (!to_shader_text(a[0], "source", pixel)) return false;
          desc.pixel = std::move(pixel);
          return true;
        }
        if (!check_instance(a[0], g_shader_source_type, "ShaderSource")) return false;
        desc = source_of(a[0]);
        return true;
      }))
    return nullptr;
  auto compiler = platform::default_hlsl_compiler();
  // The compiler touches no Python object: other threads run meanwhile.
  std::optional<CoreResult<Shader>> result;
  // This macro opens a C++ block that Py_END_ALLOW_THREADS closes, so the result has to be
  // declared before it to outlive it. No Python API may be called in between; the error is
  // therefore raised only after the end macro.
  Py_BEGIN_ALLOW_THREADS
  result.emplace(effects::compile_shader(desc, *compiler));
  Py_END_ALLOW_THREADS
  if (!result->ok()) return raise(result->error());
  return box_new(g_shader_type, std::move(*result).value());
}

PyObject* shader_bytecode_size(PyObject* self, void*) {
  return PyLong_FromSize_t(unbox<Shader>(self).bytecode_size());
}

PyMethodDef kShaderMethods[] = {
    {"compile", TDR_FASTCALL(shader_compile), kFastKw | METH_CLASS,
     "compile($cls, source)\n--\n\n"
     "Compile a `ShaderSource`, or a plain string taken as the pixel function\n"
     "of a sprite effect. Other Python threads keep running meanwhile."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kShaderGetSet[] = {
    {"bytecode_size", shader_bytecode_size, nullptr,
     "Size in bytes of the compiled vertex and pixel programs together.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no Py_tp_new slot: a Shader is made only by box_new, in Shader.compile and
// Effect.builtin, so its box always starts from a finished compile.
PyType_Slot kShaderSlots[] = {
    {Py_tp_doc, const_cast<char*>("A compiled effect shader, shared by every effect made from it.")},
    {Py_tp_methods, kShaderMethods},
    {Py_tp_getset, kShaderGetSet},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Shader>)},
    {0, nullptr},
};

// ---- Effect -----------------------------------------------------------------

// A tuple of exactly four floats; lists and other sequences are refused.
bool params_tuple(PyObject* o, std::array<float, 4>& out) {
  // The type is checked before the length, so a list of four floats gives a TypeError, while a
  // tuple of three gives a ValueError that names the length 3.
  if (!PyTuple_Check(o)) {
    Ref name(PyType_GetName(Py_TYPE(o)));
    if (!name) return false;
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'tuple'", name.get());
    return false;
  }
  if (PyTuple_GET_SIZE(o) != 4) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 4, but got tuple of length %zd", PyTuple_GET_SIZE(o));
    return false;
  }
  // Stops at the first item that fails, with the earlier ones already written to out. effect_new
  // then drops its local array, so no partial set gets further.
  for (Py_ssize_t i = 0; i < 4; ++i)
    if (!to_f32(PyTuple_GET_ITEM(o, i), out[static_cast<size_t>(i)])) return false;
  return true;
}

// Appends the pairs of a dict in its iteration order. On failure out may hold the pairs converted
// so far; the caller discards them.
bool parameters_dict(PyObject* o, std::vector<std::pair<std::string, double>>& out) {
  if (!PyDict_Check(o)) {
    Ref name(PyType_GetName(Py_TYPE(o)));
    if (!name) return false;
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'dict'", name.get());
    return false;
  }
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(o, &pos, &k, &v)) {
    // PyDict_Next lends its references. Holding our own keeps the key and value alive through the
    // conversions, even if the dict lets go of them meanwhile.
    Ref keep_k = Ref::borrow(k), keep_v = Ref::borrow(v);
    std::string key;
    double value;
    if (!to_str(k, key) || !to_f64(v, value)) return false;
    out.emplace_back(std::move(key), value);
  }
  return true;
}

// Also the last step of Effect.builtin, which calls it with a one-item tuple and the caller's
// keywords. Arguments are converted in a fixed order, so with several bad ones the first in that
// order is reported. Rules that span several arguments are left to make_effect, whose error is
// raised here.
PyObject* effect_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"shader", "params", "parameters", "envelope", "padding_px", "seed", nullptr};
  PyObject *shader, *params = nullptr, *parameters = nullptr, *envelope = nullptr, *padding = nullptr,
                    *seed = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOO:Effect", const_cast<char**>(kNames), &shader, &params,
                                   &parameters, &envelope, &padding, &seed))
    return nullptr;
  if (!convert_arg("shader", [&] { return check_instance(shader, g_shader_type, "Shader"); })) return nullptr;
  effects::EffectArgs ea;
  // Omitted and None both leave the field in ea untouched, so make_effect can tell "not given"
  // from four zeros.
  if (params && params != Py_None) {
    std::array<float, 4> p{};
    if (!convert_arg("params", [&] { return params_tuple(params, p); })) return nullptr;
    ea.params = p;
  }
  if (parameters && parameters != Py_None) {
    std::vector<std::pair<std::string, double>> named;
    if (!convert_arg("parameters", [&] { return parameters_dict(parameters, named); })) return nullptr;
    ea.parameters = std::move(named);
  }
  if (envelope && envelope != Py_None) {
    if (!convert_arg("envelope", [&] { return check_instance(envelope, g_curve_type, "Curve"); })) return nullptr;
    ea.envelope = unbox<motion::Curve>(envelope);
  }
  // An omitted padding_px or seed keeps the default of EffectArgs. Neither has a None test, so an
  // explicit None goes to the converter.
  if (padding && !convert_arg("padding_px", [&] { return to_u32(padding, ea.padding_px); })) return nullptr;
  if (seed && !convert_arg("seed", [&] { return to_f32(seed, ea.seed); })) return nullptr;
  auto effect = effects::make_effect(unbox<Shader>(shader), std::move(ea));
  if (!effect) return raise(effect.error());
  return box_new(type, std::move(effect).value());
}

// The built-ins compiled so far, by catalog index: each is compiled once per
// process and shared by every effect made with Effect.builtin.
struct BuiltinShaders {
  // Guards compiled, and is held during a compile too, so two threads asking for the same built-in
  // do not both compile it. The cost is that requests for different built-ins also wait for each
  // other.
  std::mutex mutex;
  // Indexed by catalog position, so the catalog must not grow past the size of this array. An
  // empty slot means not compiled successfully yet.
  std::array<std::optional<Shader>, 5> compiled;
};

BuiltinShaders& builtin_shaders() {
  // Built on first use; C++ makes that initialization happen once even when several threads arrive
  // together, which matters because callers come here without the GIL.
  static BuiltinShaders shaders;
  return shaders;
}

PyObject* effect_builtin(PyObject* cls, PyObject* args, PyObject* kwargs) {
  PyObject* name_obj = nullptr;
  // Only the positional arguments are parsed here, exactly one name. The keywords are checked
  // later by effect_new, after the shader has been obtained, so a misspelled option is reported
  // only then.
  if (!PyArg_ParseTuple(args, "O:Effect.builtin", &name_obj)) return nullptr;
  std::string name;
  if (!convert_arg("name", [&] { return to_str(name_obj, name); })) return nullptr;
  const auto& catalog = effects::builtin_catalog();
  // The catalog size stands for "not found": with four entries, matches give 0 to 3, and a 4 left
  // after the loop means no match. The comparison is exact and uses the name field, not member.
  std::size_t index = catalog.size();
  for (std::size_t i = 0; i < catalog.size(); ++i)
    if (name == catalog[i].name) index = i;
  if (index == catalog.size()) {
    return raise(CoreError::make(ErrorKind::InvalidEffect, "unknown built-in shader: " + name));
  }

  std::optional<CoreResult<Shader>> result;
  Py_BEGIN_ALLOW_THREADS
  BuiltinShaders& shaders = builtin_shaders();
  // Taken only after the GIL is released. The end macro takes the GIL back before the block closes
  // and this lock is freed, so a thread that waited here while holding the GIL would deadlock with
  // the one compiling.
  std::lock_guard lock(shaders.mutex);
  std::optional<Shader>& slot = shaders.compiled[index];
  if (slot) {
    result.emplace(*slot);
  } else {
    auto source = effects::builtin_source(name);
    if (!source) {
      result.emplace(fail(std::move(source).error()));
    } else {
      result.emplace(effects::compile_shader(*source, *platform::default_hlsl_compiler()));
      // Only a success is stored. After a failure the slot stays empty and the next call compiles
      // again.
      if (result->ok()) slot = result->value();
    }
  }
  Py_END_ALLOW_THREADS
  if (!result->ok()) return raise(result->error());
  // Each call boxes a new Python Shader around the shared native one, so that effect_new can take
  // it like a shader passed by the user.
  Ref shader(box_new(g_shader_type, std::move(*result).value()));
  if (!shader) return nullptr;
  Ref shader_args(PyTuple_Pack(1, shader.get()));
  if (!shader_args) return nullptr;
  // The shader fills the first positional place, so a caller who also passes shader as a keyword
  // gets the TypeError for an argument given twice.
  return effect_new(reinterpret_cast<PyTypeObject*>(cls), shader_args.get(), kwargs);
}

PyMethodDef kEffectMethods[] = {
    {"builtin", TDR_FASTCALL(effect_builtin),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "builtin($cls, name, /, **options)\n--\n\n"
     "An effect of a built-in shader, by name (\"glitch\") or `BuiltinShader` member.\n"
     "The options are those of `Effect` (params, parameters, envelope, padding_px,\n"
     "seed). Each built-in is compiled once per process and shared:\n"
     "`Effect.builtin(\"glitch\", seed=3.0)` is\n"
     "`Effect(Shader.compile(ShaderSource.builtin(\"glitch\")), seed=3.0)`."},
    {nullptr, nullptr, 0, nullptr},
};

const Effect& effect_of(PyObject* self) { return unbox<Effect>(self); }

// The constants are stored as 32-bit floats and widened here, so a value may not read back as it
// was written: 0.1 comes out as 0.10000000149011612.
PyObject* effect_params(PyObject* self, void*) {
  const auto& p = effect_of(self).params;
  return Py_BuildValue("(dddd)", static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2]),
                       static_cast<double>(p[3]));
}

PyObject* effect_padding(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(effect_of(self).padding_px); }

// Builds a new dict on every read, so changing the returned dict does not change the effect.
PyObject* effect_parameters(PyObject* self, void*) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, value] : effect_of(self).parameters()) {
    Ref v(PyFloat_FromDouble(value));
    // PyDict_SetItemString takes its own reference to the value, unlike PyList_SET_ITEM, so v
    // still releases ours.
    if (!v || PyDict_SetItemString(dict.get(), name.c_str(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyGetSetDef kEffectGetSet[] = {
    {"params", effect_params, nullptr, nullptr, nullptr},
    {"padding_px", effect_padding, nullptr, nullptr, nullptr},
    {"parameters", effect_parameters, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kEffectSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Effect(shader, *, params=None, parameters=None, envelope=None, padding_px=16, seed=0.0)\n--\n\n"
                    "A compiled shader with the values of one use: four constants (or named\n"
                    "parameters of a procedural shader), a strength envelope, a margin around\n"
                    "the icon and a seed.")},
    {Py_tp_new, reinterpret_cast<void*>(effect_new)},
    {Py_tp_methods, kEffectMethods},
    {Py_tp_getset, kEffectGetSet},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Effect>)},
    {0, nullptr},
};

// Creates a type unless its slot is already filled. On failure the slot stays null with the
// exception set by make_type, so a later call tries again.
bool make(PyTypeObject*& slot, const char* name, int basicsize, unsigned flags, PyType_Slot* slots) {
  if (slot) return true;
  PyType_Spec spec{name, basicsize, 0, flags, slots};
  slot = make_type(&spec);
  return slot != nullptr;
}

}  // namespace

bool create_effect_types() {
  // The T in sizeof(Box<T>) must match the T of box_dealloc in the slots and of unbox in the
  // getters, or objects would be read and freed with the wrong layout. The chain stops at the
  // first failure; types already made are kept, and a repeated call goes on from the missing one.
  return make(g_effect_type, "tandril.Effect", sizeof(Box<Effect>), Py_TPFLAGS_DEFAULT, kEffectSlots) &&
         make(g_shader_type, "tandril.Shader", sizeof(Box<Shader>),
              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kShaderSlots) &&
         make(g_shader_source_type, "tandril.ShaderSource", sizeof(Box<ShaderSourceDesc>), Py_TPFLAGS_DEFAULT,
              kSourceSlots);
}

}  // namespace tdr::py
