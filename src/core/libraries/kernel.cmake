# vantor_kernel: filled in by its subsystem.
