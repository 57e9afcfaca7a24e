#!/usr/bin/python3
# Writes the seeds of the clipboard image fuzz entries: small bitmaps of each accepted layout
# and small PNGs of several colour types (zlib from the standard library).
import os
import struct
import zlib

here = os.path.dirname(os.path.abspath(__file__))


def dib(header, width, height, bits, compression, pixels, gap=0):
    h = struct.pack('<IiiHHI', header, width, height, 1, bits, compression)
    return h + b'\0' * (header - len(h) + gap) + pixels


def chunk(kind, data):
    body = kind + data
    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body))


def png(width, height, depth, colour, rows, extra=b''):
    ihdr = struct.pack('>IIBBBBB', width, height, depth, colour, 0, 0, 0)
    raw = b''.join(b'\0' + r for r in rows)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + extra +
            chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))


def write(folder, name, data):
    with open(os.path.join(here, folder, name), 'wb') as f:
        f.write(data)


write('clipboard_dib', 'bottom_up_24.bin', dib(40, 2, 2, 24, 0, bytes(range(16))))
write('clipboard_dib', 'top_down_32.bin', dib(40, 2, -1, 32, 0, bytes(range(8))))
write('clipboard_dib', 'bitfields.bin', dib(40, 1, 1, 32, 3, b'\1\2\3\4', gap=12))
write('clipboard_dib', 'v5.bin', dib(124, 1, 1, 32, 3, b'\1\2\3\4'))
write('clipboard_png', 'rgba.png', png(2, 2, 8, 6, [bytes(range(8)), bytes(range(8, 16))]))
write('clipboard_png', 'gray16.png', png(1, 2, 16, 0, [b'\xab\xcd', b'\x01\x02']))
write('clipboard_png', 'palette.png',
      png(2, 1, 8, 3, [b'\0\1'], chunk(b'PLTE', b'\x09\x08\x07\x01\x02\x03') +
          chunk(b'tRNS', b'\x40')))
