"""The appliance's WebSocket endpoint for the agent (docs/protocol.md,
"WebSocket"), scriptable over the admin API: it records every message the
agent sends and every ping, sends whatever a test asks (any JSON message,
padded messages of an exact size, binary messages, raw frame bytes), closes
with any code, drops the TCP connection, stops answering pings, and can
close or drop each new connection at once. Refusing the upgrade is a
scripted answer of the endpoint "ws_agent" (e.g. {"status": 503, "times": 3}).
"""

import asyncio
import base64
import json
import time

from aiohttp import WSMsgType, web

PATH = "/ws/agent/{uuid}"
ENDPOINT = "ws_agent"
# Messages the agent sends are refused above this size (the agent's own
# limit for what it reads is 1 MiB).
MAX_INCOMING = 16 << 20
# '{"type":"fill","pad":""}' around the padding of a "fill" message.
FILL_FRAME = len(json.dumps({"type": "fill", "pad": ""}, separators=(",", ":")))
# Text kept per recorded message.
LOG_TEXT_LIMIT = 1 << 20


class Conn:
    def __init__(self, cid, request, ws):
        self.id = cid
        self.request = request
        self.ws = ws
        self.uuid = request.match_info.get("uuid", "")
        self.opened = time.time()
        self.closed = None
        self.close_code = None
        self.pings = []          # times of the agent's pings
        self.messages = 0
        self.dropped = False
        self.closing = None      # the close a test asked for (a task)

    def row(self):
        return {
            "id": self.id,
            "uuid": self.uuid,
            "path": self.request.path,
            "headers": {k: v for k, v in self.request.headers.items()},
            "open": self.closed is None,
            "opened": self.opened,
            "closed": self.closed,
            "close_code": self.close_code,
            "pings": len(self.pings),
            "ping_times": list(self.pings),
            "messages": self.messages,
        }


class WsState:
    def __init__(self):
        self.conns = {}          # id -> Conn, every connection since the last reset
        self.next_id = 0
        self.messages = []       # what the agent sent, oldest first
        self.seq = 0
        self.reset_mode()

    def reset_mode(self):
        self.answer_pings = True
        self.on_open = "keep"     # "keep", "close" or "drop"
        self.on_open_code = 1000
        self.on_open_times = 0    # connections the on_open mode applies to; 0 = all

    def reset(self):
        # Open connections stay open; their history is forgotten.
        self.conns = {cid: c for cid, c in self.conns.items() if c.closed is None}
        for c in self.conns.values():
            c.pings.clear()
            c.messages = 0
        self.messages.clear()
        self.reset_mode()

    def add(self, request, ws):
        self.next_id += 1
        conn = Conn(self.next_id, request, ws)
        self.conns[conn.id] = conn
        return conn

    def record(self, conn, kind, data):
        self.seq += 1
        conn.messages += 1
        if kind == "text":
            text = data[:LOG_TEXT_LIMIT]
            try:
                parsed = json.loads(data)
            except ValueError:
                parsed = None
            entry = {"text": text, "json": parsed, "size": len(data.encode("utf-8"))}
        else:
            entry = {"binary_b64": base64.b64encode(data[:LOG_TEXT_LIMIT]).decode(), "json": None,
                     "size": len(data)}
        entry.update({"seq": self.seq, "conn": conn.id, "time": time.time(), "kind": kind})
        self.messages.append(entry)

    def pick(self, spec):
        """The connection a request names ("conn"), else the newest open one."""
        cid = spec.get("conn")
        if cid is not None:
            return self.conns.get(int(cid))
        open_conns = [c for c in self.conns.values() if c.closed is None]
        return open_conns[-1] if open_conns else None


def fill_message(size):
    if size < FILL_FRAME:
        raise ValueError(f"a fill message has at least {FILL_FRAME} bytes")
    return json.dumps({"type": "fill", "pad": "x" * (size - FILL_FRAME)}, separators=(",", ":"))


