# Description lines that mux refuses, one per run, with the line they are on.
printf '\x00\x00\x00\x01\x65\x88\x80\x10\x00\x00\x00\x01\x65\x88\x80\x10' >main.264
printf '\x00\x00\x00\x01\x41\x9a\x21\x6c\x40\x00\x00\x00\x01\x41\x9a\x21\x6c\x40' >emb.264
while IFS= read -r line; do
    printf '%s\n' '{"frame":0,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[]}' "$line" >d.jsonl
    echo "line: $line"
    sorvel mux -q --main main.264 --embedded emb.264 --desc d.jsonl -o out.264
    echo "exit $? $(ls out.264 2>/dev/null)"
done <<'LINES'
{"frame":1,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[[1,2,3]]}
{"frame":1,"channel_num":1,"desc_ext":3,"desc_param":0,"rows":[[1,2,3,4]]}
{"frame":1,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[[1,2,3,65536]]}
{"frame":1,"channel_num":1,"desc_ext":1,"desc_param":0,"rows":[[1,2,3,4,5,256]]}
{"frame":1,"channel_num":256,"desc_ext":0,"desc_param":0,"rows":[]}
{"frame":1,"channel_num":-1,"desc_ext":0,"desc_param":0,"rows":[]}
{"frame":1,"channel_num":1.5,"desc_ext":0,"desc_param":0,"rows":[]}
{"frame":1,"channel_num":0,"desc_ext":0,"desc_param":0,"rows":[]}
{"frame":0,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[]}
{"frame":2,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[]}
{"frame":-1,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[]}
{"frame":18446744073709551616,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[]}
{"frame":1,"channel_num":1,"desc_ext":0,"rows":[]}
{"frame":1,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[],"colour":1}
{"frame":1,"pts":"0.04","channel_num":1,"desc_ext":0,"desc_param":0,"rows":[]}
{"frame":1,"dts":null,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[]}
{"frame":1,"channel_num":1,"desc_ext":0,"desc_param":0,"rows":[
[1,2,3,4]
LINES
# A line without an end is not read into memory whole.
head -c 2000000 /dev/zero | tr '\0' ' ' >d.jsonl
echo "line: 2000000 spaces"
sorvel mux -q --main main.264 --embedded emb.264 --desc d.jsonl -o out.264
echo "exit $? $(ls out.264 2>/dev/null)"
