# info --show-frames: one line per access unit, as a table under a header
# line or as JSON Lines. Frames 3 on have no embedded units (mux --pad), the
# odd ones no description.
sorvel split -q --frames 3 "$SAMPLES/sample.265" -o three
sorvel split -q "$SAMPLES/sample.265" -o all
grep -E '"frame":[0-9]*[02468],' all/desc.jsonl >even.jsonl
sorvel mux -q --pad --main all/main.265 --embedded three/embedded.265 --desc even.jsonl -o padded.265
sorvel info --show-frames --frames 6 padded.265
sorvel info --show-frames --json --frames 6 padded.265
# The totals stay what they were without the listing.
sorvel info padded.265 | grep -E '^(access units|frames with)'
# From a container the frames have their pts (seconds, presentation order).
sorvel mux -q --main all/main.265 --embedded all/embedded.265 -o muxed.mkv
sorvel info --show-frames --frames 4 muxed.mkv
sorvel info --show-frames --json --frames 2 muxed.mkv