def register(app, state):
    wss = WsState()
    state.reset_hooks.append(wss.reset)

    async def agent_ws(request):
        ws = web.WebSocketResponse(autoping=False, max_msg_size=MAX_INCOMING)
        await ws.prepare(request)
        conn = wss.add(request, ws)
        try:
            mode = wss.on_open
            if mode != "keep":
                if wss.on_open_times > 0:
                    wss.on_open_times -= 1
                    if wss.on_open_times == 0:
                        wss.on_open = "keep"
                if mode == "drop":
                    conn.dropped = True
                    request.transport.abort()
                    return ws
                await ws.close(code=wss.on_open_code)
                return ws
            async for msg in ws:
                if msg.type == WSMsgType.PING:
                    conn.pings.append(time.time())
                    if wss.answer_pings:
                        await ws.pong(msg.data)
                elif msg.type == WSMsgType.TEXT:
                    wss.record(conn, "text", msg.data)
                elif msg.type == WSMsgType.BINARY:
                    wss.record(conn, "binary", msg.data)
                elif msg.type == WSMsgType.ERROR:
                    break
            if conn.closing is not None:
                # The close a test asked for ended the loop: let it finish
                # with its code before aiohttp closes with its own.
                await conn.closing
        finally:
            conn.closed = time.time()
            conn.close_code = ws.close_code
        return ws

    app.router.add_get(PATH, agent_ws, name=ENDPOINT)

    async def close_all(_app):
        for c in list(wss.conns.values()):
            if c.closed is None and not c.ws.closed:
                await c.ws.close(code=1001, message=b"server shutdown")

    app.on_shutdown.append(close_all)

    # --- admin API -----------------------------------------------------------
    admin = state.admin

    async def get_connections(request):
        return web.json_response([c.row() for c in wss.conns.values()])

    async def get_messages(request):
        cid = request.query.get("conn")
        rows = [m for m in wss.messages if cid is None or m["conn"] == int(cid)]
        return web.json_response(rows)

    async def post_send(request):
        spec = await request.json()
        conn = wss.pick(spec)
        if conn is None or conn.closed is not None:
            return web.json_response({"error": "no open connection"}, status=409)
        ws = conn.ws
        try:
            if "raw_b64" in spec:
                # Bytes written as they are: malformed or reserved frames.
                raw = base64.b64decode(spec["raw_b64"])
                conn.request.transport.write(raw)
                size = len(raw)
            elif "binary_b64" in spec:
                data = base64.b64decode(spec["binary_b64"])
                await ws.send_bytes(data)
                size = len(data)
            else:
                if "fill" in spec:
                    text = fill_message(int(spec["fill"]))
                elif "text" in spec:
                    text = spec["text"]
                else:
                    text = json.dumps(spec["json"], separators=(",", ":"))
                await ws.send_str(text)
                size = len(text.encode("utf-8"))
        except (ValueError, KeyError, ConnectionError) as e:
            return web.json_response({"error": str(e)}, status=400)
        return web.json_response({"ok": True, "conn": conn.id, "size": size})

    async def post_close(request):
        spec = await request.json()
        conn = wss.pick(spec)
        if conn is None or conn.closed is not None:
            return web.json_response({"error": "no open connection"}, status=409)
        reason = spec.get("reason", "").encode()
        # A client that never answers the close frame must not hold the
        # admin request: the close handshake runs on its own.
        if conn.closing is None:
            conn.closing = asyncio.get_running_loop().create_task(
                conn.ws.close(code=int(spec.get("code", 1000)), message=reason))
        return web.json_response({"ok": True, "conn": conn.id})

    async def post_drop(request):
        spec = await request.json()
        conn = wss.pick(spec)
        if conn is None or conn.closed is not None:
            return web.json_response({"error": "no open connection"}, status=409)
        conn.dropped = True
        conn.request.transport.abort()
        return web.json_response({"ok": True, "conn": conn.id})

    async def put_mode(request):
        spec = await request.json()
        if "answer_pings" in spec:
            wss.answer_pings = bool(spec["answer_pings"])
        if "on_open" in spec:
            if spec["on_open"] not in ("keep", "close", "drop"):
                return web.json_response({"error": "on_open is keep, close or drop"}, status=400)
            wss.on_open = spec["on_open"]
            wss.on_open_times = int(spec.get("times", 0))
        if "close_code" in spec:
            wss.on_open_code = int(spec["close_code"])
        return await get_mode(request)

    async def get_mode(request):
        return web.json_response({"answer_pings": wss.answer_pings, "on_open": wss.on_open,
                                  "close_code": wss.on_open_code, "times": wss.on_open_times})

    admin.router.add_get("/ws/connections", get_connections)
    admin.router.add_get("/ws/messages", get_messages)
    admin.router.add_post("/ws/send", post_send)
    admin.router.add_post("/ws/close", post_close)
    admin.router.add_post("/ws/drop", post_drop)
    admin.router.add_put("/ws/mode", put_mode)
    admin.router.add_get("/ws/mode", get_mode)
