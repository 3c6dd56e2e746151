// Particle pixel function shared by particle-vortex and dust-transfer: a
// square cell of the icon that turns into a round dot as dust.x goes to 1.
float4 pixel(VertexOutput input) : SV_Target
{
    // 1. As a particle turns to dust its whole quad takes the colour at the
    //    centre of its cell.
    float2 local = input.tile.xy + lerp(input.uv, float2(0.5, 0.5), input.dust.x) * input.tile.zw;

    // 2. Atlas sample, clamped half a texel inside the icon's own cell.
    float4 colour = tdr_atlas_sample(local, input.region);

    // 3. The square fades into a round dot.
    float r = length(2.0 * input.uv - 1.0);
    float coverage = lerp(1.0, 1.0 - smoothstep(0.55, 1.0, r), input.dust.x);

    // 4. Premultiplied colour scaled by coverage.
    return colour * coverage;
}
