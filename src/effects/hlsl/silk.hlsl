// Silk flow: the icon dissolves at the origin into silk ribbons coloured from
// its own pixels that stream along folding paths to the target, where the
// icon and its label fade back in.
//
// This one text is compiled twice, as the vertex program and as the pixel
// program. Both compilers only generate code reachable from the entry point,
// so the derivative in `pixel` never reaches the vertex program; everything
// else here is legal in both stages (atlas reads are SampleLevel, mip 0).
//
// Vertex order of the pass: four artwork quads (source body, source label,
// destination body, destination label), then 128 segment quads per strand of
// the halo ribbons, then the same for the core ribbons. Primitives blend in
// that order, so the artwork lies beneath all halos and halos beneath cores.
//
// What a vertex hands on: every pixel input but uv is the same over a
// primitive, and the two kinds of primitive need different ones, so a ribbon
// carries its pigment in `region` and the density parameter in `material.w`,
// which only artwork reads otherwise. Both are flat, where `color` would be
// interpolated, and `params` and `color` are not used at all: each input a
// pixel program reads costs the CPU device set-up work for every triangle.

// Atlas colour at `local` within `region`, clamped half a texel inside it:
// never transparent, so ribbons keep a colour at the icon's edge.
float4 ribbon_sample(float2 local, float4 region)
{
    return tdr_atlas_sample(local, region);
}

// A point of a strand's path in pixels, `along` in [0, 1] from the body centre
// at the origin to the body centre at the target.
float2 ribbon_center(Instance instance, float along, float strand)
{
    float p = instance.timing.y;
    float seed = instance.timing.w;

    // 1. Frame of the journey.
    float2 displacement = instance.travel.zw - instance.travel.xy;
    float travel_length = length(displacement);
    float2 forward = float2(1.0, 0.0);
    if (travel_length > 0.001)
        forward = displacement / travel_length;
    float2 lateral = float2(-forward.y, forward.x);

    // 2.
    float s = seed * 0.17;

    // 3. Folds travel along the path over time.
    float phase = along * 6.2831853 * instance.params.z - 5.0 * p + s + 0.24 * strand;

    // 4.
    float fold = sin(phase + 1.4 * sin(0.61 * phase + s));
    float secondary = sin(1.83 * phase + 0.43 * strand + s);

    // 5. No bend at either end.
    float taper = pow(max(0.0, sin(along * 3.14159265)), 0.7);

    // 6. Strands spread evenly from -0.5 to 0.5.
    float separation = strand / max(1.0, instance.params.x - 1.0) - 0.5;

    // 7.
    float spread = instance.geometry.z * instance.params.y;

    // 8.
    float2 bend = lateral * (0.55 * fold + 0.16 * secondary + 0.85 * separation)
                + forward * 0.55 * cos(0.92 * phase + separation);

    // 9. Kept exact: the icon rectangle's top-left at the origin.
    precise float2 source_origin = instance.rect.xy + instance.travel.xy;
    return source_origin + instance.geometry.xy + displacement * along + bend * spread * taper;
}

// Fade window (a, b) of each artwork layer: source body, source label,
// destination body, destination label. Chosen, not indexed, for the reason
// tdr_quad_corner gives.
float2 silk_artwork_fade(uint layer)
{
    return layer == 0u ? float2(0.06, 0.34)
         : layer == 1u ? float2(0.01, 0.16)
         : layer == 2u ? float2(0.70, 0.96)
                       : float2(0.91, 1.0);
}

