// Sprite pipeline: one 6-vertex quad per icon.

// The first four fields of the 128-byte instance record.
struct Instance
{
    float4 rect : POSITION0;    // xy: top-left in pixels (before offset); zw: size
    float4 region : TEXCOORD0;  // the icon's artwork in the atlas: xy texel, zw size
    float4 timing : TEXCOORD1;  // x: seconds; y: progress; z: strength; w: seed
    float4 params : TEXCOORD2;  // the effect's four constants
};

struct VertexOutput
{
    float4 position : SV_POSITION;
    float2 uv : TEXCOORD0;
    nointerpolation float4 region : TEXCOORD1;
    nointerpolation float4 timing : TEXCOORD2;
    nointerpolation float4 params : TEXCOORD3;
};

// The icon at uv in [0, 1]; transparent outside it.
float4 sample_icon(float2 uv, VertexOutput input)
{
    if (any(uv < 0.0) || any(uv > 1.0))
        return float4(0.0, 0.0, 0.0, 0.0);
    return tdr_atlas_sample(uv * input.region.zw, input.region);
}

float4 default_pixel(VertexOutput input)
{
    return sample_icon(input.uv, input);
}

VertexOutput default_vertex(Instance instance, uint vertex_id)
{
    VertexOutput output;
    float2 uv = tdr_quad_corner(vertex_id);
    output.position = tdr_clip_position(instance.rect.xy + uv * instance.rect.zw);
    output.uv = uv;
    output.region = instance.region;
    output.timing = instance.timing;
    output.params = instance.params;
    return output;
}
