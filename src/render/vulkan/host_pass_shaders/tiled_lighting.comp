#version 450
// The tiled deferred lighting: each workgroup lights one tile of 16 x 16 pixels. The tile's
// depth range culls the game's lights into lit, shadowed and coarse lists and its reflection
// volumes into a probe list; the light lists go to the tile-lists buffer. Each thread then
// lights its pixel from the G-buffer (the sun, the tile's lights, ambient light, reflections of
// probes, the sky and reflection cards), writes its diffuse light and specular factor, and adds
// everything to the frame. The resources are the game shader's, in its order.
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

// Contact shadows, a softer attenuation curve and wrapped diffuse light.
layout(constant_id = 0) const uint ENHANCED = 0;

layout(push_constant) uniform AuxData {
    float xoffset;
    float yoffset;
    float xscale;
    float yscale;
    uvec4 buf_offsets0;
    uvec4 buf_offsets1;
    uvec2 buf_offsets2;
    float jitter_x;
    float jitter_y;
} aux;

layout(set = 0, binding = 0, std430) readonly buffer FrameC { uint words[]; } frame_c;
layout(set = 0, binding = 1, std430) readonly buffer CullLights { float values[]; } cull_lights;
layout(set = 0, binding = 2, std430) readonly buffer CullVolumes { float values[]; } cull_volumes;
layout(set = 0, binding = 3, std430) writeonly buffer TileLists { uint16_t entries[]; } tile_lists;
layout(set = 0, binding = 4, std430) readonly buffer Lights { uint words[]; } lights;
layout(set = 0, binding = 5, std430) readonly buffer Probes { float values[]; } probes;
layout(set = 0, binding = 6, std430) readonly buffer Cards { float values[]; } cards;
layout(set = 0, binding = 7, std430) readonly buffer UserData { uint words[]; } user_data;
layout(set = 0, binding = 8) uniform texture2D depth_image;
layout(set = 0, binding = 9) uniform texture2D gbuffer0;
layout(set = 0, binding = 10) uniform texture2D gbuffer1;
layout(set = 0, binding = 11) uniform texture2D sun_shadow;
layout(set = 0, binding = 12) uniform texture2D gbuffer2;
layout(set = 0, binding = 13) uniform utexture2D stencil;
layout(set = 0, binding = 14) uniform texture2DArray spot_shadows;
layout(set = 0, binding = 15) uniform texture2DArray irradiance_cube;
layout(set = 0, binding = 16) uniform texture2D ambient;
layout(set = 0, binding = 17) uniform texture2D brdf_lut;
layout(set = 0, binding = 18) writeonly uniform image2D diffuse_out;
layout(set = 0, binding = 19) uniform texture2DArray probe_cubes;
layout(set = 0, binding = 20) uniform texture2DArray sky_cube;
layout(set = 0, binding = 21) uniform texture2DArray card_ramps;
layout(set = 0, binding = 22) uniform texture2DArray card_colour;
layout(set = 0, binding = 23) uniform texture2DArray card_alpha_map;
layout(set = 0, binding = 24) uniform texture2D frame_in;
layout(set = 0, binding = 25) writeonly uniform image2D frame_out;
layout(set = 0, binding = 26) uniform sampler linear_clamp;
layout(set = 0, binding = 27) uniform sampler linear_mips;
layout(set = 0, binding = 28) uniform sampler linear_wrap;

shared uint tile_depth_min;
shared uint tile_depth_max;
shared uint tile_has_sky;
shared uint list_lit_count;
shared uint list_shadowed_count;
shared uint list_coarse_count;
shared uint list_probe_count;
shared uint list_lit[122];
shared uint list_shadowed[256];
shared uint list_coarse[126];
shared uint list_probe[128];

uint OffsetByte(uint b) {
    const uint word = b < 4u ? aux.buf_offsets0.x : aux.buf_offsets0.y;
    return (word >> (8u * (b & 3u))) & 0xFFu;
}

