// Particle vortex: the icon breaks into square particles that shrink into
// round dust and whirl on an ellipse around the icon body, then reassemble.
VertexOutput vertex(Instance instance, uint vertex_id : SV_VertexID)
{
    VertexOutput output;
    float p = instance.timing.y;
    float seed = instance.timing.w;

    // 1. Particle index and quad corner.
    uint particle = vertex_id / 6u;
    float2 corner = tdr_quad_corner(vertex_id);

    // 2. The particle's cell, as the particles prelude lays the grid out.
    uint2 grid = (uint2)clamp(ceil(instance.region.zw / instance.params.x), 1.0, 64.0);
    float2 cell = instance.region.zw / (float2)grid;
    float2 tile = float2((float)(particle % grid.x), (float)(particle / grid.x)) * cell;
    float2 source = tile + cell / 2.0;

    // 3. How far the particle has left its cell, limited by the strength.
    float phase = smoothstep(0.0, 0.2, p) * (1.0 - smoothstep(0.7, 1.0, p));
    float amount = min(phase, instance.timing.z);

    // 4. Two random numbers per particle.
    float random = particle_hash((float)particle + seed * 17.0);
    float second = particle_hash((float)particle * 3.0 + seed * 29.0);

    // 5. Angle on the orbit: a random start plus params.z turns, each
    //    particle at its own speed.
    float angle = random * 6.2831853 + p * instance.params.z * 6.2831853 * (0.7 + 0.6 * second);

    // 6. Orbit radius in body widths, breathing twice over the animation.
    float radius = sqrt(second) * instance.geometry.z * instance.params.y
                 * (0.85 + 0.15 * sin(p * 12.566371 + random * 6.2831853));

    // 7. An ellipse flattened to 75 percent vertically around the body centre.
    float2 orbit = instance.geometry.xy + float2(cos(angle), 0.75 * sin(angle)) * radius;

    // 8.
    float2 centre = lerp(source, orbit, amount);

    // 9. The square cell shrinks to a dot.
    float diameter = max(1.0, min(cell.x, cell.y) * instance.params.w);
    float2 extent = lerp(cell, float2(diameter, diameter), amount);

    // 10.
    output.position = tdr_clip_position(instance.rect.xy + centre + (corner - 0.5) * extent);

    // 11.
    output.uv = corner;
    output.region = instance.region;
    output.tile = float4(tile, cell);
    output.dust = float2(amount, 0.0);
    output.timing = instance.timing;
    output.params = instance.params;
    return output;
}
