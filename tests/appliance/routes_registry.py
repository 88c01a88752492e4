"""The public container registry's tag listing, for the image update check
of the agent's inventory (docs/protocol.md, "Container registry tag
listing")."""

from aiohttp import web

PREFIX = "/registry/v2/repositories"


def register(app, state):
    async def tags(request):
        # data["registry_tags"] maps "namespace/name" to the answer served
        # for it; a repository not listed there is unknown.
        repository = request.match_info["namespace"] + "/" + request.match_info["name"]
        known = state.data.get("registry_tags", {})
        if repository not in known:
            return web.json_response({"message": "object not found"}, status=404)
        return web.json_response(known[repository])

    # The real registry answers without credentials.
    state.public.add("registry_tags")
    app.router.add_get(PREFIX + "/{namespace}/{name}/tags", tags, name="registry_tags")
