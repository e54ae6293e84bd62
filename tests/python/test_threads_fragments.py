"""StringThread.from_fragments: text parts, data URLs, local files and web images (served by a
loopback HTTP server started here, directly and through a loopback proxy), and every error."""

import asyncio
import base64
import http.client
import http.server
import json
import os
import threading
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from brevanto_solvane import SolvaneError, StringThread

IMAGES = Path(__file__).resolve().parents[1] / "data" / "images"
PROXY_VARIABLES = ["http_proxy", "https_proxy", "all_proxy", "no_proxy"]


def image_bytes(name):
    return (IMAGES / name).read_bytes()


def data_url(name, media="image/png"):
    return bytes_url(image_bytes(name), media)


def bytes_url(data, media="image/png"):
    return f"data:{media};base64," + base64.b64encode(data).decode()


def text(t):
    return {"type": "text", "text": t}


def image(url):
    return {"type": "image", "url": url}


def mults(thread):
    return [weight["mult"] for _, weight in json.loads(thread.to_json())["turns"]]


def image_urls(thread):
    return [part["url"] for _, parts in thread.get_fragments() for part in parts if part["type"] == "image"]


def finish_now(awaitable):
    """The result of an awaitable that finishes at its first step."""
    with pytest.raises(StopIteration) as stop:
        awaitable.send(None)
    return stop.value.value


def file_image_url(name):
    """The PNG data URL that get_fragments gives for the image file `name`."""
    return image_urls(finish_now(StringThread.from_fragments([("user", [image(str(IMAGES / name))])], None)))[0]


@pytest.fixture(autouse=True)
def no_proxy_settings(monkeypatch):
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.upper(), raising=False)


class Loopback:
    """A threaded HTTP server on 127.0.0.1; `routes` maps a path to (status, body, headers) or to
    a threading.Event that the handler waits for before it answers 200 with an empty body."""

    def __init__(self, routes, forward=False):
        self.routes = routes
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append((self.path, dict(self.headers)))
                if forward:
                    return self.forward()
                route = outer.routes.get(self.path, (404, b"<html>missing</html>", {}))
                if isinstance(route, threading.Event):
                    route.wait(10)
                    route = (200, b"", {})
                status, body, headers = route
                self.send_response(status)
                for k, v in {"Content-Length": str(len(body)), **headers}.items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(body)

            def forward(self):
                # A proxy for loopback origins only: the tests never reach any other address.
                target = urlsplit(self.path)
                assert target.hostname == "127.0.0.1", self.path
                conn = http.client.HTTPConnection("127.0.0.1", target.port, timeout=10)
                conn.request("GET", target.path or "/")
                reply = conn.getresponse()
                body = reply.read()
                self.send_response(reply.status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path=""):
        return f"http://127.0.0.1:{self.server.server_port}{path}"

    def close(self):
        for route in self.routes.values():
            if isinstance(route, threading.Event):
                route.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def web():
    servers = []

    def start(routes, forward=False):
        servers.append(Loopback(routes, forward))
        return servers[-1]

    yield start
    for s in servers:
        s.close()


# --- text parts, weights, metadata ----------------------------------------------------------


async def test_text_parts():
    meta = {"m": 1}
    t = await StringThread.from_fragments(
        [("user", [text("a"), text("b")]), ("assistant", [text("c")]), ("tool", [])], metadata=meta
    )
    assert t.get_turns() == [("user", "ab"), ("assistant", "c"), ("tool", "")]
    assert mults(t) == [0.0, 0.0, 1.0]
    assert t.metadata is meta and t.uuid() is None
    empty = await StringThread.from_fragments(raw_turns=[], metadata=None)
    assert empty.get_turns() == [] and empty.metadata is None
    extra = await StringThread.from_fragments([("user", [{"type": "text", "text": "a", "url": "x"}])], None)
    assert extra.get_turns() == [("user", "a")]


def test_without_web_images_the_first_step_finishes():
    aw = StringThread.from_fragments([("user", [text("a"), image(data_url("rgb8.png"))])], None)
    assert (aw.__name__, aw.__qualname__) == ("from_fragments", "StringThread.from_fragments")
    assert finish_now(aw).get_turns() == [("user", "a<|image|>")]  # no event loop needed


