; A pixel shader whose exports go partly nowhere: depth with its fourth component, then the
; null target that only closes the exports.
  v_mov_b32 v0, 0.5
  exp mrtz v0, v0, v0, v0
  exp null v0, v0, v0, v0 done vm
  s_endpgm
