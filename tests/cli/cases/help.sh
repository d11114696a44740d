# The help texts name every command and option.
sorvel --version
sorvel --help
sorvel mux --help
sorvel split --help
sorvel info --help
sorvel preview --help
sorvel serve --help
