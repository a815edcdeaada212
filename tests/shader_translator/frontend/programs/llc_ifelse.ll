define amdgpu_cs void @main(<4 x i32> inreg %buf, i32 %tid) {
entry:
  %c = icmp ult i32 %tid, 5
  br i1 %c, label %then, label %else
then:
  %a = mul i32 %tid, 3
  br label %end
else:
  %b = add i32 %tid, 11
  br label %end
end:
  %v = phi i32 [ %a, %then ], [ %b, %else ]
  %off = shl i32 %tid, 2
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %v, <4 x i32> %buf, i32 %off, i32 0, i32 0)
  ret void
}
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
