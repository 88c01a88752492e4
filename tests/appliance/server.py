#!/usr/bin/python3
"""Stand-in appliance: one scriptable HTTPS server on loopback for tests and
the development run.

    /usr/bin/python3 tests/appliance/server.py --ready-file DIR/ready.json [--dir DIR]
        [--agent-key KEY] [--host 127.0.0.1]

At start it makes a throw-away CA and a server certificate for 127.0.0.1 and
localhost (openssl command-line tool), serves HTTPS on one port and the admin
API (plain HTTP) on a second port, both on loopback, and then writes the ready
file (JSON, replaced atomically). Every module tests/appliance/routes_*.py is
loaded and its register(app, state) called; see README.md for the contract.
"""

import argparse
import asyncio
import base64
import importlib.util
import json
import os
import pathlib
import signal
import socket
import ssl
import subprocess
import sys
import time
from collections import deque

from aiohttp import web

HERE = pathlib.Path(__file__).resolve().parent
AUTH_SCHEME = "Bearer"
# Request bodies kept in the log are cut to this many bytes.
LOG_BODY_LIMIT = 1 << 20


def run_openssl(args, cwd):
    subprocess.run(["openssl"] + args, cwd=cwd, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_certificates(directory):
    """Creates ca.pem/ca.key and server.pem/server.key in `directory`."""
    d = pathlib.Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    (d / "server.ext").write_text(
        "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\n"
        "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n")
    run_openssl(["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "3",
                 "-subj", "/CN=Quorvel Test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"], d)
    run_openssl(["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", "server.key", "-out", "server.csr",
                 "-subj", "/CN=localhost"], d)
    run_openssl(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", "server.pem", "-days", "2",
                 "-extfile", "server.ext"], d)
    return d / "ca.pem", d / "server.pem", d / "server.key"


def decode_body(raw):
    text = raw[:LOG_BODY_LIMIT].decode("utf-8", errors="replace")
    try:
        parsed = json.loads(raw) if raw else None
    except ValueError:
        parsed = None
    return text, parsed


class State:
    """What every routes module shares: the request log, scripted answers,
    free-form data and the expected agent key."""

    def __init__(self, agent_key, workdir):
        self.agent_key = agent_key
        self.workdir = pathlib.Path(workdir)
        self.requests = []           # request log, oldest first
        self.scripts = {}            # endpoint -> deque of answers
        self.data = {}               # free-form values, settable over the admin API
        self.public = set()          # endpoints served without the agent key
        self.ready_extra = {}        # extra entries of the ready file
        self.reset_hooks = []        # called (no arguments) after a reset
        self.admin = None            # the admin web.Application (set before register)
        self._seq = 0

    # --- request log -------------------------------------------------------
    def record(self, request, endpoint, raw_body):
        self._seq += 1
        text, parsed = decode_body(raw_body)
        peer = request.transport.get_extra_info("peername") if request.transport else None
        entry = {
            "seq": self._seq,
            "time": time.time(),
            "endpoint": endpoint,
            "method": request.method,
            "path": request.path,
            "query": dict(request.query),
            "headers": {k: v for k, v in request.headers.items()},
            "body": text,
            "json": parsed,
            "status": None,          # filled in once answered; None = dropped / no answer
            "peer": f"{peer[0]}:{peer[1]}" if peer else "",  # client address: same = connection kept alive
        }
        self.requests.append(entry)
        return entry

    # --- scripted answers --------------------------------------------------
    def script(self, endpoint, answers):
        """Replaces the script of `endpoint` by `answers` (list of dicts)."""
        q = deque()
        for a in answers:
            times = int(a.get("times", 1))
            for _ in range(max(times, 1)):
                q.append(dict(a))
        self.scripts[endpoint] = q

    def next_answer(self, endpoint):
        q = self.scripts.get(endpoint)
        if q:
            return q.popleft()
        return None

    def reset(self):
        self.requests.clear()
        self.scripts.clear()
        self.data.clear()
        for hook in self.reset_hooks:
            hook()


def build_response(answer):
    status = int(answer.get("status", 200))
    headers = dict(answer.get("headers", {}))
    if "body_fill" in answer:
        return web.Response(status=status, body=b"x" * int(answer["body_fill"]), headers=headers)
    if "body_b64" in answer:
        return web.Response(status=status, body=base64.b64decode(answer["body_b64"]),
                            headers=headers)
    body = answer.get("body", "")
    if isinstance(body, str):
        headers.setdefault("Content-Type", "text/plain; charset=utf-8")
        return web.Response(status=status, text=body, headers=headers)
    headers.setdefault("Content-Type", "application/json")
    return web.Response(status=status, text=json.dumps(body), headers=headers)


def endpoint_of(request):
    route = request.match_info.route
    name = getattr(route, "name", None)
    if name:
        return name
    resource = getattr(route, "resource", None)
    canonical = resource.canonical if resource is not None else request.path
    return f"{request.method} {canonical}"


