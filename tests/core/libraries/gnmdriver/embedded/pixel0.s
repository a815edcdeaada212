; The built-in pixel shader 0: (0, 0, 0, 0) as packed halves to render target 0.
s_mov_b32 vcc_hi, 0x12345
v_mov_b32 v0, 0
v_cvt_pkrtz_f16_f32 v0, v0, v0
s_nop 0
exp mrt0 v0, v0, v0, v0 done compr vm
s_endpgm
