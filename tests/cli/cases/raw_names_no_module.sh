# A raw run with -o names that hold dots but nothing like a container's
# extension never loads the libavformat module (~50 ms a run, and batches
# start many); a name that may be one asks it (out.v2: no muxer claims it).
for dir in ./parts .x.partial-vm-1 rec.2026-12-25 out.v2; do
    LD_DEBUG=files sorvel split -q "$SAMPLES/sample.264" -o "$dir" 2>debug.txt
    status=$?
    grep -q 'sorvel-av' debug.txt && module=loaded || module="not loaded"
    echo "-o $dir: exit $status, module $module, wrote $(ls "$dir" | tr '\n' ' ')"
done
