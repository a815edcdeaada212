; 64-bit floats with no packing left once folded: lane n widens the float at n * 128 of the
; buffer in s[0:3], doubles it in 64 bits, narrows it and writes it at n * 64 of the buffer in
; s[4:7].
  v_lshlrev_b32 v40, 7, v0
  v_lshlrev_b32 v41, 6, v0
  buffer_load_dword v1, v40, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_cvt_f64_f32 v[2:3], v1
  v_add_f64 v[2:3], v[2:3], v[2:3]
  v_cvt_f32_f64 v48, v[2:3]
  buffer_store_dword v48, v41, s[4:7], 0 offen
  s_endpgm
