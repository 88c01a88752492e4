"""Remote-session verification of the appliance (docs/protocol.md, "Session
verification"): the agent asks whether a session request that came over the
WebSocket is genuine and meant for it.

The sessions the stand-in knows are data["sessions"], a map from session ID
to what the appliance holds about it:
    {"agent_uuid": "...", "username": "...", "user_id": "...",
     "protocol": "ssh", "remote_port": 22, "expires_at": 1767225600}
A known session asked about by its agent is authorised (the answer carries
these fields, "agent_uuid" left out); a known session asked about by another
agent, and an unknown one, are refused with a reason. Scripted answers of
the endpoint "session_verify" replace this (e.g. {"status": 401}).
"""

from aiohttp import web

PATH = "/api/agent/v1/sessions/verify"
ENDPOINT = "session_verify"


def register(app, state):
    async def verify(request):
        try:
            body = await request.json()
        except ValueError:
            return web.json_response({"error": "body is not JSON"}, status=400)
        if not isinstance(body, dict):
            return web.json_response({"error": "body is not an object"}, status=400)
        session_id = body.get("session_id")
        agent_uuid = body.get("agent_uuid")
        if not isinstance(session_id, str) or not isinstance(agent_uuid, str) or not session_id or not agent_uuid:
            return web.json_response({"error": "session_id and agent_uuid are required"}, status=400)
        known = state.data.get("sessions", {}).get(session_id)
        if known is None:
            return web.json_response({"authorized": False, "session_id": session_id,
                                      "reason": "unknown session"})
        owner = known.get("agent_uuid", "")
        if owner and owner != agent_uuid:
            return web.json_response({"authorized": False, "session_id": session_id,
                                      "reason": "session belongs to another agent"})
        answer = {"authorized": True, "session_id": session_id}
        answer.update({k: v for k, v in known.items() if k != "agent_uuid"})
        return web.json_response(answer)

    # The agent key is not part of this request: the session's own identity
    # is what the appliance checks.
    state.public.add(ENDPOINT)
    app.router.add_post(PATH, verify, name=ENDPOINT)
