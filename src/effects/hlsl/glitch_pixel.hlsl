// Glitch: horizontal bands that jump sideways at random moments, with a
// red/blue channel split. The sprite wrapper clamps the result to a valid
// premultiplied colour and cross-fades it with the plain icon by strength.
float4 pixel(VertexOutput input) : SV_Target
{
    // 1. Cut the icon into bands params.z texels high.
    float row = floor(input.uv.y * input.region.w / max(1.0, input.params.z));

    // 2. The pattern changes params.w times per second.
    float moment = floor(input.timing.x * max(1.0, input.params.w));

    // 3. One random value per band and moment.
    float band_noise = frac(sin(row * 12.9898 + moment * 78.233 + input.timing.w) * 43758.5453);

    // 4. Only bands at or above 0.65 move, by 0.3 to 1 times params.x texels.
    float displacement = (2.0 * band_noise - 1.0) * input.params.x * step(0.65, band_noise);

    // 5. Shift and split in icon coordinates.
    float2 shifted = input.uv + float2(displacement / input.region.z, 0.0);
    float2 split = float2(input.params.y / input.region.z, 0.0);

    // 6. Three samples, transparent outside the icon.
    float4 red = sample_icon(shifted + split, input);
    float4 green = sample_icon(shifted, input);
    float4 blue = sample_icon(shifted - split, input);

    // 7. Recombine the channels; coverage is the widest of the three.
    return float4(red.r, green.g, blue.b, max(red.a, max(green.a, blue.a)));
}
