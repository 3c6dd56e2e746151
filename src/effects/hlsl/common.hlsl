// Resources shared by every pipeline, and the small helpers the preludes build
// on. Names starting with tdr_ are ours; user code should not define them.

Texture2D<float4> artwork : register(t0);  // the atlas, premultiplied colour
SamplerState artwork_sampler : register(s0);

cbuffer Canvas : register(b0)
{
    float4 dimensions;  // xy: render target size in pixels; zw: atlas size in texels
    float4 offset;      // xy: pixel offset added to every vertex
};

// The two triangles of a quad, as corners of the unit square.
static const float2 tdr_quad_corners[6] =
{
    float2(0.0, 0.0), float2(1.0, 0.0), float2(0.0, 1.0),
    float2(0.0, 1.0), float2(1.0, 0.0), float2(1.0, 1.0)
};

// The corner of vertex `vertex_id` in tdr_quad_corners, without indexing the
// table: a table indexed by a per-vertex value lives in memory on the CPU
// device, read for every vertex, where these comparisons stay in registers.
float2 tdr_quad_corner(uint vertex_id)
{
    uint i = vertex_id % 6u;
    return float2(i == 1u || i >= 4u ? 1.0 : 0.0, i == 2u || i == 3u || i == 5u ? 1.0 : 0.0);
}

// A render-target pixel position (before offset) as a clip-space position.
float4 tdr_clip_position(float2 q)
{
    float2 p = q + offset.xy;
    return float4(p.x / dimensions.x * 2.0 - 1.0, 1.0 - p.y / dimensions.y * 2.0, 0.0, 1.0);
}

// The atlas at texel region.xy + local. Clamping to half a texel inside the
// region keeps bilinear filtering from reaching into a neighbouring cell.
float4 tdr_atlas_sample(float2 local, float4 region)
{
    float2 p = clamp(region.xy + local, region.xy + 0.5, region.xy + region.zw - 0.5);
    return artwork.SampleLevel(artwork_sampler, p / dimensions.zw, 0.0);
}
