# Usage errors exit with 2 and name the problem, on lines that begin with
# "sorvel: ", before any input is opened (a.264 does not exist).
for args in "" "split" "mux --main a.264 -o b.264" "split a.264 --codec vp9" "frobnicate" \
            "split a.264" "split a.264 --main - --desc -" "mux --main - --embedded - -o b.264" \
            "mux --main a.264 --embedded e.264 -o b.264 --pad --cut" "split a.264 -o out --force-codec" \
            "info a.264 --frames 0" "info --frames a.264" "info a.264 --duration -1" "split a.264 -o out --stream 1.5" "mux --main a.264 --embedded e.264 -o b.264 --aud always --no-aud" \
            "split a.264 -o out --input-timeout 0" "info a.264 --max-stall -1"; do
    echo "\$ sorvel $args"
    sorvel $args
    echo "exit $?"
done
# info takes -q as the other commands do.
sorvel info -q "$SAMPLES/sample.264" | head -1
echo "exit ${PIPESTATUS[0]}"
# Found once the input is open, as usage errors all the same.
sorvel info "$SAMPLES/sample.264" --plot -
echo "exit $?"
printf '\x00\x00\x00\x01\x02\x01\x80' >either.bin
sorvel info either.bin
echo "exit $?"
