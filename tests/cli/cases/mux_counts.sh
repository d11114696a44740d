# Access-unit counts must match, unless --pad or --cut.
au() { printf '\x00\x00\x00\x01\x65\x88\x80\x10'; }        # one IDR picture
eau() { printf '\x00\x00\x00\x01\x41\x9a\x21\x6c\x40'; }   # one embedded picture
{ au; au; au; } >main3.264
{ eau; eau; } >emb2.264
{ eau; eau; eau; eau; } >emb4.264
for args in "--embedded emb2.264" "--embedded emb2.264 --pad" "--embedded emb2.264 --cut" \
            "--embedded emb4.264" "--embedded emb4.264 --pad" "--embedded emb4.264 --cut"; do
    echo "\$ sorvel mux --main main3.264 $args -o out.264"
    rm -f out.264
    sorvel mux --main main3.264 $args -o out.264
    echo "exit $?"
    [ -e out.264 ] && sorvel info out.264 | grep -E '^(access units|frames with embedded)'
done
