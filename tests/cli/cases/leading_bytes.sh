# Bytes ahead of the first start code belong to no access unit: split warns,
# skips them and goes on; info counts them.
printf '\x47\x11\x00\x00\x00\x01\x65\x88\x84' >lead.264
sorvel split lead.264 --main - | od -An -tx1
echo "exit ${PIPESTATUS[0]}"
sorvel info lead.264 | grep anomalies
