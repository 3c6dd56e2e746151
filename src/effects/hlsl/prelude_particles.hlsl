// Particles pipeline: the icon cut into a grid of cells, each its own
// 6-vertex quad; vertex_id / 6 is the particle.

// The first six fields of the 128-byte instance record.
struct Instance
{
    float4 rect : POSITION0;      // xy: top-left in pixels (before offset); zw: size
    float4 region : TEXCOORD0;    // the icon's artwork in the atlas: xy texel, zw size
    float4 timing : TEXCOORD1;    // x: seconds; y: progress; z: strength; w: seed
    float4 params : TEXCOORD2;    // x: cell size in texels, then the effect's constants
    float4 geometry : TEXCOORD3;  // xy: body centre from rect.xy; zw: body size
    float4 travel : TEXCOORD4;    // xy: origin - position; zw: target - position
};

struct VertexOutput
{
    float4 position : SV_POSITION;
    float2 uv : TEXCOORD0;
    nointerpolation float4 region : TEXCOORD1;
    nointerpolation float4 tile : TEXCOORD2;  // xy: cell's top-left within the icon; zw: cell size
    nointerpolation float2 dust : TEXCOORD3;
    nointerpolation float4 timing : TEXCOORD4;
    nointerpolation float4 params : TEXCOORD5;
};

// A pseudo-random number in [0, 1).
float particle_hash(float v)
{
    return frac(sin(v * 12.9898 + 78.233) * 43758.5453);
}

VertexOutput default_vertex(Instance instance, uint vertex_id)
{
    VertexOutput output;
    uint particle = vertex_id / 6;
    uint2 grid = (uint2)clamp(ceil(instance.region.zw / instance.params.x), 1.0, 64.0);
    float2 cell = instance.region.zw / (float2)grid;
    float2 tile = float2(particle % grid.x, particle / grid.x) * cell;
    float2 uv = tdr_quad_corner(vertex_id);
    output.position = tdr_clip_position(instance.rect.xy + tile + uv * cell);
    output.uv = uv;
    output.region = instance.region;
    output.tile = float4(tile, cell);
    output.dust = float2(0.0, 0.0);
    output.timing = instance.timing;
    output.params = instance.params;
    return output;
}

float4 default_pixel(VertexOutput input)
{
    return tdr_atlas_sample(input.tile.xy + input.uv * input.tile.zw, input.region);
}
