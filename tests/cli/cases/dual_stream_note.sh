# A stream in which no frame had embedded units or a description ends with a
# note (exit 0); -q drops it. Carriage behind a leading access unit delimiter
# is read, and a description alone is enough: no note then.
sorvel split "$SAMPLES/sample.264" -o s 2>&1 | tail -1
echo "\$ sorvel split s/main.264 --embedded e.264"
sorvel split s/main.264 --embedded e.264
echo "exit $?"
sorvel split -q -y s/main.264 --embedded e.264
echo "exit $? (-q)"
sorvel mux -q --aud always --main s/main.264 --embedded s/embedded.264 -o aud.264
sorvel info aud.264 | grep -E '^(frames with embedded|anomalies)'
sorvel split -y aud.264 --embedded e.264 2>&1 | tail -1
# One frame whose carriage is a description of no rows (channel_num 1).
printf '\x00\x00\x00\x01\x06\xfa\x04\x01\x00\x00\x00\x80\x00\x00\x00\x01\x65\x88\x84' >desc_only.264
sorvel split desc_only.264 --desc - 2>&1
