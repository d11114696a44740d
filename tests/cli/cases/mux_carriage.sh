# How mux codes units, shown as bytes: the start code each embedded unit had
# picks payload type 255 or 251; the carriage goes first, also ahead of a
# main access unit's own SEI unit (--no-aud writes the same); split gives
# back each unit with the start code it had, except a first slice behind
# 00 00 01.
hex() { od -An -tx1 -v "$1" | tr -s ' \n' ' '; echo; }
# Embedded: first slice behind 4 bytes, next slice behind 3, first slice of
# the next picture behind 3 (bit 0x80 after the header set: cannot be said).
printf '\x00\x00\x00\x01\x65\x88\x84\x00\x00\x01\x65\x24\x21\x00\x00\x01\x41\x9a\x21' >emb.264
# Main: an IDR picture, then a picture led by its own SEI unit.
printf '\x00\x00\x00\x01\x65\xb8\x40\x00\x00\x00\x01\x06\x05\x01\xaa\x80\x00\x00\x01\x41\x9a\x40' >main.264
sorvel mux -q --main main.264 --embedded emb.264 -o muxed.264; echo "exit $?"
hex muxed.264
sorvel split -q muxed.264 -o out; echo "exit $?"
hex out/main.264
hex out/embedded.264
sorvel mux --no-aud --main main.264 --embedded emb.264 -o plain.264; echo "exit $?"
sorvel split -q plain.264 --main - | od -An -tx1 -v | tr -s " \n" " "; echo
# An unneeded emulation prevention byte (00 00 03 05) cannot survive the trip:
# mux says so.
printf '\x00\x00\x00\x01\x65\x88\x84\x00\x00\x03\x05\x10' >odd.264
printf '\x00\x00\x00\x01\x65\xb8\x40' >one.264
sorvel mux --main one.264 --embedded odd.264 -o odd_muxed.264; echo "exit $?"
sorvel split -q odd_muxed.264 --embedded - | od -An -tx1 -v | tr -s " \n" " "; echo
