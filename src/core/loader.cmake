# vantor_loader: filled in by its subsystem.