float C(uint i) {
    return uintBitsToFloat(frame_c.words[OffsetByte(0u) / 4u + i]);
}
uint CU(uint i) {
    return frame_c.words[OffsetByte(0u) / 4u + i];
}
vec4 C4(uint i) {
    return vec4(C(i), C(i + 1u), C(i + 2u), C(i + 3u));
}
float CullLight(uint i) {
    return cull_lights.values[OffsetByte(1u) / 4u + i];
}
vec4 CullLight4(uint i) {
    return vec4(CullLight(i), CullLight(i + 1u), CullLight(i + 2u), CullLight(i + 3u));
}
float CullVolume(uint i) {
    return cull_volumes.values[OffsetByte(2u) / 4u + i];
}
float L(uint i) {
    return uintBitsToFloat(lights.words[OffsetByte(4u) / 4u + i]);
}
uint LU(uint i) {
    return lights.words[OffsetByte(4u) / 4u + i];
}
vec3 L3(uint i) {
    return vec3(L(i), L(i + 1u), L(i + 2u));
}
float P(uint i) {
    return probes.values[OffsetByte(5u) / 4u + i];
}
float K(uint i) {
    return cards.values[OffsetByte(6u) / 4u + i];
}

// An entry at or past the game's bound is dropped, as is one past the bound buffer's end.
void WriteList(uint j, uint value) {
    const uint index = j + OffsetByte(3u) / 2u;
    if (user_data.words[182] > j && index < uint(tile_lists.entries.length())) {
        tile_lists.entries[index] = uint16_t(value & 0xFFFFu);
    }
}

struct Surface {
    vec3 pos;
    vec3 view;
    vec3 n;
    vec3 albedo;
    float specular_amount;
    float light_amount;
    float f0;
    float f90;
    float gloss;
    float r;
    float k;
    float nv;
    float g_v;
    float translucency;
    bool flag0;
};

float SrgbToLinear(float x) {
    return x <= 0.03928 ? x * 0.07739938 : exp2(2.4 * log2(abs(0.94786733 * x + 0.0521327)));
}

vec3 OctahedralNormal(vec2 e) {
    float x = 2.0 * e.x - 1.0;
    float y = 2.0 * e.y - 1.0;
    const float base = 1.0 - abs(x);
    const float z = base - abs(y);
    if (base < abs(y)) {
        const float sx = x >= 0.0 ? 1.0 : -1.0;
        const float ny = y >= 0.0 ? base : -base;
        x = sx * (1.0 - abs(y));
        y = ny;
    }
    return vec3(x, y, z) * inversesqrt(x * x + y * y + z * z);
}

// (u, v, face) of a direction; ties go to z before y and to y before x.
vec3 CubeCoord(vec3 d) {
    const vec3 a = abs(d);
    float face, sc, tc, major;
    if (a.z >= a.x && a.z >= a.y) {
        face = d.z < 0.0 ? 5.0 : 4.0;
        sc = d.z < 0.0 ? -d.x : d.x;
        tc = -d.y;
        major = d.z;
    } else if (a.y >= a.x) {
        face = d.y < 0.0 ? 3.0 : 2.0;
        sc = d.x;
        tc = d.y < 0.0 ? -d.z : d.z;
        major = d.y;
    } else {
        face = d.x < 0.0 ? 1.0 : 0.0;
        sc = d.x < 0.0 ? d.z : -d.z;
        tc = -d.y;
        major = d.x;
    }
    const float scale = abs(2.0 * major);
    return vec3(sc / scale + 0.5, tc / scale + 0.5, face);
}

