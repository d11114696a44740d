# The library prints its messages on standard output; the tool catches them
# after each call and reports each distinct one once on standard error, with
# its count and first frame (-v: each as it comes; -q: none). Data on standard
# output stays byte for byte, whichever output goes there.
frame() { printf '\x00\x00\x00\x01\x65\x88'; head -c "$1" /dev/zero | tr '\0' '\252'; }
# Frame 0 fits the library's buffers, frames 1 to 3 do not (MAXMIXSIZE).
{ frame 100; frame 300000; frame 300000; frame 300000; } >big.264
step() { echo "\$ $*" >&2; echo "\$ $*"; }

step split big.264 --main - '>' main.out
sorvel split big.264 --main - >main.out
echo "exit $?"
cmp big.264 main.out && echo "main stream unchanged on standard output"
step split -q big.264 --main -
sorvel split -q big.264 --main - | cmp - big.264 && echo "same"
step split -v big.264 --main -
sorvel split -v big.264 --main - | cmp - big.264 && echo "same"
step "split - --main - | split - --main - (a pipeline)"
sorvel split - --main - <big.264 | sorvel split -q - --main - | cmp - big.264 && echo "same"
step split big.264 --main m.264 --desc - '(no data on standard output: nothing there either)'
sorvel split big.264 --main m.264 --desc - | od -c
step info --json big.264
sorvel info --json big.264 | grep -c '"access_units": 4'
step info -v big.264
sorvel info -v big.264 | grep 'access units'

# A description with channel_num 2: the library warns for each frame that has
# one; mux says so once, before it writes the frame.
sorvel split -q "$SAMPLES/sample.264" -o parts
sed 's/"channel_num":1/"channel_num":2/' parts/desc.jsonl >desc2.jsonl
step mux --main parts/main.264 --embedded parts/embedded.264 --desc desc2.jsonl -o two.264
sorvel mux --main parts/main.264 --embedded parts/embedded.264 --desc desc2.jsonl -o two.264
step mux -q ...
sorvel mux -q -y --main parts/main.264 --embedded parts/embedded.264 --desc desc2.jsonl -o two.264
step split two.264 -o two
sorvel split two.264 -o two
cmp parts/embedded.264 two/embedded.264 && echo "embedded stream the same"

# An access unit longer than MAXMIXSIZE once muxed: mux says so at the first.
sorvel split -q big.264 --main big_main.264
step mux --main big_main.264 --embedded big_main.264 -o big_muxed.264
sorvel mux --main big_main.264 --embedded big_main.264 -o big_muxed.264
step split big_muxed.264 --embedded -
sorvel split big_muxed.264 --embedded - | cmp - big_main.264 && echo "embedded stream the same"
