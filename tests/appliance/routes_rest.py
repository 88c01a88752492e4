"""Appliance REST endpoints of the agent: server configuration, agent status
and the reachability check (paths in docs/protocol.md, "Appliance REST")."""

from aiohttp import web

PREFIX = "/api/agent/v1"

# Served when no test stored its own under data key "server_config".
DEFAULT_SERVER_CONFIG = {
    "tenant_uuid": "7d0c6a52-0000-4000-8000-000000000001",
    "debug_mode": False,
    "report_interval": 300,
    "monitoring_enabled": False,
    "auto_update": True,
    "topology_discovery_enabled": False,
    "process_tracking_enabled": False,
    "jump_proxy_url": "",
    "jump_proxy_tunnel_url": "",
    "tunnel_token": "",
}


# The switches of the component kinds that the server configuration turns on
# and off (actions, reporter and tunnels run whenever a configuration is held).
KIND_SWITCHES = {
    "monitoring": ["monitoring_enabled"],
    "observability": ["topology_discovery_enabled", "process_tracking_enabled"],
}


def register(app, state):
    async def server_config(request):
        config = state.data.get("server_config", DEFAULT_SERVER_CONFIG)
        return web.json_response(config)

    async def agent_status(request):
        try:
            payload = await request.json()
        except ValueError:
            return web.json_response({"error": "body is not JSON"}, status=400)
        state.data.setdefault("agent_status", {})[request.match_info["uuid"]] = payload
        return web.json_response({"ok": True})

    async def ping(request):
        return web.Response(text="pong")

    async def admin_kinds(request):
        # {"monitoring": bool, "observability": bool}: sets the kinds' switches
        # in the served configuration (observability: both of its switches).
        spec = await request.json()
        config = dict(state.data.get("server_config", DEFAULT_SERVER_CONFIG))
        for kind, on in spec.items():
            if kind not in KIND_SWITCHES:
                return web.json_response({"error": f"kind {kind} has no switch"}, status=400)
            for key in KIND_SWITCHES[kind]:
                config[key] = bool(on)
        state.data["server_config"] = config
        return web.json_response(config)

    state.admin.router.add_post("/server-config/kinds", admin_kinds)

    app.router.add_get(PREFIX + "/agents/{uuid}/config", server_config, name="server_config")
    app.router.add_post(PREFIX + "/agents/{uuid}/status", agent_status, name="agent_status")
    app.router.add_get(PREFIX + "/ping", ping, name="ping")
