; Each lane n stores (n, n, n, n) as floats into element n of the buffer in s[0:3], in the
; format its descriptor gives.
  v_cvt_f32_u32 v1, v0
  v_mov_b32 v2, v1
  v_mov_b32 v3, v1
  v_mov_b32 v4, v1
  buffer_store_format_xyzw v[1:4], v0, s[0:3], 0 idxen
  s_endpgm
