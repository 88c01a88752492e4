"""Update server of the stand-in appliance: per-channel release manifests and
component artifacts (plain and zstd-compressed), built from files the test
names, with scripted failures (formats in docs/protocol.md, "Release manifest").

HTTPS endpoints (served without the agent key, as a separate update server
would serve them):

  updates_manifest  GET /updates/{channel}/{component}/manifest.json
  updates_artifact  GET /updates/{channel}/{component}/{build_id}/{name}

Admin endpoints (plain HTTP on the admin port):

  POST /updates/release   publish a release (see publish() for the fields);
                          answers the release record as served
  POST /updates/serve     {"channel", "component", "build_id", "name", "serve": {...}}
                          replaces the serving behaviour of one artifact
  GET  /updates/manifest/{channel}   the manifest of a channel
  POST /updates/rotate    {"channel", "component", "build_ids": [...]}: each
                          manifest request for that component names the next
                          of these published builds, in a cycle ([] stops it)

Serving behaviours of one artifact ("serve"):
  chunk_bytes, chunk_delay_ms  send the body in chunks with a pause after each
  no_length                    true: chunked transfer, no Content-Length
  truncate                     serve only the first N bytes (Content-Length N)
  drop_after                   announce the full length, send N bytes, then
                               close the connection
  status_sequence              list of statuses answered before the real body
                               (the endpoint script does the same per URL)
  fill                         serve N bytes of "x" in place of the file

  GET  /updates/sent      [{"name", "sent"}]: body bytes written per artifact
                          request, in order (a closed connection stops the count)
  POST /updates/components {"file", "build_id", "version", "channel",
                          "components", "os", "arch", "forms"}: publishes one
                          release of each named component (default: all five)
                          from the same executable, each under the artifact
                          name the agent looks for (artifact_name below);
                          answers {component: release}
"""

import asyncio
import base64
import datetime
import hashlib
import platform
import subprocess

from aiohttp import web

PREFIX = "/updates"

# The agent's component kinds and the artifact names it looks for in their
# releases (docs/protocol.md, "Release manifest").
COMPONENTS = ["monitoring", "reporter", "tunnels", "actions", "observability"]
RELEASE_ARCH = {"x86_64": "x86_64", "amd64": "x86_64", "i386": "i686", "i686": "i686", "386": "i686",
                "aarch64": "arm64", "arm64": "arm64"}


def artifact_name(component, os_name="linux", arch=None):
    arch = arch or platform.machine()
    arch = RELEASE_ARCH.get(arch, arch)
    suffix = ".exe" if os_name == "windows" else ""
    if component == "monitoring":
        return f"quorvel-monitor-{os_name}-{arch}{suffix}"
    return f"quorvel-{component}-{os_name}-{arch}{suffix}"


def now_rfc3339():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def digests(data):
    return hashlib.sha256(data).hexdigest(), hashlib.blake2b(data, digest_size=64).hexdigest()


