# vantor_file_sys: filled in by its subsystem.