def make_middleware(state):
    @web.middleware
    async def middleware(request, handler):
        endpoint = endpoint_of(request)
        raw = await request.read() if request.can_read_body else b""
        entry = state.record(request, endpoint, raw)
        try:
            if endpoint not in state.public:
                auth = request.headers.get("Authorization", "")
                if auth != f"{AUTH_SCHEME} {state.agent_key}":
                    entry["status"] = 401
                    return web.json_response({"error": "unauthorized"}, status=401)
            answer = state.next_answer(endpoint)
            if answer is not None:
                entry["scripted"] = True
                delay = answer.get("delay_ms", 0)
                if delay:
                    await asyncio.sleep(delay / 1000.0)
                if answer.get("drop"):
                    if request.transport is not None:
                        request.transport.abort()
                    return web.Response(status=500)
                if not answer.get("pass"):
                    resp = build_response(answer)
                    entry["status"] = resp.status
                    return resp
            resp = await handler(request)
            entry["status"] = resp.status
            return resp
        except web.HTTPException as e:
            entry["status"] = e.status
            raise
    return middleware


def make_admin(state):
    admin = web.Application()

    async def get_requests(request):
        endpoint = request.query.get("endpoint")
        rows = [r for r in state.requests if endpoint is None or r["endpoint"] == endpoint]
        return web.json_response(rows)

    async def post_script(request):
        spec = await request.json()
        state.script(spec["endpoint"], spec.get("answers", []))
        return web.json_response({"ok": True})

    async def post_reset(request):
        state.reset()
        return web.json_response({"ok": True})

    async def put_data(request):
        state.data[request.match_info["key"]] = await request.json()
        return web.json_response({"ok": True})

    async def get_data(request):
        key = request.match_info["key"]
        if key not in state.data:
            return web.json_response({"error": "no such key"}, status=404)
        return web.json_response(state.data[key])

    async def put_agent_key(request):
        state.agent_key = (await request.json())["agent_key"]
        return web.json_response({"ok": True})

    admin.router.add_get("/requests", get_requests)
    admin.router.add_post("/script", post_script)
    admin.router.add_post("/reset", post_reset)
    admin.router.add_put("/data/{key}", put_data)
    admin.router.add_post("/data/{key}", put_data)
    admin.router.add_get("/data/{key}", get_data)
    admin.router.add_put("/agent-key", put_agent_key)
    return admin


def load_modules(app, state):
    for path in sorted(HERE.glob("routes_*.py")):
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        module.register(app, state)


def bind(host):
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, 0))
    sock.listen(128)
    sock.set_inheritable(False)
    return sock


def write_ready(path, content):
    tmp = f"{path}.tmp"
    with open(tmp, "w") as f:
        json.dump(content, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


async def watch_parent(stop, parent):
    # Ends the server when the process that started it is gone.
    while not stop.is_set():
        if os.getppid() != parent:
            stop.set()
            return
        try:
            await asyncio.wait_for(stop.wait(), 0.5)
        except asyncio.TimeoutError:
            pass


async def main_async(args):
    workdir = pathlib.Path(args.dir or pathlib.Path(args.ready_file).parent).resolve()
    ca, cert, key = make_certificates(workdir / "tls")
    state = State(args.agent_key, workdir)

    app = web.Application(middlewares=[make_middleware(state)],
                          client_max_size=64 << 20)
    state.admin = make_admin(state)
    load_modules(app, state)

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(str(cert), str(key))

    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    admin_runner = web.AppRunner(state.admin, access_log=None, handle_signals=False)
    await runner.setup()
    await admin_runner.setup()
    https_sock = bind(args.host)
    admin_sock = bind(args.host)
    await web.SockSite(runner, https_sock, ssl_context=tls, shutdown_timeout=1.0).start()
    await web.SockSite(admin_runner, admin_sock, shutdown_timeout=1.0).start()

    host = f"[{args.host}]" if ":" in args.host else args.host
    https_port = https_sock.getsockname()[1]
    admin_port = admin_sock.getsockname()[1]
    ready = {
        "pid": os.getpid(),
        "host": args.host,
        "https_port": https_port,
        "base_url": f"https://{host}:{https_port}",
        "ws_url": f"wss://{host}:{https_port}",
        "admin_port": admin_port,
        "admin_url": f"http://{host}:{admin_port}",
        "ca_file": str(ca),
        "agent_key": state.agent_key,
        "dir": str(workdir),
    }
    ready.update(state.ready_extra)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    write_ready(args.ready_file, ready)
    await watch_parent(stop, args.parent_pid or os.getppid())
    await runner.cleanup()
    await admin_runner.cleanup()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--ready-file", required=True, help="JSON file written once serving")
    p.add_argument("--dir", help="working directory for certificates (default: ready file's)")
    p.add_argument("--agent-key", default=os.environ.get("QUORVEL_TEST_AGENT_KEY", "test-agent-key"),
                   help="agent key that requests must carry")
    p.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    p.add_argument("--parent-pid", type=int, default=0,
                   help="stop when this process is no longer the parent (default: the parent)")
    args = p.parse_args()
    try:
        asyncio.run(main_async(args))
    except subprocess.CalledProcessError as e:
        sys.stderr.write(f"openssl failed: {e.stderr.decode(errors='replace')}\n")
        sys.exit(1)


if __name__ == "__main__":
    main()
