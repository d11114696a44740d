# Outputs that exist: -y replaces them, -n never does, neither asks on a
# terminal and refuses elsewhere (here: standard input is not one), naming
# -y. An output that is an input, or another output, is refused whatever the
# flags, before anything is written. Refused runs leave every file as it was.
cp "$SAMPLES/sample.264" in.264
echo old >old.264
ln in.264 hard.264
ln -s in.264 soft.264
run() {
    echo "\$ sorvel $*"
    sorvel "$@"
    echo "exit $?"
    md5sum in.264 old.264 | sed 's/^/  /'
    for f in new.264 out out.264 emb.264; do [ -e $f ] && echo "  $f: $(ls $f | tr '\n' ' ')"; done
    rm -rf new.264 out out.264 emb.264
}
run split -q in.264 --main old.264
run split -q in.264 --main old.264 -n
run split -q in.264 --main new.264 --embedded old.264 -n
run split -q -y in.264 --main old.264
echo old >old.264
run split -q -y -n in.264 --main old.264
echo "same file as the input, even with -y:"
cp in.264 same.h264
run split -q -y same.h264 --main same.h264
cmp same.h264 in.264 && echo "  same.h264 unchanged" && rm same.h264
run split -q -y in.264 --embedded ./hard.264
run split -q -y hard.264 --desc soft.264
run split -q -y - --main in.264 <in.264
echo "\$ sorvel split -q -y in.264 --main - >>in.264"
sorvel split -q -y in.264 --main - >>in.264
echo "exit $?"
cmp in.264 "$SAMPLES/sample.264" && echo "  in.264 unchanged"
run mux -q -y --main in.264 --embedded old.264 -o old.264
echo "two outputs, one file:"
run split -q in.264 --main out.264 --embedded ./out.264
run split -q in.264 -o out --embedded out/main.264
echo old >out.264 && ln -s out.264 emb.264
run split -q -y in.264 --main out.264 --embedded emb.264
echo "devices are no files to lose:"
run split -q in.264 --main /dev/null --embedded /dev/null --desc /dev/null
echo "-o DIR: a set of files, each checked:"
mkdir out && echo old >out/desc.jsonl
run split -q in.264 -o out
mkdir out && echo old >out/desc.jsonl
run split -q -y in.264 -o out
echo "mux:"
run mux -q --main in.264 --embedded in.264 -o old.264
run mux -q -n --main in.264 --embedded in.264 -o old.264
run mux -q -y --main in.264 --embedded in.264 -o new.264
echo "preview -o and info --plot:"
echo old >old.png
run preview in.264 -o old.png --frames 0
run preview in.264 -o in.264 --frames 0 -y
run info in.264 --plot old.png
run info in.264 --plot old.png -n
cmp old.png - <<<old && echo "  old.png unchanged"
