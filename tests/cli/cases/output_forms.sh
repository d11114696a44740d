# Each output's form comes from its name, or from --main-format,
# --embedded-format and --format: raw Annex B for the codec's extensions, -
# and names no container claims; a container otherwise. A container's name
# never gets raw bytes.
cp "$SAMPLES/sample.264" s.264 && cp "$SAMPLES/sample.265" s.265
head4() { printf '%-14s' "$1"; od -An -tx1 -N4 -j "${2:-0}" "$1"; }
sorvel split -q s.264 --main m.mp4 --embedded e.mkv --desc d.jsonl
sorvel split -q s.265 --main m.ts --embedded e.hevc
sorvel split -q s.264 --main m.bin --embedded e.mov --embedded-format mpegts
head4 m.mp4 4; head4 e.mkv; head4 m.ts; head4 e.hevc; head4 m.bin; head4 e.mov
echo "-o DIR names the files after their forms:"
sorvel split -q s.264 -o out --main-format mkv --embedded-format raw && ls out
sorvel split -q s.265 --main - --main-format ts | head -c 1 | od -An -tx1
sorvel mux -q --main out/embedded.264 --embedded out/embedded.264 -o muxed.m2ts && head4 muxed.m2ts 4
sorvel mux -q --main out/embedded.264 --embedded out/embedded.264 -o muxed.out --format mp4 && head4 muxed.out 4
echo "--framerate, as the MP4's frame rate:"
for rate in 50 29.97 30000/1001 23.976 12.5; do
    sorvel split -q -y s.264 --main r.mp4 --framerate "$rate" && printf '%-11s' "$rate" &&
        ffprobe -v error -show_entries stream=r_frame_rate -of csv=p=0 r.mp4
done
# Frames closer than MPEG-TS's 90 kHz clock: decode times mended, with a
# warning (none with -q).
sorvel split s.264 --main r.ts --framerate 1234567.5 2>&1 >/dev/null | grep "out of order"
sorvel split -q -y s.264 --main r.ts --framerate 1234567.5 && echo "$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 r.ts | head -1) packets"
rm r.mp4 r.ts
echo "refused:"
run() { echo "\$ sorvel $*"; sorvel "$@"; echo "exit $?"; }
run split -q s.264 --main m.webm
run split -q s.265 --main m.flv
run split -q s.264 --main frame.png
run split -q s.264 --main m.mp4 --main-format raw
run split -q s.265 --main m.out --main-format h264
run split -q s.264 --main m.out --main-format nonsense
run mux -q --main out/embedded.264 --embedded out/embedded.264 -o x.mkv --format raw
for rate in 0 -25 25/0 2.5.1 ntsc 1/2.5; do run split -q s.264 --main m.ts --framerate "$rate"; done
run split -q s.264 --main m.ts --atomic --write-in-place
ls
