# Descriptions with pts and dts (what split writes for a container): mux
# matches them by frame as ever, and a raw split has no times to give back.
printf '\x00\x00\x00\x01\x65\x88\x80\x10\x00\x00\x00\x01\x65\x88\x80\x10' >main.264
printf '\x00\x00\x00\x01\x41\x9a\x21\x6c\x40\x00\x00\x00\x01\x41\x9a\x21\x6c\x40' >emb.264
cat >d.jsonl <<'LINES'
{"frame":0,"pts":0.08,"dts":-0.04,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[[1,2,3,4]]}
{"frame":1,"pts":1e-3,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[]}
LINES
sorvel mux -q --main main.264 --embedded emb.264 --desc d.jsonl -o out.264
echo "exit $?"
sorvel split -q out.264 --desc -
