# vantor_settings: filled in by its subsystem.
