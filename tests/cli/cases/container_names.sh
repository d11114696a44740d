# Every output option, under each container's name: written as that
# container, or refused with --*-format raw; never raw Annex B bytes under a
# container's name. Descriptions (JSON Lines) are no container either.
cp "$SAMPLES/sample.264" s.264
sorvel split -q s.264 --embedded e.264
magic() { od -An -tx1 -N4 -j "$2" "$1" | tr -d ' '; }
# what the first bytes say: ftyp at 4 (MP4), EBML (Matroska), 0x47 sync (TS;
# at 4 behind each packet's time stamp in M2TS)
form() {
    [ -s "$1" ] || { echo "nothing"; return; }
    case "$(magic "$1" 4)/$(magic "$1" 0)" in
    66747970/*) echo "mp4" ;; */1a45dfa3) echo "matroska" ;; */47*) echo "mpegts" ;; 47*/*) echo "m2ts" ;;
    */00000001) echo "raw" ;; *) echo "?" ;;
    esac
}
for name in x.mp4 x.mov x.mkv x.ts x.m2ts; do
    for opt in --main --embedded --desc -o mux; do
        for raw in "" raw; do
            rm -f "$name"
            case $opt in
            mux) args=(mux -q --main s.264 --embedded e.264 -o "$name" ${raw:+--format raw}) ;;
            --main) args=(split -q s.264 --main "$name" ${raw:+--main-format raw}) ;;
            --embedded) args=(split -q s.264 --embedded "$name" ${raw:+--embedded-format raw}) ;;
            --desc) [ -n "$raw" ] && continue; args=(split -q s.264 --desc "$name") ;;
            -o) [ -n "$raw" ] && continue; args=(split -q s.264 -o "$name") ;;
            esac
            sorvel "${args[@]}" 2>err
            printf '%-7s %-11s %-4s exit %s  %-9s %s\n' "$name" "$opt" "${raw:--}" $? "$(form "$name")" "$(cat err)"
        done
    done
done
echo "-o DIR names each file after its form:"
sorvel split -q s.264 -o d --main-format raw --embedded-format mp4 && ls d && form d/embedded.mp4
