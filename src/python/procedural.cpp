// EffectParameter, RenderTarget, RenderPass and ProceduralSource: plain
// descriptors, copied on the way in and on the way out.

#include <string>
#include <vector>

#include "effects/procedural.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/types.hpp"

namespace tdr::py {

PyTypeObject* g_effect_parameter_type = nullptr;
PyTypeObject* g_render_target_type = nullptr;
PyTypeObject* g_render_pass_type = nullptr;
PyTypeObject* g_procedural_source_type = nullptr;

using effects::EffectParameterDesc;
using effects::ProceduralSourceDesc;
using effects::RenderPassDesc;
using effects::RenderTargetDesc;

PyObject* wrap_procedural_source(effects::ProceduralSourceDesc desc) {
  return box_new(g_procedural_source_type, std::move(desc));
}

namespace {

// Reads any sequence except a str, item by item.
template <class Fn>
bool for_each_item(PyObject* o, Fn&& fn) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "'str' object cannot be converted to a sequence");
    return false;
  }
  Ref seq(PySequence_Fast(o, "expected a sequence"));
  if (!seq) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
    if (!fn(PySequence_Fast_GET_ITEM(seq.get(), i))) return false;
  return true;
}

PyObject* new_list(Py_ssize_t n) { return PyList_New(n); }

// ---- EffectParameter --------------------------------------------------------

PyObject* param_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"name", "default", "min", "max", "kind", nullptr};
  PyObject *name_o, *def_o, *min_o = nullptr, *max_o = nullptr, *kind_o = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOO:EffectParameter", const_cast<char**>(kNames), &name_o,
                                   &def_o, &min_o, &max_o, &kind_o))
    return nullptr;
  if (!min_o || !max_o) {
    PyErr_Format(PyExc_TypeError, "EffectParameter() missing 1 required keyword-only argument: '%s'",
                 min_o ? "max" : "min");
    return nullptr;
  }
  std::string name, kind = "float";
  float def, lo, hi;
  if (!convert_arg("name", [&] { return to_str(name_o, name); }) ||
      !convert_arg("default", [&] { return to_f32(def_o, def); }) ||
      !convert_arg("min", [&] { return to_f32(min_o, lo); }) ||
      !convert_arg("max", [&] { return to_f32(max_o, hi); }) ||
      (kind_o && !convert_arg("kind", [&] { return to_str(kind_o, kind); })))
    return nullptr;
  auto k = effects::parse_param_kind(kind);
  if (!k) return raise(k.error());
  auto desc = effects::make_parameter(std::move(name), def, lo, hi, *k);
  if (!desc) return raise(desc.error());
  return box_new(type, std::move(desc).value());
}

const EffectParameterDesc& param_of(PyObject* self) { return unbox<EffectParameterDesc>(self); }
PyObject* param_name(PyObject* self, void*) { return PyUnicode_FromString(param_of(self).name.c_str()); }
PyObject* param_default(PyObject* self, void*) { return PyFloat_FromDouble(param_of(self).default_value); }
PyObject* param_min(PyObject* self, void*) { return PyFloat_FromDouble(param_of(self).min); }
PyObject* param_max(PyObject* self, void*) { return PyFloat_FromDouble(param_of(self).max); }
PyObject* param_kind(PyObject* self, void*) { return PyUnicode_FromString(effects::param_kind_name(param_of(self).kind)); }

PyGetSetDef kParamGetSet[] = {
    {"name", param_name, nullptr, nullptr, nullptr},   {"default", param_default, nullptr, nullptr, nullptr},
    {"min", param_min, nullptr, nullptr, nullptr},     {"max", param_max, nullptr, nullptr, nullptr},
    {"kind", param_kind, nullptr, nullptr, nullptr},   {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kParamSlots[] = {
    {Py_tp_doc, const_cast<char*>("EffectParameter(name, default, *, min, max, kind='float')\n--\n\n"
                                  "A named, typed parameter of a procedural effect.")},
    {Py_tp_new, reinterpret_cast<void*>(param_new)},
    {Py_tp_getset, kParamGetSet},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<EffectParameterDesc>)},
    {0, nullptr},
};

// ---- RenderTarget -----------------------------------------------------------

PyObject* target_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"width", "height", nullptr};
  PyObject *w_o, *h_o;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:RenderTarget", const_cast<char**>(kNames), &w_o, &h_o))
    return nullptr;
  std::uint32_t w, h;
  if (!convert_arg("width", [&] { return to_u32(w_o, w); }) ||
      !convert_arg("height", [&] { return to_u32(h_o, h); }))
    return nullptr;
  auto desc = effects::make_target(w, h);
  if (!desc) return raise(desc.error());
  return box_new(type, *desc);
}

