# vantor_memory: filled in by its subsystem.
