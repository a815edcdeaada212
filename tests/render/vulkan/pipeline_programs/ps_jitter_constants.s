; The game's jitter pass as the upscaler looks at it: its constant block (the buffer in s[0:3])
; holds the jitter phase in float 12 and the sequence index in float 15; floats 12 to 15 go to
; colour target 0.
  s_buffer_load_dwordx4 s[4:7], s[0:3], 0xc
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v0, s4
  v_mov_b32 v1, s5
  v_mov_b32 v2, s6
  v_mov_b32 v3, s7
  exp mrt0 v0, v1, v2, v3 done vm
  s_endpgm