def zstd_compress(data, level):
    proc = subprocess.run(["zstd", "-q", "-c", f"-{int(level)}", "-"], input=data,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    return proc.stdout


class Updates:
    def __init__(self):
        self.reset()

    def reset(self):
        self.channels = {}   # channel -> component -> release record (manifest form)
        self.blobs = {}      # (channel, component, build_id, name) -> bytes
        self.serve = {}      # same key -> serving behaviour
        self.sent = []       # {"name", "sent"} per artifact request
        self.releases = {}   # (channel, component, build_id) -> release record
        self.rotation = {}   # (channel, component) -> {"build_ids", "next"}

    def publish(self, spec):
        """Publishes a release; the channel's manifest names it from now on.

        spec: channel, component, version, build_id, artifact (artifact name),
        file (path of the executable) or data_b64, forms (["zst", "plain"] by
        default; the order is the order of the entries), zstd_level (3),
        url ("relative" or "absolute"), deprecated, build_time,
        entry (name -> {key: value or null to delete}: overrides of the
        manifest entry, e.g. a wrong digest), omit_sizes, serve (name -> behaviour).
        """
        channel = spec.get("channel", "stable")
        component = spec["component"]
        build_id = spec["build_id"]
        artifact = spec["artifact"]
        if "data_b64" in spec:
            raw = base64.b64decode(spec["data_b64"])
        else:
            with open(spec["file"], "rb") as f:
                raw = f.read()
        forms = spec.get("forms", ["zst", "plain"])
        raw_sha, raw_b2 = digests(raw)
        entries = []
        for form in forms:
            if form == "zst":
                name = artifact + ".zst"
                served = zstd_compress(raw, spec.get("zstd_level", 3))
            else:
                name = artifact
                served = raw
            sha, b2 = digests(served)
            rel = f"{build_id}/{name}"
            entry = {"name": name, "url": rel, "checksum": "sha256:" + sha, "b2sum": b2,
                     "size": len(served)}
            if form == "zst":
                entry["checksum_decompressed"] = raw_sha
                entry["b2sum_decompressed"] = "blake2b:" + raw_b2
                entry["size_decompressed"] = len(raw)
            if spec.get("omit_sizes"):
                entry.pop("size", None)
                entry.pop("size_decompressed", None)
            if spec.get("url") == "absolute":
                entry["url"] = f"{self.base_url}{PREFIX}/{channel}/{component}/{rel}"
            for key, value in spec.get("entry", {}).get(name, {}).items():
                if value is None:
                    entry.pop(key, None)
                else:
                    entry[key] = value
            entries.append(entry)
            key = (channel, component, build_id, name)
            self.blobs[key] = served
            self.serve[key] = dict(spec.get("serve", {}).get(name, {}))
        release = {"component": component, "version": spec.get("version", build_id),
                   "build_id": build_id, "build_time": spec.get("build_time", now_rfc3339()),
                   "artifacts": entries}
        if spec.get("deprecated"):
            release["deprecated"] = True
        self.channels.setdefault(channel, {})[component] = release
        self.releases[(channel, component, build_id)] = release
        return release

    def rotate(self, spec):
        channel = spec.get("channel", "stable")
        component = spec["component"]
        ids = list(spec.get("build_ids", []))
        for build_id in ids:
            if (channel, component, build_id) not in self.releases:
                raise KeyError(f"build {build_id} of {component} is not published")
        if ids:
            self.rotation[(channel, component)] = {"build_ids": ids, "next": 0}
        else:
            self.rotation.pop((channel, component), None)

    def manifest(self, channel, component=None):
        components = dict(self.channels.get(channel, {}))
        turn = self.rotation.get((channel, component))
        if turn is not None:
            ids = turn["build_ids"]
            components[component] = self.releases[(channel, component, ids[turn["next"] % len(ids)])]
            turn["next"] += 1
        return {"channel": channel, "timestamp": now_rfc3339(), "components": components}


async def send_artifact(request, data, behaviour, progress):
    status_seq = behaviour.get("status_sequence")
    if status_seq:
        status = status_seq.pop(0)
        return web.Response(status=int(status), text=f"scripted status {status}")
    if "truncate" in behaviour:
        data = data[: int(behaviour["truncate"])]
    total = int(behaviour["fill"]) if "fill" in behaviour else len(data)
    chunk = int(behaviour.get("chunk_bytes", 0)) or (256 << 10)
    delay = behaviour.get("chunk_delay_ms", 0) / 1000.0
    drop_after = behaviour.get("drop_after")

    def piece(start, end):
        return b"x" * (end - start) if "fill" in behaviour else data[start:end]

    resp = web.StreamResponse(status=200, headers={"Content-Type": "application/octet-stream"})
    if not behaviour.get("no_length"):
        resp.content_length = total
    else:
        resp.enable_chunked_encoding()
    await resp.prepare(request)
    sent = 0
    while sent < total:
        end = min(total, sent + chunk)
        if drop_after is not None and end > int(drop_after):
            end = int(drop_after)
            if end > sent:
                await resp.write(piece(sent, end))
                progress["sent"] = end
            if request.transport is not None:
                request.transport.abort()
            return resp
        if request.transport is None or request.transport.is_closing():
            return resp
        await resp.write(piece(sent, end))
        sent = end
        progress["sent"] = sent
        # Let the loop notice a connection the client has closed.
        await asyncio.sleep(delay)
    await resp.write_eof()
    return resp


def register(app, state):
    updates = Updates()
    updates.base_url = ""
    state.reset_hooks.append(updates.reset)
    state.public.update({"updates_manifest", "updates_artifact"})

    async def manifest(request):
        m = request.match_info
        return web.json_response(updates.manifest(m["channel"], m["component"]))

    async def artifact(request):
        m = request.match_info
        key = (m["channel"], m["component"], m["build_id"], m["name"])
        if key not in updates.blobs:
            return web.json_response({"error": "no such artifact"}, status=404)
        progress = {"name": m["name"], "sent": 0}
        updates.sent.append(progress)
        return await send_artifact(request, updates.blobs[key], updates.serve.get(key, {}), progress)

    app.router.add_get(PREFIX + "/{channel}/{component}/manifest.json", manifest, name="updates_manifest")
    app.router.add_get(PREFIX + "/{channel}/{component}/{build_id}/{name}", artifact, name="updates_artifact")

    async def admin_release(request):
        spec = await request.json()
        # The HTTPS address, for absolute artifact URLs.
        updates.base_url = spec.get("base_url", updates.base_url)
        try:
            release = updates.publish(spec)
        except (OSError, KeyError, subprocess.CalledProcessError) as e:
            return web.json_response({"error": str(e)}, status=400)
        return web.json_response(release)

    async def admin_serve(request):
        spec = await request.json()
        key = (spec.get("channel", "stable"), spec["component"], spec["build_id"], spec["name"])
        if key not in updates.blobs:
            return web.json_response({"error": "no such artifact"}, status=404)
        updates.serve[key] = dict(spec.get("serve", {}))
        return web.json_response({"ok": True})

    async def admin_rotate(request):
        try:
            updates.rotate(await request.json())
        except KeyError as e:
            return web.json_response({"error": str(e)}, status=400)
        return web.json_response({"ok": True})

    async def admin_manifest(request):
        return web.json_response(updates.manifest(request.match_info["channel"]))

    state.admin.router.add_post(PREFIX + "/release", admin_release)
    state.admin.router.add_post(PREFIX + "/serve", admin_serve)
    state.admin.router.add_get(PREFIX + "/manifest/{channel}", admin_manifest)
    state.admin.router.add_post(PREFIX + "/rotate", admin_rotate)

    async def admin_sent(request):
        return web.json_response(updates.sent)

    state.admin.router.add_get(PREFIX + "/sent", admin_sent)

    async def admin_components(request):
        spec = await request.json()
        updates.base_url = spec.get("base_url", updates.base_url)
        published = {}
        try:
            for component in spec.get("components") or COMPONENTS:
                one = {"channel": spec.get("channel", "stable"), "component": component,
                       "build_id": spec["build_id"], "version": spec.get("version", spec["build_id"]),
                       "file": spec["file"],
                       "artifact": artifact_name(component, spec.get("os", "linux"), spec.get("arch")),
                       "forms": spec.get("forms", ["zst", "plain"])}
                published[component] = updates.publish(one)
        except (OSError, KeyError, subprocess.CalledProcessError) as e:
            return web.json_response({"error": str(e)}, status=400)
        return web.json_response(published)

    state.admin.router.add_post(PREFIX + "/components", admin_components)
