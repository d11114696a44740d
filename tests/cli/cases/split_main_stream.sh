# split's main stream is the access unit less the carriage: an access unit
# that SEI units lead keeps its own (here picture timing, 06 01), byte for
# byte, where the carriage (06 FB ...) stood first or between them;
# --strip-sei gives the library's main stream, which drops every leading SEI
# unit. An SEI unit with carriage behind a message of another type
# (06 05 01 AA FB ...) is not read: it stays, with one warning a run. info's
# main bytes are split's, in either mode.
hex() { od -An -tx1 -v | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; echo; }
# 0: carriage, own SEI, IDR; 1: own SEI, carriage, P; 2 and 3: a mixed unit, P.
printf '\x00\x00\x00\x01\x06\xfb\x01\x41\x80\x00\x00\x00\x01\x06\x01\x01\xaa\x80\x00\x00\x00\x01\x65\xb8\x40' >in.264
printf '\x00\x00\x00\x01\x06\x01\x01\xaa\x80\x00\x00\x00\x01\x06\xfb\x01\x42\x80\x00\x00\x00\x01\x41\x9a\x40' >>in.264
printf '\x00\x00\x00\x01\x06\x05\x01\xaa\xfb\x01\x43\x80\x00\x00\x00\x01\x41\x9a\x41' >>in.264
printf '\x00\x00\x00\x01\x06\x05\x01\xaa\xfb\x01\x44\x80\x00\x00\x00\x01\x41\x9a\x42' >>in.264
sorvel split in.264 --main main.264 --embedded emb.264 2>&1 | grep -v '^wrote'; echo "exit $?"
echo "main:      $(hex <main.264)"
echo "embedded:  $(hex <emb.264)"
sorvel split -q --strip-sei in.264 --main - | hex
sorvel info --json in.264 | grep '"main"'
sorvel info --json --strip-sei in.264 | grep '"main"'
sorvel info --show-frames -q in.264
wc -c <main.264
