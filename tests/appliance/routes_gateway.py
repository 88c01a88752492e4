"""The remote-session gateway's wake-up poll (docs/protocol.md, "Gateway
wake-up poll"): an agent without a WebSocket asks whether it should run its
next reporting pass now. The stand-in serves it on its one HTTPS
port: tests point the agent's gateway address (QUORVEL_VESK_URL) at the
ready file's "base_url".

data["wakeup"] lists the agent UUIDs with a pending wake-up: each is
answered "1" once and then taken off the list; every other poll is answered
"0". Scripted answers of the endpoint "gateway_wakeup" replace this (e.g.
{"status": 204}, {"body": "1\\n"}, {"delay_ms": 3000}).
"""

from aiohttp import web

PATH = "/api/vesk/v1/agents/{uuid}/wakeup"
ENDPOINT = "gateway_wakeup"


def register(app, state):
    async def wakeup(request):
        uuid = request.match_info["uuid"]
        pending = state.data.get("wakeup", [])
        if isinstance(pending, list) and uuid in pending:
            pending.remove(uuid)
            return web.Response(text="1")
        return web.Response(text="0")

    state.public.add(ENDPOINT)
    app.router.add_get(PATH, wakeup, name=ENDPOINT)
