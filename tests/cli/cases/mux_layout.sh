# Where mux puts the carriage and delimiters, by how the main access unit
# begins and by --aud: a delimiter, the main stream's own or inserted, always
# comes first and the carriage right behind it. H.265 pictures here have
# temporal id 2, which the carriage and an inserted delimiter take (4E 03,
# 46 03 50). split gives back the main access unit, with the delimiter mux
# inserted, and the embedded unit. A main stream that already carries one
# (carried) cannot be told from the new carriage: mux warns.
hex() { od -An -tx1 -v | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; echo; }
# codec, how the main access unit begins, main access unit, embedded unit
while read -r codec layout main emb; do
    printf "$main" >main.$codec
    printf "$emb" >emb.$codec
    for mode in auto always never; do
        echo "$codec $layout, --aud $mode: $(hex <main.$codec)"
        sorvel mux --aud $mode --main main.$codec --embedded emb.$codec -o muxed.$codec 2>&1 | grep -v '^wrote'
        echo "  muxed: $(hex <muxed.$codec)"
        rm -rf out
        sorvel split -q muxed.$codec -o out
        echo "  main:  $(hex <out/main.$codec)"
        if cmp -s out/embedded.$codec emb.$codec; then echo "  embedded: same"; else echo "  embedded: $(hex <out/embedded.$codec)"; fi
    done
done <<'TABLE'
264 slice   \x00\x00\x00\x01\x65\xb8\x40 \x00\x00\x00\x01\x65\x88\x84
264 sei     \x00\x00\x00\x01\x06\x05\x01\xaa\x80\x00\x00\x01\x65\xb8\x40 \x00\x00\x00\x01\x65\x88\x84
264 aud     \x00\x00\x00\x01\x09\x10\x00\x00\x00\x01\x65\xb8\x40 \x00\x00\x00\x01\x65\x88\x84
264 aud_sei \x00\x00\x00\x01\x09\x10\x00\x00\x00\x01\x06\x05\x01\xaa\x80\x00\x00\x01\x65\xb8\x40 \x00\x00\x00\x01\x65\x88\x84
264 carried \x00\x00\x00\x01\x06\xff\x00\x03\x65\x11\x22\x80\x00\x00\x00\x01\x65\xb8\x40 \x00\x00\x00\x01\x65\x88\x84
265 slice   \x00\x00\x00\x01\x02\x03\xaf\x40 \x00\x00\x00\x01\x26\x01\xaf\x84
265 sei     \x00\x00\x00\x01\x4e\x03\x05\x01\xaa\x80\x00\x00\x01\x02\x03\xaf\x40 \x00\x00\x00\x01\x26\x01\xaf\x84
265 aud     \x00\x00\x00\x01\x46\x03\x10\x00\x00\x00\x01\x02\x03\xaf\x40 \x00\x00\x00\x01\x26\x01\xaf\x84
265 aud_sei \x00\x00\x00\x01\x46\x03\x10\x00\x00\x00\x01\x4e\x03\x05\x01\xaa\x80\x00\x00\x01\x02\x03\xaf\x40 \x00\x00\x00\x01\x26\x01\xaf\x84
265 carried \x00\x00\x00\x01\x4e\x03\xff\x00\x04\x26\x01\xaf\x11\x80\x00\x00\x00\x01\x02\x03\xaf\x40 \x00\x00\x00\x01\x26\x01\xaf\x84
TABLE
