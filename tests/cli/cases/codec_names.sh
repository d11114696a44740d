# The codec from --codec (h264 or avc, h265 or hevc) or, without it, from the
# extension in any case: the Python package's table; without either, from the
# NAL unit headers.
for ext in 264 h264 avc jsv 26l H264 AVC 26L; do
    cp "$SAMPLES/sample.264" "stream.$ext"
    echo "stream.$ext: $(sorvel info "stream.$ext" | grep '^codec')"
done
for ext in 265 h265 hevc hvc H265 HEVC HVC; do
    cp "$SAMPLES/sample.265" "stream.$ext"
    echo "stream.$ext: $(sorvel info "stream.$ext" | grep '^codec')"
done
cp "$SAMPLES/sample.264" h264.bin
cp "$SAMPLES/sample.265" h265.bin
for args in "h264.bin --codec avc" "h265.bin --codec hevc" "h264.bin --codec h264" "h265.bin --codec h265" \
            "h264.bin" "h265.bin" "h265.bin --codec HEVC" "h264.bin --codec 264"; do
    echo "\$ sorvel info $args"
    sorvel info $args | grep '^codec'
    echo "exit ${PIPESTATUS[0]}"
done
# split and mux take the names too.
sorvel split -q h265.bin --codec hevc -o out
ls out
sorvel mux --codec avc --main out/main.265 --embedded out/embedded.265 -o back.bin
echo "exit $?"
sorvel mux --codec hevc --main out/main.265 --embedded out/embedded.265 --desc out/desc.jsonl -o back.bin
echo "exit $?"
