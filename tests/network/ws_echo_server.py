# A WebSocket peer for the client's tests (python3-websockets): greets each connection with
# "hello <path> <X-Test header>", echoes every message with its own type, and closes with 1000
# when told "close-please". Usage: ws_echo_server.py PORT [HOST]
import asyncio
import sys

import websockets


async def handle(ws, path):
    await ws.send("hello %s %s" % (path, ws.request_headers.get("X-Test", "")))
    async for message in ws:
        if message == "close-please":
            await ws.close(1000)
            return
        await ws.send(message)


async def main():
    host = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    async with websockets.serve(handle, host, int(sys.argv[1]), max_size=None):
        await asyncio.Future()


asyncio.run(main())