VertexOutput vertex(Instance instance, uint vertex_id : SV_VertexID)
{
    VertexOutput output = (VertexOutput)0;
    float2 corner = tdr_quad_corner(vertex_id);
    output.timing = instance.timing;
    output.geometry = instance.geometry;
    float strength = saturate(instance.timing.z);
    float p = instance.timing.y;
    float2 position;

    if (vertex_id < 24u)
    {
        // Artwork quads.
        uint layer = vertex_id / 6u;
        bool destination = layer >= 2u;
        bool is_label = (layer & 1u) != 0u;

        // 1.
        output.region = is_label ? instance.label : instance.body;
        output.uv = corner;

        // 2. The source fades out early, the destination in late.
        float2 fade_window = silk_artwork_fade(layer);
        float ramp = smoothstep(fade_window.x, fade_window.y, p);
        float visibility = destination ? ramp : 1.0 - ramp;

        // 3. Below full strength the source stays partly visible.
        output.material = float4(0.0,
                                 visibility * strength + (destination ? 0.0 : 1.0 - strength),
                                 destination ? 1.0 : -1.0,
                                 is_label ? 1.0 : 0.0);

        // 4.
        float2 endpoint = destination ? instance.travel.zw : instance.travel.xy;
        position = instance.rect.xy + endpoint * strength + corner * instance.rect.zw;
    }
    else
    {
        // Ribbon quads: the first 128 * n are halos, the rest cores.
        uint quad = (vertex_id - 24u) / 6u;
        uint n = (uint)instance.params.x;
        uint segment = quad % 128u;
        uint strand_index = (quad / 128u) % n;
        bool halo = quad / (128u * n) == 0u;
        float strand = (float)strand_index;

        // 1.
        float coordinate = ((float)segment + corner.x) / 128.0;

        // 2. The ribbon covers the stretch [tail, head] of the path.
        float tail = smoothstep(0.45, 0.98, p);
        float head = smoothstep(0.04, 0.60, p);
        float along = lerp(tail, head, coordinate);

        // 3.
        float2 centre = ribbon_center(instance, along, strand);
        float2 previous = ribbon_center(instance, max(0.0, along - 0.003), strand);
        float2 next = ribbon_center(instance, min(1.0, along + 0.003), strand);

        // 4.
        float2 tangent = next - previous;
        float2 normal = float2(0.0, 1.0);
        if (length(tangent) > 0.00001)
            normal = normalize(float2(-tangent.y, tangent.x));

        // 5.
        float flutter = 0.72 + 0.28 * sin(19.0 * along + 1.7 * strand - 8.0 * p);
        float taper = pow(max(0.0, sin(coordinate * 3.14159265)), 0.55);

        // 6.
        float width = instance.geometry.z * (0.22 + 0.055 * sin(2.7 * strand)) * flutter * taper;
        if (halo)
            width *= 2.0;

        // 7. A ribbon never gets wider than its bend allows.
        float2 incoming = centre - previous;
        float2 outgoing = next - centre;
        float turn = abs(incoming.x * outgoing.y - incoming.y * outgoing.x)
                   / max(0.000001, length(incoming) * length(outgoing));
        float bend_radius = length(tangent) / max(0.0001, 2.0 * turn);
        width = min(width, max(0.75, 0.55 * bend_radius));

        // 8.
        position = centre + normal * (2.0 * corner.y - 1.0) * width;
        output.uv = float2(along, corner.y);

        // 9.
        float fade = smoothstep(0.04, 0.25, p) * (1.0 - smoothstep(0.77, 0.99, p));
        output.material = float4(halo ? 2.0 : 1.0, fade * strength * taper, strand, instance.params.w);

        // 10. Pigment: eight samples of the body around a point picked by the
        //     strand on a golden-angle spiral.
        float angle = 2.399963 * strand;
        float r = strand_index == 0u ? 0.0 : 0.30;
        float2 c = float2(0.5, 0.5) + float2(cos(angle), sin(angle)) * r;
        float4 sum = float4(0.0, 0.0, 0.0, 0.0);
        [unroll]
        for (uint k = 0u; k < 8u; ++k)
        {
            float spoke = 2.399963 * (float)k;
            float2 local = instance.geometry.xy
                         + (c + float2(cos(spoke), sin(spoke)) * 0.035 - 0.5) * instance.geometry.zw;
            sum += ribbon_sample(local, instance.body);
        }

        // 11. Unpremultiply, then lift dark colours towards full brightness.
        float3 colour = float3(0.3, 0.55, 0.9);
        if (sum.a > 0.0001)
            colour = sum.rgb / sum.a;
        float m = max(colour.r, max(colour.g, colour.b));
        colour = lerp(colour, colour / max(0.35, m), 0.35);
        output.region = float4(colour, saturate(0.5 * sum.a));
    }

    output.position = tdr_clip_position(position);
    return output;
}

