# A SIP-over-WebSocket server on python3-websockets: it takes the "sip"
# subprotocol, sends a SIP request fragmented, pings the client and waits for
# the pong, prints what the client sends, echoes it and closes with 1000.
# Usage: websockets_server.py PORT
import asyncio
import sys

import websockets


async def handler(ws, path=None):
    print("SUBPROTOCOL", ws.subprotocol, flush=True)
    print("HOST", ws.request_headers.get("Host"), flush=True)
    await ws.send(["OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\n", "Via: SIP/2.0/WS x.invalid;branch=z9hG4bK1\r\n",
                   "Content-Length: 0\r\n\r\n"])
    pong = await ws.ping(b"heartbeat")
    await asyncio.wait_for(pong, 5)
    print("PONG", flush=True)
    message = await asyncio.wait_for(ws.recv(), 5)
    print("GOT", message if isinstance(message, str) else "binary", flush=True)
    await ws.send("ECHO " + message)
    await ws.close(1000, "done")


async def main():
    async with websockets.serve(handler, "127.0.0.1", int(sys.argv[1]), subprotocols=["sip"],
                                ping_interval=None, max_size=2**20):
        print("READY", flush=True)
        await asyncio.sleep(30)


asyncio.run(main())
