# What a run must not lose or weaken: an input named as a file: URL is the
# file libavformat reads, so an output cannot replace it; "-" on a standard
# descriptor that was closed is refused, not written into whatever took its
# number; a file overwritten (-y) keeps its permissions, and a symbolic link
# is written through to its target, which the same-file check then looks at.
cp "$SAMPLES/sample.264" in.264
mkdir sub
run() {
    echo "\$ sorvel $*" | sed "s|$PWD|DIR|g"
    sorvel "$@" 2>&1 | sed "s|$PWD|DIR|g"
    echo "exit ${PIPESTATUS[0]}"
    cmp -s in.264 "$SAMPLES/sample.264" || { echo "  in.264 REPLACED"; cp "$SAMPLES/sample.264" in.264; }
}
echo "file: URLs name the input:"
run split -q -y "file://$PWD/in.264" --main in.264
run split -q -y "file:$PWD/in.264" --main in.264
run split -q -y "file:///$PWD/sub/../in.264" --embedded ./in.264
run split -q -y "file://$PWD//in.264" --desc sub/../in.264
# libavformat reads %20 as it stands: the file named so is the input.
cp in.264 'a%20b.264'
run split -q -y "file://$PWD/a%20b.264" --main 'a%20b.264'
cmp -s 'a%20b.264' in.264 && echo "  a%20b.264 unchanged"
run split -q -y "file://$PWD/in.264" --main other.264
ls other.264

echo "closed standard descriptors:"
echo "\$ sorvel split -y in.264 --main - >&-"
sorvel split -y in.264 --main - 2>&1 >&- | sed "s|$PWD|DIR|g"
echo "exit ${PIPESTATUS[0]}"
for cmd in "info in.264" "mux --main in.264 --embedded in.264 --cut -o -" "preview in.264 -o -"; do
    echo "\$ sorvel $cmd >&-"
    sorvel $cmd 2>&1 >&-
    echo "exit $?"
done
echo "\$ sorvel split -y - --main m.264 <&-"
sorvel split -y - --main m.264 <&- 2>&1
echo "exit $?"
echo "\$ sorvel info - <&-"
sorvel info - <&- 2>&1
echo "exit $?"
echo "\$ sorvel split -q -y in.264 --main m.264 2>&- (errors have nowhere to go)"
sorvel split -q -y in.264 --main m.264 2>&-
echo "exit $?"
echo "\$ sorvel split -q -y in.264 --desc - <&- 2>&- | wc -l (the data still goes out)"
sorvel split -q -y in.264 --desc - <&- 2>&- | wc -l
[ -e m.264 ] && echo "  m.264 written" && rm m.264

echo "an overwritten file keeps its permissions:"
for mode in 600 640 755; do
    echo old >"m$mode.264" && chmod $mode "m$mode.264"
    sorvel split -q -y in.264 --main "m$mode.264" && stat -c '  %n %a %s bytes' "m$mode.264"
done
echo "a new one takes the umask:"
(umask 027 && sorvel split -q in.264 --main new.264) && stat -c '  %n %a' new.264

echo "a symbolic link is written through:"
echo old >target.264 && chmod 600 target.264
ln -s target.264 link.264
ln -s sub/../target.264 link2.264
ln -s nowhere.264 dangling.264
run split -q -y in.264 --main link.264 --embedded dangling.264
stat -c '  %n %F %a' link.264 target.264 dangling.264 nowhere.264
cmp -s link.264 target.264 && echo "  link.264 still names target.264"
echo "...and the same-file check follows it:"
run split -q -y in.264 --main link.264 --embedded link2.264
run split -q -y target.264 --main link.264
ln -s in.264 in-link.264
run split -q -y "file://$PWD/in-link.264" --desc in.264
run split -q -y "file://$PWD/in.264" --desc in-link.264
echo "a hard link keeps the old data (docs/cli.md):"
echo old >hard-a.264 && ln hard-a.264 hard-b.264
run split -q -y in.264 --main hard-a.264
cat hard-b.264
echo "no temporary files stay:"
ls -A | grep '^\.' || echo "  none"
