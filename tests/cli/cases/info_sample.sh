# info as a table and as JSON.
sorvel info "$SAMPLES/sample.265"
sorvel info --json "$SAMPLES/sample.264"