// l_dir points from the light towards the surface: (specular, diffuse share, lit cosine,
// light arriving from behind).
vec4 Brdf(Surface s, vec3 l_dir, float a) {
    const vec3 h = normalize(-s.view - l_dir);
    const float lh = dot(l_dir, h);
    const float nh = clamp(dot(s.n, h), 0.0, 1.0);
    const float nl_raw = dot(s.n, l_dir);
    const float nl = clamp(-nl_raw, 0.0, 1.0);
    const float x = 1.0 + lh;
    const float f5 = x * x * x * x * x;
    const float fresnel = s.f0 + (s.f90 - s.f0) * f5;
    const float a2 = a * a;
    const float denom = 1.0 + a2 * nh * nh - nh * nh;
    const float vis = 1.0 / (s.g_v * (nl + s.k - s.k * nl) * 2.0) * (1.0 / (denom * denom));
    return vec4(vis * fresnel * a2, 1.0 - fresnel, nl, clamp(max(0.0, nl_raw), 0.0, 1.0));
}

float Pool(float atten) {
    return ENHANCED != 0u ? atten * atten * (1.6 - 0.6 * atten) : atten * atten;
}

float Wrapped(float nl_raw, float nl) {
    return ENHANCED != 0u ? clamp((0.2 - nl_raw) * 0.8333333, 0.0, 1.0) : nl;
}

float SizedRoughness(Surface s, float size, float dist2) {
    if (size > 0.0) {
        const float t = size / max(1.0, sqrt(dist2) - 0.5 * size);
        return (1.0 - s.r) * clamp(t, 0.0, 1.0) + s.r;
    }
    return s.r;
}

bool MaskedOut(uint mask, bool flag0) {
    return (mask == 1u && flag0) || (mask == 2u && !flag0);
}

float Sh9(float c[9], vec3 n) {
    return c[3] + c[0] * n.x + c[1] * n.y + c[2] * n.z + c[4] * n.x * n.y + c[5] * n.y * n.z +
           c[6] * n.z * n.z + c[7] * n.x * n.z + c[8] * (n.x * n.x - n.y * n.y);
}

float ContactShadow(vec3 pos, vec3 n, vec3 to_sun, float cam_dist, mat4 from_screen,
                    mat4 to_screen, vec3 cam) {
    if (cam_dist > 6000.0) {
        return 1.0;
    }
    const vec2 size = vec2(textureSize(depth_image, 0));
    const float len = clamp(cam_dist * 0.025, 12.0, 80.0);
    const float thickness = 6.0 + cam_dist * 0.012;
    const vec3 start =
        pos + n * (0.4 + cam_dist * 0.0012) + to_sun * (0.2 + cam_dist * 0.0008);
    float occluded = 0.0;
    for (int i = 1; i <= 14; ++i) {
        const float t = float(i) / 14.0;
        const vec3 p = start + to_sun * (len * t * t);
        const vec4 h = to_screen * vec4(p, 1.0);
        if (!(h.w > 0.0)) {
            break;
        }
        const vec3 sp = h.xyz / h.w;
        if (sp.x < 0.0 || sp.y < 0.0 || !(sp.x < size.x) || !(sp.y < size.y)) {
            break;
        }
        const float sd = texelFetch(depth_image, ivec2(sp.xy), 0).x;
        if (sd > sp.z && sd != 0.0) {
            const vec4 q = from_screen * vec4(floor(sp.x), floor(sp.y), sd, 1.0);
            const float behind = length(p - cam) - length(q.xyz / q.w - cam);
            if (behind > 0.0 && behind < thickness) {
                occluded = max(occluded, 1.0 - t * t);
            }
        }
    }
    const float fade = 1.0 - smoothstep(3500.0, 6000.0, cam_dist);
    return 1.0 - 0.9 * occluded * fade;
}

void AddToList(bool fine, bool shadowed, uint index) {
    if (fine && shadowed) {
        const uint n = atomicAdd(list_shadowed_count, 1u);
        list_shadowed[min(255u, n)] = index;
    } else if (fine) {
        const uint n = atomicAdd(list_lit_count, 1u);
        list_lit[min(121u, n)] = index;
    } else {
        const uint n = atomicAdd(list_coarse_count, 1u);
        list_coarse[min(125u, n)] = index;
    }
}

