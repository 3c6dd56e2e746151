# tdr_embed_hlsl(<dir> <out_dir> <out_var>): generates effects/hlsl_texts.hpp
# and a source defining one std::string_view per <dir>/<stem>.hlsl.
# (placeholder: the generator lands with the shader assembly)
function(tdr_embed_hlsl dir out_dir out_var)
  file(MAKE_DIRECTORY ${out_dir}/effects)
  file(WRITE ${out_dir}/effects/hlsl_texts.hpp "#pragma once\n")
  file(WRITE ${out_dir}/hlsl_texts.cpp "\n")
  set(${out_var} ${out_dir}/hlsl_texts.cpp PARENT_SCOPE)
endfunction()
