// Procedural pipeline: passes of a render graph, with parameters and
// intermediate targets.

// All eight fields of the 128-byte instance record.
struct Instance
{
    float4 rect : POSITION0;      // xy: top-left in pixels (before offset); zw: size
    float4 region : TEXCOORD0;    // the icon's artwork in the atlas: xy texel, zw size
    float4 timing : TEXCOORD1;    // x: seconds; y: progress; z: strength; w: seed
    float4 params : TEXCOORD2;    // the first four parameters, or the effect's constants
    float4 geometry : TEXCOORD3;  // xy: body centre from rect.xy; zw: body size
    float4 travel : TEXCOORD4;    // xy: origin - position; zw: target - position
    float4 body : TEXCOORD5;      // atlas region of the body artwork
    float4 label : TEXCOORD6;     // atlas region of the label artwork
};

struct VertexOutput
{
    float4 position : SV_POSITION;
    float2 uv : TEXCOORD0;
    nointerpolation float4 region : TEXCOORD1;
    nointerpolation float4 timing : TEXCOORD2;
    nointerpolation float4 params : TEXCOORD3;
    nointerpolation float4 material : TEXCOORD4;
    float4 color : TEXCOORD5;
    nointerpolation float4 geometry : TEXCOORD6;
};

// The pass's inputs, in the order the pass lists them.
Texture2D<float4> pass_inputs[4] : register(t1);

cbuffer EffectValues : register(b1)
{
    float4 effect_values[4];  // the 16 parameter values, four to an element
};

float parameter(uint i)
{
    return effect_values[i / 4][i % 4];
}

// The artwork at texel `local` of `region`; transparent outside the region.
float4 sample_artwork(float2 local, float4 region)
{
    if (any(local < 0.0) || any(local >= region.zw))
        return float4(0.0, 0.0, 0.0, 0.0);
    return tdr_atlas_sample(local, region);
}

VertexOutput default_vertex(Instance instance, uint vertex_id)
{
    VertexOutput output = (VertexOutput)0;
    float2 uv = tdr_quad_corner(vertex_id);
    output.position = tdr_clip_position(instance.rect.xy + uv * instance.rect.zw);
    output.uv = uv;
    output.region = instance.region;
    output.timing = instance.timing;
    output.params = instance.params;
    output.geometry = instance.geometry;
    output.color = float4(1.0, 1.0, 1.0, 1.0);
    return output;
}

float4 default_pixel(VertexOutput input)
{
    return sample_artwork(input.uv * input.region.zw, input.region);
}