PyObject* target_width(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(unbox<RenderTargetDesc>(self).width); }
PyObject* target_height(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(unbox<RenderTargetDesc>(self).height); }

PyGetSetDef kTargetGetSet[] = {
    {"width", target_width, nullptr, nullptr, nullptr},
    {"height", target_height, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kTargetSlots[] = {
    {Py_tp_doc, const_cast<char*>("RenderTarget(width, height)\n--\n\n"
                                  "An intermediate render target of a procedural effect, 4 bytes per pixel.")},
    {Py_tp_new, reinterpret_cast<void*>(target_new)},
    {Py_tp_getset, kTargetGetSet},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<RenderTargetDesc>)},
    {0, nullptr},
};

// ---- RenderPass -------------------------------------------------------------

PyObject* pass_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"vertex", "pixel", "vertices", "count_parameter", "multiplier",
                                 "topology", "inputs", "output", "blend", nullptr};
  PyObject* a[9] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOOOOO:RenderPass", const_cast<char**>(kNames), &a[0], &a[1],
                                   &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8]))
    return nullptr;
  RenderPassDesc d;
  std::string topology = "triangles", blend = "over";
  if (!optional_shader_text(a[0], "vertex", d.vertex) || !optional_shader_text(a[1], "pixel", d.pixel))
    return nullptr;
  if (a[2] && !convert_arg("vertices", [&] { return to_u32(a[2], d.vertices); })) return nullptr;
  if (!optional_text(a[3], "count_parameter", d.count_parameter)) return nullptr;
  if (a[4] && !convert_arg("multiplier", [&] { return to_u32(a[4], d.multiplier); })) return nullptr;
  if (a[5] && !convert_arg("topology", [&] { return to_str(a[5], topology); })) return nullptr;
  if (a[6] && a[6] != Py_None && !convert_arg("inputs", [&] {
        return for_each_item(a[6], [&](PyObject* item) {
          std::uint32_t v;
          if (!to_u32(item, v)) return false;
          d.inputs.push_back(v);
          return true;
        });
      }))
    return nullptr;
  if (a[7] && a[7] != Py_None && !convert_arg("output", [&] {
        std::uint32_t v;
        if (!to_u32(a[7], v)) return false;
        d.output = v;
        return true;
      }))
    return nullptr;
  if (a[8] && !convert_arg("blend", [&] { return to_str(a[8], blend); })) return nullptr;
  auto t = effects::parse_topology(topology);
  if (!t) return raise(t.error());
  auto b = effects::parse_blend(blend);
  if (!b) return raise(b.error());
  d.topology = *t;
  d.blend = *b;
  return box_new(type, std::move(d));
}

const RenderPassDesc& pass_of(PyObject* self) { return unbox<RenderPassDesc>(self); }
PyObject* pass_vertex(PyObject* self, void*) { return text_or_none(pass_of(self).vertex); }
PyObject* pass_pixel(PyObject* self, void*) { return text_or_none(pass_of(self).pixel); }
PyObject* pass_vertices(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(pass_of(self).vertices); }
PyObject* pass_count_parameter(PyObject* self, void*) { return text_or_none(pass_of(self).count_parameter); }
PyObject* pass_multiplier(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(pass_of(self).multiplier); }
PyObject* pass_topology(PyObject* self, void*) { return PyUnicode_FromString(effects::topology_name(pass_of(self).topology)); }
PyObject* pass_blend(PyObject* self, void*) { return PyUnicode_FromString(effects::blend_name(pass_of(self).blend)); }
PyObject* pass_output(PyObject* self, void*) {
  const auto& out = pass_of(self).output;
  if (!out) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*out);
}
PyObject* pass_inputs(PyObject* self, void*) {
  const auto& inputs = pass_of(self).inputs;
  Ref list(new_list(static_cast<Py_ssize_t>(inputs.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < inputs.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLongLong(inputs[i]);
    if (!v) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

PyGetSetDef kPassGetSet[] = {
    {"vertex", pass_vertex, nullptr, nullptr, nullptr},
    {"pixel", pass_pixel, nullptr, nullptr, nullptr},
    {"vertices", pass_vertices, nullptr, nullptr, nullptr},
    {"count_parameter", pass_count_parameter, nullptr, nullptr, nullptr},
    {"multiplier", pass_multiplier, nullptr, nullptr, nullptr},
    {"topology", pass_topology, nullptr, nullptr, nullptr},
    {"inputs", pass_inputs, nullptr, nullptr, nullptr},
    {"output", pass_output, nullptr, nullptr, nullptr},
    {"blend", pass_blend, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kPassSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "RenderPass(*, vertex=None, pixel=None, vertices=6, count_parameter=None, multiplier=0, "
                    "topology='triangles', inputs=None, output=None, blend='over')\n--\n\n"
                    "One draw of a procedural effect: its shaders, vertex count, topology,\n"
                    "input targets, output target and blending.")},
    {Py_tp_new, reinterpret_cast<void*>(pass_new)},
    {Py_tp_getset, kPassGetSet},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<RenderPassDesc>)},
    {0, nullptr},
};

// ---- ProceduralSource -------------------------------------------------------

template <class T>
bool read_instances(PyObject* o, const char* arg, PyTypeObject* type, const char* class_name,
                    std::vector<T>& out) {
  return convert_arg(arg, [&] {
    return for_each_item(o, [&](PyObject* item) {
      if (!check_instance(item, type, class_name)) return false;
      out.push_back(unbox<T>(item));
      return true;
    });
  });
}

PyObject* source_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"passes", "parameters", "targets", "body_artwork", "label_artwork", nullptr};
  PyObject *passes, *params = nullptr, *targets = nullptr, *body = nullptr, *label = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOO:ProceduralSource", const_cast<char**>(kNames), &passes,
                                   &params, &targets, &body, &label))
    return nullptr;
  ProceduralSourceDesc d;
  if (!read_instances(passes, "passes", g_render_pass_type, "RenderPass", d.passes)) return nullptr;
  if (params && params != Py_None &&
      !read_instances(params, "parameters", g_effect_parameter_type, "EffectParameter", d.parameters))
    return nullptr;
  if (targets && targets != Py_None &&
      !read_instances(targets, "targets", g_render_target_type, "RenderTarget", d.targets))
    return nullptr;
  if (body && !convert_arg("body_artwork", [&] { return to_bool(body, d.body_artwork); })) return nullptr;
  if (label && !convert_arg("label_artwork", [&] { return to_bool(label, d.label_artwork); })) return nullptr;
  return box_new(type, std::move(d));
}

