#!/usr/bin/env python3
"""Seeds of the connector's fuzz entry points, from the recorded xrdp frames."""
import pathlib

here = pathlib.Path(__file__).resolve().parent
lines = [l.strip() for l in (here.parent / "tests/data/xrdp_tls_connection.hex").read_text().splitlines()
         if l.strip() and not l.startswith("#")]
frames = [bytes.fromhex(l) for l in lines]
(here / "corpus/connection_sequence/xrdp_tls_session").write_bytes(b"".join(frames))
for i, f in enumerate(frames):
    if f[0] == 3 and len(f) > 7 and f[5] == 0xF0 and (f[7] >> 2) == 26:
        (here / f"corpus/send_data_indication/xrdp_frame_{i:02d}").write_bytes(f)
