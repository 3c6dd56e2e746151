// Dust transfer: the icon dissolves into dust that flies from the origin to
// the target in a sweep, on turbulent arched paths, and reassembles there.
VertexOutput vertex(Instance instance, uint vertex_id : SV_VertexID)
{
    float p = instance.timing.y;
    float seed = instance.timing.w;

    // 1. The prelude's cell layout gives uv, region, tile, timing and params.
    VertexOutput output = default_vertex(instance, vertex_id);
    uint particle = vertex_id / 6u;
    float2 cell = output.tile.zw;
    float2 source = output.tile.xy + cell / 2.0;

    // 2. Two random numbers per particle.
    float random = particle_hash((float)particle + seed * 17.0);
    float second = particle_hash((float)particle * 3.0 + seed * 29.0);

    // 3. The seed picks one sweep direction for the whole icon.
    uint side = (uint)(particle_hash(seed * 7.0 + 13.0) * 4.0);
    float2 direction;
    if (side == 0u)
        direction = float2(1.0, 0.0);
    else if (side == 1u)
        direction = float2(-1.0, 0.0);
    else if (side == 2u)
        direction = float2(0.0, 1.0);
    else
        direction = float2(0.0, -1.0);

    // 4. Position along the sweep, slightly jittered.
    float order = saturate(0.5 + dot(source / instance.region.zw - 0.5, direction) + (random - 0.5) * 0.08);

    // 5. Each particle's schedule.
    float release = 0.02 + 0.26 * order;
    float arrival = 0.72 + 0.26 * order;

    // 6. Flight progress, and how much of a dot the particle is.
    float flight = smoothstep(release, arrival, p);
    float dust = smoothstep(release, release + 0.10, p) * (1.0 - smoothstep(arrival - 0.10, arrival, p));

    // 7. Frame of the flight; without a journey the sweep direction leads.
    float2 displacement = instance.travel.zw - instance.travel.xy;
    float travel_length = length(displacement);
    float2 forward = direction;
    if (travel_length > 0.001)
        forward = displacement / travel_length;
    float2 lateral = float2(-forward.y, forward.x);

    // 8. Zero at both ends of the flight, largest in the middle.
    float arch_base = sin(flight * 3.14159265);
    float arch = arch_base * arch_base;

    // 9.
    float phase = random * 6.2831853;
    float wave = flight * instance.params.z * 6.2831853;
    float spread = instance.geometry.z * instance.params.y * 0.35;

    // 10.
    float2 turbulence = lateral * ((second - 0.5) * 1.5 + 0.35 * sin(wave + phase) + 0.15 * sin(1.7 * wave + 2.0 * phase))
                      + forward * 0.25 * sin(0.7 * wave + phase);

    // 11. The icon rectangle's top-left at the origin. Kept exact so that at
    //     full strength the path does not depend on the current position.
    float strength = saturate(instance.timing.z);
    precise float2 source_origin = instance.rect.xy + instance.travel.xy;

    // 12.
    float2 transport = displacement * flight + turbulence * spread * arch;
    float amount = dust * strength;

    // 13.
    float diameter = max(1.0, min(cell.x, cell.y) * instance.params.w * (0.65 + 0.35 * second));
    float2 extent = lerp(cell, float2(diameter, diameter), amount);

    // 14.
    output.position = tdr_clip_position(lerp(instance.rect.xy, source_origin, strength) + source
                                    + transport * strength + (output.uv - 0.5) * extent);
    output.dust = float2(amount, 0.0);
    return output;
}
