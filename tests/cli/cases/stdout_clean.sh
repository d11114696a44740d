# With a stream on standard output, the library's messages (here the one for a
# frame longer than its buffers) go to standard error and the data stays clean.
{ printf '\x00\x00\x00\x01\x65\x88'; head -c 300000 /dev/zero | tr '\0' '\252'; } >big.264
sorvel split -q big.264 --main - >main.out
echo "exit $?"
cmp big.264 main.out && echo "main stream unchanged on standard output"
sorvel info --json big.264 | grep -c '"access_units": 1'
