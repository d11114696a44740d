# Bad input: a clear message and exit 1 (exit 2 where only arguments can mend it).
printf '\x12\x34\x56\x78\x9a' >garbage.264
printf '\x00\x00\x00\x01\x65\x88' >plain.bin
# A header both codecs allow: the codec cannot be told.
printf '\x00\x00\x00\x01\x02\x01\x80' >either.bin
mkdir dir.264
run() { echo "\$ sorvel $*"; sorvel "$@"; echo "exit $?"; }
run split missing.264 -o out
run split dir.264 -o out
run split garbage.264 -o out
cp garbage.264 garbage.bin
run split garbage.bin -o out
run split either.bin -o out
run split - -o out </dev/null
run split plain.bin --codec h264
run info garbage.264
run split plain.bin --codec h264 --main - --desc -
run mux --main - --embedded - -o out.264 --codec h264