// Artwork and ribbons are one program, and a device that shades a block of
// pixels at once may run both paths for every pixel (the CPU device does).
// So the two share their sines: each of the six takes the artwork's argument
// on artwork and the ribbon's on a ribbon, and only the texture read and the
// ribbon's powers are left to one path alone.
float4 pixel(VertexOutput input) : SV_Target
{
    float p = input.timing.y;
    bool artwork = input.material.x < 0.5;

    // Artwork 1. q: coordinates across the icon body.
    float fade = input.material.y;
    float2 local = input.uv * input.region.zw;
    float2 q = (local - input.geometry.xy) / input.geometry.zw + 0.5;

    // Ribbon; material.x is 2 for a halo, 1 for a core, material.w the
    // density; region is its pigment.
    bool halo = input.material.x > 1.5;

    // Ribbon 1.
    float across = 2.0 * input.uv.y - 1.0;
    float along = input.uv.x;
    float strand = input.material.z;

    // Ribbon 2.
    float phase = 36.0 * along - 8.0 * input.timing.y + strand;

    // The sines, in the order their arguments allow.
    float wave_a = sin(artwork ? 23.0 * q.y + 9.0 * p : 7.0 * across + 21.0 * along);
    float wave_b = sin(artwork ? 9.0 * q.y : 0.7 * phase);
    float wave_c = sin(artwork ? 15.0 * q.y : phase);
    float wave_d = sin(artwork ? 12.0 * q.x + 2.0 * wave_b : phase + wave_a);

    // Ribbon 3.
    float warp = across + 0.07 * wave_d;
    float edge = saturate(1.0 - abs(warp));

    // Ribbon 5. (f)
    float f = 24.0 * warp + 2.0 * wave_c + 11.0 * along;

    // The artwork's second sine is its cosine, a quarter turn on.
    float wave_e = sin(artwork ? saturate(fade) * 3.14159265 : 8.0 * warp + 2.0 * wave_b + 13.0 * along);
    float wave_f = sin(artwork ? 19.0 * q.x - 7.0 * p + 1.57079633 : f);

    if (artwork)
    {
        // 2. The body dissolves and reappears in a noisy pattern.
        if (input.material.w < 0.5)
        {
            float deformation = wave_e * input.timing.z;
            local += float2(wave_a, wave_f) * deformation * input.geometry.zw * 0.06;
            float pattern = 0.5 + 0.25 * wave_d + 0.25 * wave_c;
            fade = smoothstep(0.65 * pattern, 0.65 * pattern + 0.35, fade);
        }

        // 3.
        return ribbon_sample(local, input.region) * fade;
    }

    // 4.
    float grain = 0.5 + 0.5 * wave_e;

    // 5. Fine filaments fade where they would alias.
    float filament = pow(0.5 + 0.5 * wave_f, 7.0) / (1.0 + 2.0 * fwidth(f));

    // 6.
    float density = pow(edge, 0.75) * (0.58 + 0.24 * grain) + 0.18 * filament * pow(edge, 0.4);

    // 7.
    float alpha = (halo ? 0.13 * (edge * edge * edge) : 0.90 * density) * input.material.y * input.material.w * input.region.a;

    // 8. A bright rim near the ribbon's edges.
    float rim_base = saturate(1.0 - 9.0 * abs(abs(warp) - 0.70));
    float rim = rim_base * rim_base * rim_base;

    // 9.
    float3 colour = input.region.rgb * (0.80 + 0.20 * grain);
    colour = lerp(colour, sqrt(saturate(input.region.rgb)), saturate(0.8 * rim + 0.45 * filament));

    // 10. Premultiplied.
    return float4(saturate(colour) * saturate(alpha), saturate(alpha));
}
