# Usage errors exit with 2 and name the problem.
for args in "" "split" "mux --main a.264 -o b.264" "split a.264 --codec vp9" "frobnicate"; do
    echo "\$ sorvel $args"
    sorvel $args
    echo "exit $?"
done
