#!/usr/bin/env python3
"""Writes the seed corpora of the x224_frames and share_control fuzz entry points from the
test fixtures (the public documents' example frames, frames built to their layouts, and
frames recorded from xrdp)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

X224 = {
    "connection_request_cookie": "03 00 00 2c 27 e0 00 00 00 00 00 43 6f 6f 6b 69 65 3a 20 6d 73 74 73 68 61 73 68 3d"
                                 "65 6c 74 6f 6e 73 0d 0a 01 00 08 00 00 00 00 00",
    "connection_confirm": "03 00 00 13 0e d0 00 00 12 34 00 02 01 08 00 08 00 00 00",
    "connection_failure": "03 00 00 13 0e d0 00 00 12 34 00 03 00 08 00 05 00 00 00",
    "erect_domain": "03 00 00 0c 02 f0 80 04 01 00 01 00",
    "attach_user_confirm": "03 00 00 0b 02 f0 80 2e 00 00 06",
    "channel_join_confirm": "03 00 00 0f 02 f0 80 3e 00 00 06 03 ef 03 ef",
    "ultimatum": "03 00 00 09 02 f0 80 21 80",
    "send_data_indication": "03 00 00 12 02 f0 80 68 00 00 03 eb 70 03 01 02 03 ff",
    "connect_response": "03 00 00 6f 02 f0 80 7f 66 65 0a 01 00 02 01 00 30 19 02 01 22 02 01 03 02 01 00 02 01"
                        "01 02 01 00 02 01 01 02 02 ff f8 02 01 02 04 42 00 05 00 14 7c 00 01 3a 14 00 01 01 01"
                        "00 01 c0 00 4d 63 44 6e 2c 01 0c 10 00 04 00 08 00 0b 00 00 00 01 00 00 00 03 0c 10 00"
                        "eb 03 03 00 ec 03 ed 03 ee 03 00 00 02 0c 0c 00 00 00 00 00 00 00 00 00",
}

SHARE = {
    "synchronize": "16 00 17 00 ef 03 ea 03 01 00 00 01 08 00 1f 00 00 00 01 00 ea 03",
    "control": "1a 00 17 00 ef 03 ea 03 01 00 00 01 0c 00 14 00 00 00 04 00 00 00 00 00 00 00",
    "font_map": "1a 00 17 00 ea 03 00 00 00 00 00 01 0c 00 28 00 00 00 00 00 00 00 03 00 04 00",
    "set_error_info": "16 00 17 00 ea 03 00 00 00 00 00 01 08 00 2f 00 00 00 03 00 00 00",
    "demand_active": "46 00 11 00 ea 03 34 12 00 00 04 00 30 00 52 44 50 00 03 00 00 00"
                     "01 00 18 00 04 00 00 00 00 02 00 00 00 00 01 04 00 00 00 00 00 00 00 00"
                     "1a 00 08 00 00 00 80 00 14 00 0c 00 00 00 00 00 40 06 00 00 07 00 00 00",
    "deactivate_all": "0d 00 16 00 ea 03 34 12 00 00 01 00 00",
}


def write(name, corpus):
    d = os.path.join(HERE, "corpus", name)
    os.makedirs(d, exist_ok=True)
    for key, text in corpus.items():
        with open(os.path.join(d, key), "wb") as f:
            f.write(bytes.fromhex(text.replace(" ", "")))


write("x224_frames", X224)
write("share_control", SHARE)

# Frames recorded from xrdp (tests/fixtures/xrdp/record.sh).
recorded = os.path.join(HERE, "..", "tests", "fixtures", "xrdp")
for name in sorted(os.listdir(recorded)):
    if name.endswith(".bin"):
        with open(os.path.join(recorded, name), "rb") as src, \
                open(os.path.join(HERE, "corpus", "x224_frames", "xrdp_" + name[:-4]), "wb") as dst:
            dst.write(src.read())
