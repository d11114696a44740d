"""Writes the embedded stream of an Annex B file and prints each frame's
description:  python3 split.py IN.264 EMBEDDED_OUT"""
import sys

import sorvel

source, target = sys.argv[1], sys.argv[2]
# snippet: python
with open(target, "wb") as embedded:
    for number, frame in enumerate(sorvel.split_file(source, numpy=False)):
        embedded.write(frame.embedded)
        d = frame.description
        print(number, len(frame.main), d.channel_num, d.desc_ext, d.desc_param, d.rows)
# end snippet