@pytest.mark.parametrize(
    "part, message",
    [
        ({"text": "a"}, "type field is required"),
        ({"type": "text"}, "text field is required"),
        ({"type": "image"}, "url field is required"),
        ({"type": "Text", "text": "a"}, "invalid fragment type: Text"),
        (image("data:image/png;base64"),
         "error embedding image: Format error decoding `Unknown`: Invalid data URL format: missing comma separator."),
        (image("data:image/png;base64," + base64.b64encode(b"ab").decode().rstrip("=")),
         "error embedding image: Format error decoding `Unknown`: Invalid padding"),
        (image("Data:image/png;base64,AAAA"), "error embedding image: No such file or directory (os error 2)"),
        (image("data:image/png;base64,Zm9v"), "error embedding image: The image format could not be determined"),
        # damaged files whose header texts are not UTF-8: still a SolvaneError, never a UnicodeDecodeError
        (image(bytes_url(b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\xe9\nENDHDR\n")),
         "error embedding image: The decoder for Pnm does not support the format feature tuple type RGB?"),
        (image(bytes_url(b"P7\nWIDTH 1\n\xff\xfe 1\nENDHDR\n")),
         "error embedding image: Format error decoding Pnm: unknown PAM header line ??"),
        (image(bytes_url(b"#?RADIANCE\nFORMAT=\xc0\xaf\n\n-Y 1 +X 1\n")),
         "error embedding image: The decoder for Hdr does not support the format feature ??"),
    ],
)
async def test_fragment_errors(part, message):
    # The failing part is in the second turn: no thread comes back.
    with pytest.raises(SolvaneError) as err:
        await StringThread.from_fragments([("user", [text("ok")]), ("user", [text("ok"), part])], None)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "raw_turns",
    [
        "user",
        [["user", [text("a")]]],
        [("user",)],
        [("user", [text("a")], 1)],
        [(1, [text("a")])],
        [("user", "text")],
        [("user", [["type", "text"]])],
        [("user", [{"type": "text", "text": "a", "detail": 1}])],
    ],
)
def test_argument_errors_are_raised_by_the_call(raw_turns):
    with pytest.raises(TypeError, match=r"^argument 'raw_turns': "):
        StringThread.from_fragments(raw_turns, None)


def test_binding_errors():
    with pytest.raises(TypeError, match=r"^StringThread.from_fragments\(\) missing 1 required positional argument: 'metadata'$"):
        StringThread.from_fragments([])


# --- data URLs and files --------------------------------------------------------------------


async def test_images_from_data_urls_and_files(monkeypatch):
    png = await StringThread.from_fragments([("user", [image(data_url("rgb8.png"))])], None)
    labelled_jpeg = await StringThread.from_fragments([("user", [image(data_url("rgb8.png", "image/jpeg"))])], None)
    from_file = await StringThread.from_fragments([("user", [image(str(IMAGES / "rgb8.png"))])], None)
    monkeypatch.chdir(IMAGES.parent)
    relative = await StringThread.from_fragments([("user", [image("images/rgb8.png")])], None)
    assert image_urls(png) == image_urls(labelled_jpeg) == image_urls(from_file) == image_urls(relative)
    # Layouts other than 8-bit RGB(A) are kept from files and data URLs.
    gray = await StringThread.from_fragments([("user", [image(data_url("gray8.png")), image(str(IMAGES / "gray16.png"))])], None)
    assert gray.get_turns() == [("user", "<|image|><|image|>")]
    # ... but the wire's JSON form cannot carry them, nor PNG floating-point samples.
    with pytest.raises(SolvaneError, match="^JSON error: QOI holds only 8-bit RGB and RGBA images"):
        gray.to_json()
    hdr = await StringThread.from_fragments([("user", [image(str(IMAGES / "rgb.hdr"))])], None)
    with pytest.raises(SolvaneError, match="^error encoding image as PNG: PNG cannot hold 32-bit float RGB images$"):
        hdr.get_fragments()


async def test_only_regular_files_are_read(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    cases = [(fifo, "not a regular file"), (tmp_path, "not a regular file"), ("/dev/zero", "not a regular file"),
             (tmp_path / "missing.png", "No such file or directory (os error 2)")]
    for path, reason in cases:
        with pytest.raises(SolvaneError) as err:
            await asyncio.wait_for(StringThread.from_fragments([("user", [image(str(path))])], None), 10)
        assert str(err.value) == "error embedding image: " + reason


@pytest.mark.parametrize(
    "name, reason",
    [
        ("a.png\0.txt", "path contains a NUL byte"),  # the system would read it as a.png
        ("a.png.txt", "No such file or directory (os error 2)"),  # the same path without the NUL
        ("a.png\0", "path contains a NUL byte"),
        ("a.png", None),
    ],
    ids=["nul-inside", "nul-inside-removed", "nul-at-end", "plain"],
)
async def test_a_path_names_the_whole_text_or_no_file(tmp_path, name, reason):
    (tmp_path / "a.png").write_bytes(image_bytes("rgb8.png"))
    call = StringThread.from_fragments([("user", [image(f"{tmp_path}/{name}")])], None)
    if reason is None:
        assert image_urls(await call) == [file_image_url("rgb8.png")]
        return
    with pytest.raises(SolvaneError) as err:
        await call
    assert str(err.value) == "error embedding image: " + reason


async def test_get_fragments_output_is_accepted_back():
    meta = object()
    t = await StringThread.from_fragments(
        [("system", [text("look")]), ("user", [image(data_url("rgba8.png")), text("and"), image(str(IMAGES / "rgb8.png"))])],
        meta,
    )
    again = await StringThread.from_fragments(t.get_fragments(), meta)
    assert again.get_fragments() == t.get_fragments()
    assert again.get_turns() == [("system", "look"), ("user", "<|image|>and<|image|>")]
    assert mults(again) == [0.0, 1.0] and again.metadata is meta


# --- web images -----------------------------------------------------------------------------


async def test_web_images_in_fragment_order(web):
    server = web({"/a.png": (200, image_bytes("rgb8.png"), {"Content-Type": "text/plain"}),
                  "/b.png": (200, image_bytes("rgba8.png"), {}),
                  "/moved": (302, b"", {"Location": "/a.png"})})
    t = await StringThread.from_fragments(
        [("user", [image(server.url("/b.png")), text("x"), image(server.url("/moved"))]), ("assistant", [text("y")])], None
    )
    assert [path for path, _ in server.requests] == ["/b.png", "/moved", "/a.png"]
    assert server.requests[0][1].get("Accept") == "*/*"
    assert image_urls(t) == [file_image_url("rgba8.png"), file_image_url("rgb8.png")]
    assert mults(t) == [0.0, 1.0]


async def test_web_failures(web):
    server = web({"/gray.png": (200, image_bytes("gray8.png"), {}),
                  "/page.html": (200, b"<html>hello</html>", {})})
    cases = [
        ("/missing.png", "error embedding image: the server answered with HTTP status 404"),
        ("/page.html", "error embedding image: The image format could not be determined"),
    ]
    for path, message in cases:
        with pytest.raises(SolvaneError) as err:
            await StringThread.from_fragments([("user", [image(server.url(path))])], None)
        assert str(err.value) == message
    # The same grayscale image is accepted from a file, but a web image must fit the wire's form.
    with pytest.raises(SolvaneError) as err:
        await StringThread.from_fragments([("user", [image(server.url("/gray.png"))])], None)
    assert str(err.value) == "error embedding image: QOI holds only 8-bit RGB and RGBA images, not 8-bit gray"
    closed = server.url("/x").replace(str(server.server.server_port), "1")
    with pytest.raises(SolvaneError, match="^error embedding image: .*127.0.0.1"):
        await StringThread.from_fragments([("user", [image(closed)])], None)


async def test_a_web_address_holding_a_nul_byte_is_not_asked_for(web):
    server = web({"/a.png": (200, image_bytes("rgb8.png"), {})})
    # Cut at the NUL, the address would name /a.png, which the server has.
    with pytest.raises(SolvaneError) as err:
        await StringThread.from_fragments([("user", [image(server.url("/a.png\0.txt"))])], None)
    assert str(err.value) == "error embedding image: URL contains a NUL byte"
    assert server.requests == []


async def test_web_images_through_a_proxy(web, monkeypatch):
    origin = web({"/p.png": (200, image_bytes("rgb8.png"), {})})
    proxy = web({}, forward=True)
    monkeypatch.setenv("HTTP_PROXY", proxy.url())
    t = await StringThread.from_fragments([("user", [image(origin.url("/p.png"))])], None)
    assert [path for path, _ in proxy.requests] == [origin.url("/p.png")]
    assert len(t.get_fragments()[0][1]) == 1

    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    await StringThread.from_fragments([("user", [image(origin.url("/p.png"))])], None)
    assert len(proxy.requests) == 1 and len(origin.requests) == 2


async def test_pending_downloads_can_be_cancelled_and_run_side_by_side(web):
    release = threading.Event()
    server = web({"/slow.png": release, "/fast.png": (200, image_bytes("rgb8.png"), {})})
    slow = asyncio.ensure_future(StringThread.from_fragments([("user", [image(server.url("/slow.png"))])], None))
    fast = await asyncio.wait_for(StringThread.from_fragments([("user", [image(server.url("/fast.png"))])], None), 10)
    assert fast.get_turns() == [("user", "<|image|>")]
    assert not slow.done()
    slow.cancel()
    with pytest.raises(asyncio.CancelledError):
        await slow
    release.set()

    aw = StringThread.from_fragments([("user", [image(server.url("/fast.png"))])], None)
    assert aw.close() is None
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        aw.send(None)