bool InsidePlane(vec4 pl, vec3 centre, float half_depth) {
    return dot(pl.xyz, centre) - ((abs(pl.x) + abs(pl.y)) * 8.0 + half_depth * abs(pl.z)) < pl.w;
}

void main() {
    const uint thread = gl_LocalInvocationID.y * 16u + gl_LocalInvocationID.x;
    const uvec2 wg = gl_WorkGroupID.xy;
    const uvec2 origin = uvec2(CU(4), CU(5));
    const ivec2 pixel = ivec2(origin + wg * 16u + gl_LocalInvocationID.xy);

    // The tile stage.
    if (thread == 0u) {
        tile_depth_min = 0x7FFFFFFFu;
        tile_depth_max = 0u;
        tile_has_sky = 0u;
        list_lit_count = 0u;
        list_shadowed_count = 0u;
        list_coarse_count = 0u;
        list_probe_count = 0u;
    }
    const float depth = texelFetch(depth_image, pixel, 0).x;
    barrier();
    if (depth != 0.0) {
        atomicMin(tile_depth_min, floatBitsToUint(depth));
        atomicMax(tile_depth_max, floatBitsToUint(depth));
    } else {
        tile_has_sky = 1u;
    }
    barrier();

    const float d_min = uintBitsToFloat(tile_depth_min);
    const float d_max = uintBitsToFloat(tile_depth_max);
    const bool sky = tile_has_sky != 0u;
    const float inv_far = 1.0 / (d_max * C(25) + C(24));
    const float inv_near_neg = 1.0 / -(C(25) * d_min + C(24));
    const float half_depth = (d_max - d_min) * 0.5;
    const vec3 tile_centre = vec3(float(origin.x + 16u * wg.x + 8u),
                                  float(origin.y + 16u * wg.y + 8u), (d_min + d_max) * 0.5);
    const vec4 left = C4(72u + 4u * wg.x);
    const vec4 right = C4(76u + 4u * wg.x);
    const vec4 top = C4(876u + 4u * wg.y);
    const vec4 bottom = C4(880u + 4u * wg.y);
    const vec3 depth_axis = vec3(C(0), C(1), C(2));

    const uint highest = CU(6);
    for (uint pass = 0u; pass < CU(7); ++pass) {
        // Threads past the highest light read nothing (the last light is not added again).
        const uint index = pass * 256u + thread;
        if (index > highest) {
            continue;
        }
        const uint base = index * 20u;
        const vec4 sphere = CullLight4(base);
        const float radius = abs(sphere.w);
        const float d_left = dot(left.xyz, sphere.xyz) - left.w;
        const float d_right = dot(right.xyz, sphere.xyz) - right.w;
        const float d_top = dot(top.xyz, sphere.xyz) - top.w;
        const float d_bottom = dot(bottom.xyz, sphere.xyz) - bottom.w;
        const float d_near = dot(depth_axis, sphere.xyz) + inv_near_neg;
        const bool sides = max(max(-d_left, -d_top), max(d_right, d_bottom)) < radius;
        const bool coarse = sides && (sky || d_near < radius);
        if (!coarse) {
            continue;
        }
        const float d_far = -dot(depth_axis, sphere.xyz) + inv_far;
        bool fine = max(d_far, d_near) < radius;
        for (uint p = 1u; p <= 4u && fine; ++p) {
            fine = InsidePlane(CullLight4(base + 4u * p), tile_centre, half_depth);
        }
        AddToList(fine, sphere.w < 0.0, index);
    }

    if (thread < CU(55)) {
        bool inside = true;
        for (uint p = 0u; p < 6u && inside; ++p) {
            const uint at = thread * 24u + (5u - p) * 4u;
            const vec4 pl = vec4(CullVolume(at), CullVolume(at + 1u), CullVolume(at + 2u),
                                 CullVolume(at + 3u));
            inside = InsidePlane(pl, tile_centre, half_depth);
        }
        if (inside) {
            const uint n = atomicAdd(list_probe_count, 1u);
            list_probe[min(127u, n)] = thread;
        }
    }
    barrier();

    // The tile lists: 128 entries a tile, lit, shadowed, 65535, coarse, 65535. The shadowed
    // lights are capped so that the tile keeps within its region.
    const uint tile_base = (wg.x + CU(3) * wg.y) * 128u;
    const uint lit_count = min(122u, list_lit_count);
    const uint shadowed_count = min(list_shadowed_count, 126u - lit_count);
    for (uint i = thread; i < lit_count; i += 256u) {
        WriteList(tile_base + i, list_lit[i]);
    }
    for (uint i = thread; i < shadowed_count; i += 256u) {
        WriteList(tile_base + lit_count + i, list_shadowed[min(255u, i)]);
    }
    const uint after_shadowed = tile_base + lit_count + shadowed_count;
    const uint coarse_count = min(126u - lit_count - shadowed_count, list_coarse_count);
    for (uint i = thread; i < coarse_count; i += 256u) {
        WriteList(after_shadowed + 1u + i, list_coarse[i]);
    }
    if (thread == 0u) {
        WriteList(after_shadowed, 65535u);
        WriteList(after_shadowed + 1u + coarse_count, 65535u);
    }
    if (tile_depth_max == 0u) {
        imageStore(diffuse_out, pixel, vec4(0.0));
        return;
    }

    // The pixel stage.
    const float px = float(pixel.x);
    const float py = float(pixel.y);
    Surface s;
    const vec4 g0 = texelFetch(gbuffer0, pixel, 0);
    s.albedo = vec3(SrgbToLinear(g0.x), SrgbToLinear(g0.y), SrgbToLinear(g0.z));
    s.n = OctahedralNormal(texelFetch(gbuffer1, pixel, 0).xy);
    const mat4 from_screen = mat4(C4(8u), C4(12u), C4(16u), C4(20u));
    const vec4 world = from_screen * vec4(px, py, depth, 1.0);
    s.pos = world.xyz / world.w;
    const vec3 cam = vec3(C(28), C(29), C(30));
    s.view = normalize(s.pos - cam);
    const float n_dot_view = dot(s.n, s.view);
    s.nv = clamp(-n_dot_view, 0.0, 1.0);
    const vec4 g2 = texelFetch(gbuffer2, pixel, 0);
    s.specular_amount = g2.x;
    s.light_amount = g2.y;
    s.f0 = SrgbToLinear(g2.z);
    s.gloss = g2.w;
    s.f90 = clamp(C(32) * s.f0 + C(33), 0.0, 1.0);
    const float g = s.gloss;
    s.r = fma(fma(0.00111787, g, -0.00294856), g, 0.00209781) /
          fma(g, fma(0.01471809, g, -0.00024165), 0.00257877);
    s.k = 0.3625 * s.r + 0.15625;
    s.g_v = 2.0 * (s.nv + s.k - s.k * s.nv);
    const uint flags = texelFetch(stencil, pixel, 0).x;
    s.translucency = (flags & 4u) != 0u ? 0.5 : 0.0;
    s.flag0 = (flags & 1u) != 0u;

    vec3 lit = vec3(0.0);
    float shadow = texelFetch(sun_shadow, pixel, 0).x;
    if (shadow > 0.0) {
        const vec3 sun = vec3(C(36), C(37), C(38));
        if (ENHANCED != 0u) {
            shadow *= ContactShadow(s.pos, s.n, -normalize(sun), length(s.pos - cam),
                                    from_screen, inverse(from_screen), cam);
        }
        const vec4 b = Brdf(s, sun, s.r);
        const float direct = shadow * b.z;
        const float specular = b.x * direct;
        const float diffuse = b.y * (shadow * s.translucency * b.w + direct);
        lit = vec3(C(40), C(41), C(42)) * (s.albedo * diffuse + specular);
    }

    for (uint i = 0u; i < lit_count; ++i) {
        const uint rec = list_lit[i] * 44u;
        const uint type = LU(rec + 11u);
        vec3 dir;
        float dist2;
        float atten;
        if (type != 3u) {
            const vec3 d = s.pos - L3(rec);
            dist2 = dot(d, d);
            const float dist = sqrt(dist2);
            dir = d * inversesqrt(dist2);
            atten = clamp(L(rec + 3u) * dist + L(rec + 7u), 0.0, 1.0);
            if (type == 2u) {
                atten = (dist >= L(rec + 17u) ? 1.0 : 0.0) * atten *
                        clamp(dot(L3(rec + 12u), dir) * L(rec + 15u) + L(rec + 16u), 0.0, 1.0);
            }
        } else {
            const vec4 p4 = vec4(s.pos, 1.0);
            const vec3 uvw = clamp(vec3(dot(vec4(L(rec + 20u), L(rec + 21u), L(rec + 22u),
                                                     L(rec + 23u)), p4),
                                        dot(vec4(L(rec + 24u), L(rec + 25u), L(rec + 26u),
                                                 L(rec + 27u)), p4),
                                        dot(vec4(L(rec + 28u), L(rec + 29u), L(rec + 30u),
                                                 L(rec + 31u)), p4)),
                                   0.0, 1.0);
            const vec4 u4 = vec4(uvw, 1.0);
            const vec3 nearest =
                vec3(dot(vec4(L(rec + 32u), L(rec + 33u), L(rec + 34u), L(rec + 35u)), u4),
                     dot(vec4(L(rec + 36u), L(rec + 37u), L(rec + 38u), L(rec + 39u)), u4),
                     dot(vec4(L(rec + 40u), L(rec + 41u), L(rec + 42u), L(rec + 43u)), u4));
            const vec3 d = s.pos - nearest;
            dist2 = dot(d, d);
            const float dist = sqrt(dist2);
            dir = dist > 0.01 ? d * inversesqrt(dist2) : -s.n;
            atten = clamp(L(rec + 3u) * dist + 1.0, 0.0, 1.0);
        }
        const float energy = MaskedOut(LU(rec + 18u), s.flag0) ? 0.0 : Pool(atten);
        if (!(energy > 0.000001)) {
            continue;
        }
        const float a = SizedRoughness(s, L(rec + 10u), dist2);
        const vec4 b = Brdf(s, dir, a);
        const float direct = s.light_amount * energy * b.z;
        const float specular = L(rec + 8u) * b.x * direct;
        const float diffuse =
            b.y * s.light_amount * energy * Wrapped(dot(s.n, dir), b.z) * L(rec + 9u);
        lit += L3(rec + 4u) * (s.albedo * diffuse + specular);
    }

    for (uint i = 0u; i < shadowed_count; ++i) {
        const uint rec = list_shadowed[min(255u, i)] * 44u;
        const vec3 d = s.pos - L3(rec);
        const float dist2 = dot(d, d);
        const float dist = sqrt(dist2);
        const vec3 dir = d * inversesqrt(dist2);
        const float cone =
            clamp(dot(L3(rec + 12u), dir) * L(rec + 15u) + L(rec + 16u), 0.0, 1.0);
        const float atten = (dist >= L(rec + 17u) ? 1.0 : 0.0) *
                            clamp(L(rec + 3u) * dist + L(rec + 7u), 0.0, 1.0) * cone;
        const float energy = MaskedOut(LU(rec + 18u), s.flag0) ? 0.0 : Pool(atten);
        if (!(energy > 0.000001)) {
            continue;
        }
        const uint layer = LU(rec + 19u);
        const float a = SizedRoughness(s, L(rec + 10u), dist2);
        const vec4 b = Brdf(s, dir, a);
        const float shadowed = energy * texelFetch(spot_shadows, ivec3(pixel, int(layer)), 0).x;
        const float direct = shadowed * b.z;
        const float specular = L(rec + 8u) * b.x * direct;
        const float back = C(56u + 4u * layer) * s.translucency * shadowed;
        const float diffuse = b.y * (b.w * back + direct) * L(rec + 9u);
        lit += L3(rec + 4u) * (s.albedo * diffuse + specular);
    }

    // Ambient light and the diffuse output.
    const vec3 irradiance_at = CubeCoord(s.n);
    const vec3 irradiance =
        textureLod(sampler2DArray(irradiance_cube, linear_clamp), irradiance_at, 0.0).rgb * C(39);
    const vec4 ambient_texel = texelFetch(ambient, pixel, 0);
    const vec3 amb = max(vec3(C(43)), ambient_texel.rgb);
    const float occlusion = ambient_texel.a;
    const float sky_scale = s.flag0 ? 1.0 : C(31);
    const float amb_scale = s.flag0 ? C(35) : C(34);
    const vec3 ambient_light = mix(irradiance * sky_scale, amb * amb_scale, occlusion);
    const float amb_luma = dot(amb, vec3(0.2126, 0.7152, 0.0722));
    const vec2 env =
        textureLod(sampler2D(brdf_lut, linear_clamp), vec2(s.gloss, -n_dot_view), 0.0).xy;
    const float env_specular = env.x * s.f0 + env.y * s.f90;
    const vec3 diffuse =
        s.albedo * (s.light_amount - s.light_amount * env_specular) * ambient_light + lit;
    imageStore(diffuse_out, pixel, vec4(diffuse.z, diffuse.y, diffuse.x, env_specular));

    // Reflection probes.
    const vec3 refl = s.view - 2.0 * n_dot_view * s.n;
    const float mip = 5.0 - 5.0 * s.gloss;
    const float probe_occlusion = C(54) * occlusion;
    float weight = 0.0;
    vec3 probe_sum = vec3(0.0);
    const uint probe_count = min(128u, list_probe_count);
    for (uint i = 0u; i < probe_count; ++i) {
        const uint rec = list_probe[i] * 44u;
        const vec3 local = vec3(P(rec), P(rec + 1u), P(rec + 2u)) * s.pos.x +
                           vec3(P(rec + 3u), P(rec + 4u), P(rec + 5u)) * s.pos.y +
                           vec3(P(rec + 6u), P(rec + 7u), P(rec + 8u)) * s.pos.z +
                           vec3(P(rec + 9u), P(rec + 10u), P(rec + 11u));
        const float w = P(rec + 18u) *
                        clamp(P(rec + 12u) * abs(local.x) + P(rec + 15u), 0.0, 1.0) *
                        clamp(P(rec + 13u) * abs(local.y) + P(rec + 16u), 0.0, 1.0) *
                        clamp(P(rec + 14u) * abs(local.z) + P(rec + 17u), 0.0, 1.0);
        if (w == 0.0) {
            continue;
        }
        float t = 1000000.0;
        for (uint axis = 0u; axis < 2u; ++axis) {
            const vec3 pl = vec3(P(rec + 32u + axis), P(rec + 35u + axis), P(rec + 38u + axis));
            const float inv = 1.0 / dot(pl, refl);
            const float at = dot(pl, s.pos) + P(rec + 41u + axis);
            t = min(t, max(inv - inv * at, -inv - inv * at));
        }
        const vec3 hit = s.pos + refl * t - vec3(P(rec + 29u), P(rec + 30u), P(rec + 31u));
        const vec3 coord = CubeCoord(hit);
        const float f = coord.z + 8.0 * P(rec + 19u);
        const float layer = f - 2.0 * floor(f / 8.0);
        const vec3 cube =
            textureLod(sampler2DArray(probe_cubes, linear_mips), vec3(coord.xy, layer), mip).rgb;
        float sh[9];
        for (uint c = 0u; c < 9u; ++c) {
            sh[c] = P(rec + 20u + c);
        }
        const float scale = C(53) * probe_occlusion * (amb_luma / Sh9(sh, s.n) - 1.0) + C(53);
        weight += w;
        probe_sum += cube * w * scale;
    }
    if (depth == 0.0) {
        return;
    }

    vec3 specular;
    if (weight < 1.0) {
        float sh[9];
        for (uint c = 0u; c < 9u; ++c) {
            sh[c] = C(44u + c);
        }
        const float scale = probe_occlusion * (amb_luma / Sh9(sh, s.n) - 1.0) + 1.0;
        const vec3 sky_light =
            textureLod(sampler2DArray(sky_cube, linear_mips), CubeCoord(refl), mip).rgb;
        specular = sky_light * (C(53) * (1.0 - weight)) * scale + probe_sum;
    } else {
        specular = probe_sum / weight;
    }

    // Reflection cards.
    const float spread_g = 1.9072 + g * (-6.3832 + g * (7.611 - 3.135 * g));
    vec3 card_sum = vec3(0.0);
    float card_alpha = 0.0;
    const uint card_count = CU(26);
    for (uint i = 0u; i < card_count; ++i) {
        const uint rec = i * 28u;
        const vec3 plane_n = vec3(K(rec + 2u), K(rec + 5u), K(rec + 8u));
        const float in_front = dot(plane_n, s.pos) + K(rec + 11u);
        const float toward = dot(plane_n, refl);
        vec4 card = vec4(0.0);
        if (in_front >= 0.0001 && toward <= -0.0001) {
            const vec3 axis_u = vec3(K(rec), K(rec + 3u), K(rec + 6u));
            const vec3 axis_v = vec3(K(rec + 1u), K(rec + 4u), K(rec + 7u));
            const float pos_u = dot(axis_u, s.pos) + K(rec + 9u);
            const float pos_v = dot(axis_v, s.pos) + K(rec + 10u);
            const float spread =
                spread_g * spread_g * (pos_u * pos_u + pos_v * pos_v + in_front * in_front);
            const float t = in_front / -toward;
            const float u = t * dot(axis_u, refl) + pos_u;
            const float v = t * dot(axis_v, refl) + pos_v;
            const float soft = sqrt(spread);
            const float hu = max(0.0, K(rec + 18u) - soft);
            const float hv = max(0.0, K(rec + 19u) - soft);
            const float du = u - min(hu, max(-hu, u));
            const float dv = v - min(hv, max(-hv, v));
            const float inv_spread = 1.0 / spread;
            const float falloff = clamp(1.0 - inv_spread * (du * du + dv * dv), 0.0, 1.0);
            if (falloff != 0.0) {
                const vec2 tex = vec2(K(rec + 12u) * u + K(rec + 14u) * v + K(rec + 16u),
                                      K(rec + 13u) * u + K(rec + 15u) * v + K(rec + 17u));
                const float layer = roundEven(K(rec + 22u));
                const float lod = 0.5 * log2(K(rec + 21u) * spread);
                const vec3 ramp = textureLod(sampler2DArray(card_ramps, linear_wrap),
                                             vec3(K(rec + 27u), 0.0, K(rec + 22u)), 0.0)
                                      .rgb;
                const vec3 colour =
                    textureLod(sampler2DArray(card_colour, linear_mips), vec3(tex, layer), lod)
                        .rgb;
                const float alpha_tex =
                    textureLod(sampler2DArray(card_alpha_map, linear_mips), vec3(tex, layer), lod)
                        .y;
                card = vec4(vec3(K(rec + 23u), K(rec + 24u), K(rec + 25u)) * colour * ramp,
                            K(rec + 26u) * falloff * falloff * alpha_tex *
                                min(1.0, K(rec + 20u) * inv_spread));
            }
        }
        card_sum = mix(card_sum, card.rgb, card.a);
        card_alpha = card_alpha + card.a - card_alpha * card.a;
    }

    // The frame.
    const vec3 reflections = specular * (1.0 - card_alpha) + card_sum;
    const vec4 frame = texelFetch(frame_in, pixel, 0);
    const vec3 result = frame.rgb + diffuse + reflections * (s.specular_amount * env_specular);
    imageStore(frame_out, pixel, vec4(result.z, result.y, result.x, frame.a));
}
