; The built-in pixel shader 1: 0 to the first two channels of render target 0.
s_mov_b32 vcc_hi, 0x12345
v_mov_b32 v2, 0
exp mrt0 v2, v2, off, off done vm
s_endpgm
