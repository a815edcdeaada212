; A divergent if and a loop with a per-lane trip count as llc builds them (exec narrowed by
; s_and_saveexec_b64 and s_andn2_b64, restored by s_or_b64): lane n reads a at n * 128 of the
; buffer in s[0:3] and writes a < 5 ? 3a : a and the sum of 0 to a - 1 at n * 64 of s[4:7].
define amdgpu_cs void @main(<4 x i32> inreg %in, <4 x i32> inreg %out, i32 %tid) {
entry:
  %ioff = shl i32 %tid, 7
  %a = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %in, i32 %ioff, i32 0, i32 0)
  %c = icmp ult i32 %a, 5
  br i1 %c, label %then, label %join
then:
  %m = mul i32 %a, 3
  br label %join
join:
  %v = phi i32 [ %m, %then ], [ %a, %entry ]
  br label %loop
loop:
  %i = phi i32 [ 0, %join ], [ %i1, %loop ]
  %s = phi i32 [ 0, %join ], [ %s1, %loop ]
  %s1 = add i32 %s, %i
  %i1 = add i32 %i, 1
  %more = icmp ult i32 %i1, %a
  br i1 %more, label %loop, label %done
done:
  %ooff = shl i32 %tid, 6
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %v, <4 x i32> %out, i32 %ooff, i32 0, i32 0)
  %ooff4 = add i32 %ooff, 4
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %s1, <4 x i32> %out, i32 %ooff4, i32 0, i32 0)
  ret void
}
declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
