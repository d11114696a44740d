# Zero bytes at the end of the embedded stream (trailing_zero_8bits) are not
# part of its last unit: mux leaves them out, so the unit comes back byte for
# byte, without an emulation prevention byte and without a warning.
hex() { od -An -tx1 -v | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; echo; }
# codec, main access unit, embedded unit
while read -r codec main unit; do
    for zeros in 0 1 2 3 5; do
        printf "$main" >main.$codec
        { printf "$unit"; head -c "$zeros" /dev/zero; } >emb.$codec
        echo "$codec, $zeros zero bytes after: $(hex <emb.$codec)"
        sorvel mux -y --main main.$codec --embedded emb.$codec -o muxed.$codec 2>&1 | grep -v '^wrote'
        echo "  muxed: $(hex <muxed.$codec)"
        echo "  back:  $(sorvel split -q muxed.$codec --embedded - | hex)"
    done
done <<'TABLE'
264 \x00\x00\x00\x01\x65\xb8\x40 \x00\x00\x00\x01\x65\x88\x84
265 \x00\x00\x00\x01\x26\x01\xaf\x40 \x00\x00\x00\x01\x26\x01\xaf\x84
TABLE
