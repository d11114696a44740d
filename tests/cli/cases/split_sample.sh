# The bundled sample: descriptions as JSON Lines, the same from a pipe.
sorvel split "$SAMPLES/sample.264" -o out
echo "exit $?"
ls out
head -n 2 out/desc.jsonl
wc -l <out/desc.jsonl
cat "$SAMPLES/sample.264" | sorvel split -q - --codec h264 --main m.264 --embedded e.264 --desc d.jsonl
cmp m.264 out/main.264 && cmp e.264 out/embedded.264 && cmp d.jsonl out/desc.jsonl && echo "pipe gives the same"
# A device as output is written to, not replaced.
sorvel split -q "$SAMPLES/sample.264" --main /dev/null --embedded /dev/null --desc d2.jsonl
[ -c /dev/null ] && cmp d2.jsonl out/desc.jsonl && echo "/dev/null still a device"
