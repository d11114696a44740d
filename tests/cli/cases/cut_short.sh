# A stream that ends inside an access unit (after the last picture an SEI
# unit, whole or cut in the middle, or a unit shorter than its header):
# split writes every access unit before it, says which one it dropped and
# exits 0; info names it. With --strict the run fails as it did before, and a
# good output from an earlier run stays as it was; no temporary file is left
# behind.
# IDR slice, then the carriage of an embedded slice, whose picture never came.
printf '\x00\x00\x00\x01\x65\x88\x84\x00\x00\x00\x01\x06\xfb\x05\x41\x9a\x21\x6c\x40\x80' >sei_at_end.264
# The same carriage cut in the middle of its message.
printf '\x00\x00\x00\x01\x65\x88\x84\x00\x00\x00\x01\x06\xfb\x05\x41\x9a' >sei_cut.264
# H.265 slice, then a unit of one byte.
printf '\x00\x00\x00\x01\x26\x01\xaf\x09\x00\x00\x01\x40' >short_unit.265
for f in sei_at_end.264 sei_cut.264 short_unit.265; do
    echo "\$ sorvel split $f -o out"
    sorvel split $f -o out
    echo "exit $?"
    ls out
    od -An -tx1 out/main.26?
    rm -r out
    echo "\$ sorvel split -q $f -o out"
    sorvel split -q $f -o out
    echo "exit $?"
    rm -r out
    sorvel info $f | grep -E '^(access units|anomalies)'
    sorvel info --json $f | grep -E '"(ends_mid_unit|incomplete_access_unit)"'
done
# --strict: the refusal, exactly as before.
mkdir out
echo "earlier run" >out/main.264
for f in sei_at_end.264 short_unit.265; do
    sorvel split -q -y --strict $f -o out
    echo "exit $?"
done
ls -A out
cat out/main.264
# From a pipe, whose outputs are written in place as they come: the
# incomplete access unit's embedded unit never reaches them (with --strict it
# does, and the run fails).
cat sei_at_end.264 | sorvel split -q - --codec h264 --embedded - | od -An -tx1
echo "exit ${PIPESTATUS[1]}"
cat sei_at_end.264 | sorvel split -q --strict - --codec h264 --embedded - | od -An -tx1
echo "exit ${PIPESTATUS[1]}"
# mux: a main stream cut short loses its last access unit, and the counts
# then disagree: the warning comes ahead of the error that says so.
printf '\x00\x00\x00\x01\x41\x9a\x21\x6c\x40\x00\x00\x00\x01\x41\x9a\x21\x6c\x40' >emb2.264
sorvel mux --main sei_at_end.264 --embedded emb2.264 -o muxed.264
echo "exit $?"
sorvel mux -q --main sei_at_end.264 --embedded emb2.264 --cut -o muxed.264
echo "exit $?"
sorvel info muxed.264 | grep -E '^(access units|anomalies)'
# A long recording cut short in the carriage of its next access unit gives
# what the recording up to there gives.
sorvel split -q "$SAMPLES/sample.264" -o whole
{ cat "$SAMPLES/sample.264"; printf '\x00\x00\x00\x01\x06\xfb\x05\x41\x9a'; } >long_cut.264
sorvel split long_cut.264 -o cut
echo "exit $?"
for f in main.264 embedded.264 desc.jsonl; do cmp whole/$f cut/$f && echo "$f as the whole recording's"; done
# Cut right after a start code: the last picture is whole, and only the unit
# after it, too short to tell its type, is dropped; --strict refuses the
# stream, naming the access unit that unit was read into.
{ cat "$SAMPLES/sample.264"; printf '\x00\x00\x00\x01'; } >after_start_code.264
sorvel split after_start_code.264 -o cut2
for f in main.264 embedded.264 desc.jsonl; do cmp whole/$f cut2/$f && echo "$f as the whole recording's"; done
sorvel info --show-frames after_start_code.264 | tail -2
sorvel split -q --strict after_start_code.264 -o cut3
echo "exit $?"
