# A stream that ends inside an access unit (an SEI unit after the last
# picture, or a unit shorter than its header) fails, and a good output from an
# earlier run stays as it was; no temporary file is left behind.
mkdir out
echo "earlier run" >out/main.264
# IDR slice, then an SEI unit that opens an access unit never finished.
printf '\x00\x00\x00\x01\x65\x88\x84\x00\x00\x00\x01\x06\xfb\x05\x41\x9a\x21\x6c\x40\x80' >sei_at_end.264
# H.265 slice, then a unit of one byte.
printf '\x00\x00\x00\x01\x26\x01\xaf\x09\x00\x00\x01\x40' >short_unit.265
for f in sei_at_end.264 short_unit.265; do
    sorvel split -q -y $f -o out
    echo "exit $?"
done
ls -A out
cat out/main.264
