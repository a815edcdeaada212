; The built-in vertex shader: a full-screen rectangle from the vertex index, parameter 0 all ones.
; The leading literal is large so that the literal form of s_mov_b32 is encoded.
s_mov_b32 vcc_hi, 0x12345
v_and_b32 v1, 1, v0
v_lshlrev_b32 v1, 1, v1
v_and_b32 v0, -2, v0
v_add_i32 v1, vcc, -1, v1
v_add_i32 v0, vcc, -1, v0
v_cvt_f32_i32 v1, v1
v_cvt_f32_i32 v0, v0
v_mov_b32 v2, 0
v_mov_b32 v3, 1.0
exp pos0 v1, v0, v2, v3 done
exp param0 v3, v3, v3, v3
s_endpgm
