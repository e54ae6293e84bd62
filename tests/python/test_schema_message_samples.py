"""The codec and the schemas describe the same messages.

`solvane_message_samples` prints representative messages in the JSON form that the
codec writes (and, for the messages the client only reads, reads back): request
bodies, reply results, client and service events, and whole envelopes. Each body must
validate against the root schema that `solvane_protocol_hash --schemas` prints for its
role, and every variant of every root must occur among the samples.

The codec writes every field of a record, an absent optional one as null, and nothing
else; so the samples must also pass a strict reading of the schemas in which every
record requires all of its properties and admits no other member. That catches a field
that one side names, orders into a record or leaves out and the other does not.
"""

import copy

import json
import subprocess

import jsonschema
import pytest
from solvane_fake.protocol_hash import find_tool

META = "https://json-schema.org/draft/2020-12/schema"
# Root texts in the order the hash tool prints them; the roles that name them here.
ROLE_OF_POSITION = ["request", "reply", "request", "reply", "cse", "sse"]


def run(path, *args):
    return subprocess.run([str(path), *args], check=True, capture_output=True, text=True).stdout


@pytest.fixture(scope="module")
def roots():
    tool = find_tool()
    if tool is None:
        pytest.fail("solvane_protocol_hash not built; set SOLVANE_BUILD_DIR")
    texts = run(tool, "--schemas").split("\n}\n")
    assert texts[-1] == ""
    schemas = {}
    for role, text in zip(ROLE_OF_POSITION, texts[:-1]):
        schemas.setdefault(role, json.loads(text + "\n}"))
    return schemas


def envelope_bodies(what, envelope):
    """The bodies of one envelope with the roles whose roots describe them."""
    (variant, payload), = envelope.items()
    if what == "client-message":
        if variant == "Event":
            return [("cse", payload)]
        assert variant in ("Request", "StreamRequest") and isinstance(payload["id"], int) and payload["id"] >= 0
        return [("request", payload["body"])]
    if variant == "Event":
        return [("sse", payload)]
    if variant == "Raw":
        assert isinstance(payload, str)
        return []
    assert isinstance(payload["id"], int) and payload["id"] >= 0
    body = payload["body"]
    if variant == "StreamResponse":
        if body == "Finish":
            return []
        (item, body), = body.items()
        assert item == "Item"
    else:
        assert variant == "Response"
    return [("reply", body)]


@pytest.fixture(scope="module")
def samples():
    """(role, JSON value) of every sample; envelopes contribute their bodies."""
    tool = find_tool()
    if tool is None:
        pytest.fail("solvane_protocol_hash not built; set SOLVANE_BUILD_DIR")
    samples_tool = tool.parent / "solvane_message_samples"
    if not samples_tool.exists():
        pytest.fail(f"{samples_tool} not built")
    lines = run(samples_tool).splitlines()
    assert lines, "the samples tool printed nothing"
    out = []
    for line in lines:
        what, text = line.split("\t", 1)
        message = json.loads(text)
        if what.endswith("-message"):
            out.extend(envelope_bodies(what, message))
        else:
            out.append((what, message))
    assert {role for role, _ in out} == set(ROLE_OF_POSITION)
    return out


def schema_for(roots, target):
    role, _, definition = target.partition("#")
    root = roots[role]
    if not definition:
        return root
    assert definition in root.get("$defs", {}), target
    return {"$schema": META, "$defs": root["$defs"], "$ref": "#/$defs/" + definition}


def strict(schema):
    """The schema with every record closed: all properties required, no others."""
    schema = copy.deepcopy(schema)

    def close(node):
        if isinstance(node, dict):
            if "properties" in node and "additionalProperties" not in node:
                node["additionalProperties"] = False
                node["required"] = list(node["properties"])
            for value in node.values():
                close(value)
        elif isinstance(node, list):
            for value in node:
                close(value)

    close(schema)
    return schema


def violations(schema, message):
    validator = jsonschema.Draft202012Validator(schema)
    return [f"{e.message} at {list(e.absolute_path)}" for e in validator.iter_errors(message)]


def variant_names(choice):
    """Variant names of an enumeration schema: its "enum" names and the property of
    each tagged entry of its "oneOf"."""
    if "enum" in choice:
        return set(choice["enum"])
    names = set()
    for entry in choice["oneOf"]:
        names |= set(entry.get("enum", [])) | set(entry.get("properties", {}))
    return names


def used_variant(message):
    return message if isinstance(message, str) else next(iter(message))


def test_every_sample_validates_against_its_schema(roots, samples):
    failures = []
    for target, message in samples:
        for why in violations(schema_for(roots, target), message):
            failures.append(f"{target}: {why} in {json.dumps(message)}")
    assert failures == []


def test_samples_carry_exactly_the_properties_of_their_records(roots, samples):
    failures = []
    for target, message in samples:
        for why in violations(strict(schema_for(roots, target)), message):
            failures.append(f"{target}: {why} in {json.dumps(message)}")
    assert failures == []


def test_strict_reading_refuses_a_missing_or_extra_member(roots):
    schema = strict(schema_for(roots, "cse#Stage"))
    assert violations(schema, {"stage_key": "s", "parent": None, "stage_id": 0}) == []
    assert violations(schema, {"stage_key": "s", "stage_id": 0}) != []
    assert violations(schema, {"stage_key": "s", "parent": None, "stage_id": 0, "extra": 1}) != []


def test_every_variant_of_every_root_occurs(roots, samples):
    for role, root in roots.items():
        messages = [m for t, m in samples if t == role]
        if role == "reply":
            # A result: "Ok" with a Response, or "Err" with the service's text.
            assert {used_variant(m) for m in messages} == {"Ok", "Err"}
            used = {used_variant(m["Ok"]) for m in messages if "Ok" in m}
            assert used == variant_names(root["$defs"]["Response"])
        else:
            assert {used_variant(m) for m in messages} == variant_names(root), role
