; A vertex stage that calls the fetch shader at s[0:1] for its position (attribute 0 in
; v[4:7]) and passes it on as parameters 0 and 1 too.
  s_swappc_b64 s[6:7], s[0:1]
  exp param0 v4, v5, v6, v7
  exp param1 v4, v5, v6, v7
  exp pos0 v4, v5, v6, v7 done
  s_endpgm