const ProceduralSourceDesc& source_of(PyObject* self) { return unbox<ProceduralSourceDesc>(self); }

template <class T>
PyObject* list_of(const std::vector<T>& items, PyTypeObject* type) {
  Ref list(new_list(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* o = box_new(type, items[i]);
    if (!o) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), o);
  }
  return list.release();
}

PyObject* source_passes(PyObject* self, void*) { return list_of(source_of(self).passes, g_render_pass_type); }
PyObject* source_parameters(PyObject* self, void*) {
  return list_of(source_of(self).parameters, g_effect_parameter_type);
}
PyObject* source_targets(PyObject* self, void*) { return list_of(source_of(self).targets, g_render_target_type); }
PyObject* source_body(PyObject* self, void*) { return PyBool_FromLong(source_of(self).body_artwork); }
PyObject* source_label(PyObject* self, void*) { return PyBool_FromLong(source_of(self).label_artwork); }

PyGetSetDef kSourceGetSet[] = {
    {"passes", source_passes, nullptr, nullptr, nullptr},
    {"parameters", source_parameters, nullptr, nullptr, nullptr},
    {"targets", source_targets, nullptr, nullptr, nullptr},
    {"body_artwork", source_body, nullptr, nullptr, nullptr},
    {"label_artwork", source_label, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSourceSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "ProceduralSource(passes, *, parameters=None, targets=None, body_artwork=False, "
                    "label_artwork=False)\n--\n\n"
                    "The render graph of a procedural effect: 1 to 8 passes, up to 16\n"
                    "parameters and up to 4 intermediate targets. Checked when compiled.")},
    {Py_tp_new, reinterpret_cast<void*>(source_new)},
    {Py_tp_getset, kSourceGetSet},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<ProceduralSourceDesc>)},
    {0, nullptr},
};

bool make(PyTypeObject*& slot, const char* name, int basicsize, PyType_Slot* slots) {
  if (slot) return true;
  PyType_Spec spec{name, basicsize, 0, Py_TPFLAGS_DEFAULT, slots};
  slot = make_type(&spec);
  return slot != nullptr;
}

}  // namespace

bool create_procedural_types() {
  return make(g_effect_parameter_type, "tandril.EffectParameter", sizeof(Box<EffectParameterDesc>), kParamSlots) &&
         make(g_render_target_type, "tandril.RenderTarget", sizeof(Box<RenderTargetDesc>), kTargetSlots) &&
         make(g_render_pass_type, "tandril.RenderPass", sizeof(Box<RenderPassDesc>), kPassSlots) &&
         make(g_procedural_source_type, "tandril.ProceduralSource", sizeof(Box<ProceduralSourceDesc>),
              kSourceSlots);
}

}  // namespace tdr::py
