"""RecipeError display and debug texts, the SolvaneError they raise, and the refusal text of
a refused websocket upgrade (through the test hooks, which carry their own copy of the glue
and so their own SolvaneError class object)."""

import pytest

import _solvane_testhooks as hooks


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no")


MISMATCH = (
    "Cannot establish connection: mismatch between the solvane client protocol (hash=aa) and the solvne "
    "server (hash=bb). The user might want to update its solvane client. "
)

DISPLAY = [
    ("receive_closed", None, "WebSocketReceiveError: channel closed"),
    ("quillmar", "model busy", "QuillmarError: model busy"),
    ("client", 'odd "reply"', 'ClientError: "odd \\"reply\\""'),
    ("worker", [], "WorkerError: []"),
    ("worker", ["a", "b"], 'WorkerError: [\n    "a",\n    "b",\n]'),
    ("connection_closed", None, "Connection closed while waiting for resources"),
    ("mismatch", ("aa", "bb"), MISMATCH),
    ("refused", None, "Parts {\n    status: 401,\n    version: HTTP/1.1,\n    headers: {},\n}\nbody: None"),
    ("empty_thread", None, "Empty thread error"),
    ("non_string_fragment", None, "Non-string fragment error"),
    ("http", "", ""),
    ("http", "refused\nbody: None", "refused\nbody: None"),
    ("http", b"bad \xff\xe2\x82 text \xc3\xa9", "bad \ufffd\ufffd text \u00e9"),  # the last guard: never a UnicodeDecodeError
    ("python", ValueError("bad"), "Python error: ValueError: bad"),
    ("python", TypeError("x"), "Python error: TypeError: x"),
    ("python", BadStr(), "Python error: BadStr: <exception str() failed>"),
    ("json", ("EOF while parsing", 1, 5), "JSON error: EOF while parsing at line 1 column 5"),
]


@pytest.mark.parametrize("kind,payload,text", DISPLAY)
def test_solvane_error_carries_display_text(kind, payload, text):
    with pytest.raises(Exception) as info:
        hooks.raise_recipe_error(kind, payload)
    err = info.value
    assert type(err).__name__ == "SolvaneError"
    assert type(err).__module__ == "brevanto_solvane"
    assert type(err).__bases__ == (Exception,)
    assert err.args == (text,)
    assert str(err) == text


def test_one_class_for_every_raise():
    classes = set()
    for kind, payload, _ in DISPLAY:
        try:
            hooks.raise_recipe_error(kind, payload)
        except Exception as e:  # noqa: BLE001
            classes.add(type(e))
    assert len(classes) == 1


def test_debug_forms():
    assert hooks.recipe_error_debug("quillmar", "x") == 'ClientError(QuillmarError("x"))'
    assert hooks.recipe_error_debug("connection_closed") == "BuildClientError(ConnectionClosed)"
    assert hooks.recipe_error_debug("empty_thread") == "EmptyThread(EmptyThreadError)"
    assert hooks.recipe_error_debug("non_string_fragment") == "NonStringFragment(NonStringFragmentError)"
    assert hooks.recipe_error_debug("http", 'a "q"\n') == 'HttpError("a \\"q\\"\\n")'
    assert hooks.recipe_error_debug("python", ValueError("bad")) == (
        "PythonError(PyErr { type: <class 'ValueError'>, value: ValueError('bad'), traceback: None })"
    )
    assert hooks.recipe_error_debug("json", ("oops", 2, 3)) == 'JsonError(Error("oops", line: 2, column: 3))'


def test_refusal_text_head_and_body():
    text = hooks.refusal_text(
        401,
        "HTTP/1.1",
        [(b"Content-Type", b"text/plain"), (b"X-Two", b"a"), (b"content-type", b'q"\t\x7f\x05\xe9'), (b"x-two", b"b")],
        b"no entry",
    )
    assert text == (
        "Parts {\n"
        "    status: 401,\n"
        "    version: HTTP/1.1,\n"
        "    headers: {\n"
        '        "content-type": "text/plain",\n'
        '        "content-type": "q\\"\t\\x7f\\x5\\xe9",\n'
        '        "x-two": "a",\n'
        '        "x-two": "b",\n'
        "    },\n"
        "}\n"
        'body: Some("no entry")'
    )


def test_refusal_text_without_headers_or_body_and_with_invalid_utf8():
    assert hooks.refusal_text(403, "HTTP/1.0", [], None) == (
        "Parts {\n    status: 403,\n    version: HTTP/1.0,\n    headers: {},\n}\nbody: None"
    )
    # each maximal invalid subpart becomes one U+FFFD
    text = hooks.refusal_text(500, "HTTP/1.1", [], b"a\xffb\xe2\x82c\xf0\x9f\x98\x80\xed\xa0\x80")
    assert text.endswith('body: Some("a\ufffdb\ufffdc\U0001F600\ufffd\ufffd\ufffd")')
