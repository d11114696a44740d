# An H.264 stream whose first NAL unit header is damaged (type 0, which H.264
# leaves unspecified, and a second byte H.265's VPS header allows), and whose
# slices keep H.265's header rules too: the headers say H.265. --force-codec
# reads it as --codec says, with a warning; it needs --codec.
slice() { printf '\x00\x00\x00\x01\x21\x9a\x21\x6c\x40'; } # non-IDR slice, first_mb_in_slice 0
{ printf '\x00\x00\x00\x01\x40\x01\x0c'; slice; slice; slice; } >damaged.264
cp damaged.264 damaged.bin
run() { echo "\$ sorvel $*"; sorvel "$@"; echo "exit $?"; }
run split damaged.264 --main m.264
run split damaged.264 --codec h264 --main m.264
run split damaged.264 --codec h264 --force-codec --main m.264
cmp damaged.264 m.264 && echo "m.264: the input, byte for byte"
run info -q damaged.bin --codec h264 --force-codec
run info damaged.bin
run split damaged.264 --force-codec --main m.264
# mux checks both of its inputs so.
run mux -q --main damaged.264 --embedded damaged.264 -o muxed.264
run mux -q --main damaged.264 --embedded damaged.264 --codec h264 --force-codec -o muxed.264
sorvel info -q --codec h264 --force-codec muxed.264 | grep -E '^(access units|frames with embedded)'
