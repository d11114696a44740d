# --duration on a file counts media time, as ffmpeg -t does: a raw file's
# frames at --framerate (else 25), a container's timestamps; never the clock
# (a fast run would read the whole file, a slow one a part).
cp "$SAMPLES/sample.264" s.264
cp "$SAMPLES/sample.265" s.265
sorvel split -q s.264 --main m.mp4
while read -r cmd input args; do
    case $cmd in
    split) got=$(sorvel split "$input" --main out.264 -y $args 2>&1 | sed -n 's/ frames,.*//p') ;;
    info) got=$(sorvel info --json "$input" $args | sed -n 's/.*"access_units": \([0-9]*\).*/\1/p') ;;
    esac
    printf '%-5s %-5s %-30s %s frames\n' "$cmd" "$input" "$args" "$got"
done <<'CASES'
split s.264 --duration 0.2
split s.264 --duration 0.2 --framerate 50
split s.264 --duration 0.5 --framerate 30000/1001
split s.265 --duration 1
split s.264 --duration 10
split m.mp4 --duration 0.2
info  s.264 --duration 0.2
info  s.265 --duration 0.4
CASES
