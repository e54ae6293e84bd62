"""Protocol schema texts and version hash, checked from the outside.

The root schemas are rebuilt here by a second, independent description of every
protocol type (a table of fields and variants, printed through Python's own JSON
writer), and must match what `solvane_protocol_hash --schemas` prints byte for byte;
the hash must be the SHA-1 of the six texts joined with nothing between them. Every
root schema must also be a valid draft 2020-12 schema.
"""

import hashlib
import json
import subprocess

import jsonschema
import pytest
from solvane_fake.protocol_hash import find_tool

META = "https://json-schema.org/draft/2020-12/schema"


@pytest.fixture(scope="module")
def tool():
    found = find_tool()
    if found is None:
        pytest.fail("solvane_protocol_hash not built; set SOLVANE_BUILD_DIR")
    return found


def run(tool, *args):
    return subprocess.run([str(tool), *args], check=True, capture_output=True, text=True).stdout


# ---- An independent description of the protocol types -------------------------------
# Forms: "string", "boolean", "uuid", primitives by format name, ("list", f),
# ("opt", f), ("pair", a, b), ("map", f), ("ref", name).

PRIM = {
    "string": {"type": "string"},
    "boolean": {"type": "boolean"},
    "uuid": {"type": "string", "format": "uuid"},
    "float": {"type": "number", "format": "float"},
    "int32": {"type": "integer", "format": "int32"},
    "int": {"type": "integer", "format": "int"},
    "uint8": {"type": "integer", "format": "uint8", "minimum": 0, "maximum": 255},
    "uint32": {"type": "integer", "format": "uint32", "minimum": 0},
    "uint64": {"type": "integer", "format": "uint64", "minimum": 0},
    "uint": {"type": "integer", "format": "uint", "minimum": 0},
}


def L(f):
    return ("list", f)


def O(f):
    return ("opt", f)


def P(a, b):
    return ("pair", a, b)


def M(f):
    return ("map", f)


def R(n):
    return ("ref", n)


# Records: name -> [(field, form, extras)]; extras may hold "default"/"description"
# and "optional" for defaulted fields.
def rec(*fields):
    return ("record", [f if len(f) == 3 else (f[0], f[1], {}) for f in fields])


def units(*names):
    return ("units", list(names))


def choice(*variants):
    # variants: (name, form) or (name, None) for unit or (name, ("fields", [...]))
    return ("choice", list(variants))


GEN_PARAMS_DEFAULT = {
    "stop_sequences": [],
    "max_num_tokens": None,
    "temperature": 1.0,
    "top_p": 1.0,
    "max_ttft_ms": 60000,
    "tool_uris": [],
}

TYPES = {
    # requests
    "AdapterLoad": rec(("load_path", "string"), ("backbone_model_tag", "string"), ("adapter_idx", "int"),
                       ("request_id", O("uint64"))),
    "AdapterSave": rec(("save_path", "string"), ("backbone_model_tag", "string"), ("inference_only", "boolean"),
                       ("adapter_idx", "int"), ("request_id", O("uint64")), ("model_key", O("string"))),
    "AdapterSpawn": rec(("backbone_tag", "string"), ("adapter_tag", "string"), ("model_path", O("string")),
                        ("request_id", O("uint64")), ("adapter_idx", O("int"))),
    "Load": rec(("load_path", "string"), ("model_tag", "string"), ("request_id", O("uint64"))),
    "IntArray": rec(("data", L("uint32"))),
    "FloatArray": rec(("data", L("float"))),
    "Spawn": rec(("model_tag", "string"), ("model_config", O("string")), ("model_path", O("string")),
                 ("tp", O("uint32")), ("pp", "uint32"), ("dp", "uint32"), ("tokenizer", "string"),
                 ("tokenizer_pretrained", "boolean"), ("kv_cache_len", "uint32"), ("max_seqlen_train", "uint32"),
                 ("max_seqlen_inf", "uint32"), ("num_adapters", "uint32"), ("max_tokens_in_inf_batch", "uint32"),
                 ("max_tokens_in_train_batch", "uint32"), ("request_id", O("uint64")),
                 ("is_bidirectional", "boolean"), ("is_trainable", "boolean"), ("spawn_lora", "boolean"),
                 ("override_with_scalar_head", "boolean"), ("api_key", O("string")), ("ranks", O(L("uint32"))),
                 ("extra_params", O("string"))),
    "Save": rec(("save_path", "string"), ("model_tag", "string"), ("inference_only", "boolean"),
                ("model_key", O("string")), ("request_id", O("uint64"))),
    "OptimStep": rec(("lr", "float"), ("wd", "float"), ("max_grad_norm", "float"), ("step", "uint64"),
                     ("model_tag", "string"), ("adapter_idx", O("int")), ("request_id", O("uint64"))),
    "Turn": rec(("role", "string"), ("content", L(R("TurnContentFragment")))),
    "TokenCreate": rec(("model_tag", "string"), ("prompt", L("uint32")), ("create_params", R("GenerateParameters")),
                       ("adapter_idx", O("int")), ("patch_indices", L("uint32")), ("patches", L(L("float"))),
                       ("stream_answer", "boolean")),
    "TrainRequest": rec(("model_tag", "string"), ("tokens", L("uint32")),
                        ("image_tokens", L(P("uint32", L("float")))), ("loss_target", L("float")),
                        ("loss_qualifier", "string"), ("adapter_idx", O("int")), ("loss_args", M(R("LossArg"))),
                        ("cum_lens", L("uint32"))),
    "Forward": rec(("model_tag", "string"), ("tokens", L("uint32")), ("image_tokens", L(P("uint32", L("float")))),
                   ("post_processor", R("PostProcessor")), ("adapter_idx", O("int"))),
    "EmbedImageRequest": rec(("request_id", O("uint64")), ("model_tag", "string"), ("image", L("uint8"))),
    "EmbeddingRequest": rec(("model_tag", "string"), ("tokens_or_str", R("TokensOrString")),
                            ("adapter_idx", O("int"))),
    "SerializedPythonRequest": rec(("serialized_body", "string")),
    "DeallocModelRequest": rec(("model_tag", "string")),
    "TokenizeRequest": rec(("model_tag", "string"), ("data", "string")),
    "TokenizeThreadRequest": rec(("model_tag", "string"), ("turns", L(R("Turn")))),
    "TurnWeight": rec(("flavor", R("TurnWeightEnum")), ("mult", "float")),
    "TokenizedTurn": rec(("role", "string"), ("content", L("uint32")), ("patch_indices", L("uint32")),
                         ("patches", L(L("float")))),
    "DetokenizeRequest": rec(("model_tag", "string"), ("data", L("uint32"))),
    "GetStatsRequest": rec(("model_tag", "string")),
    "SerializeTokenizedThreadRequest": rec(("model_tag", "string"),
                                           ("tokenized_turns", L(P(R("TokenizedTurn"), R("TurnWeight"))))),
    "SerializeStringThreadRequest": rec(("model_tag", "string"), ("turns", L(P(R("Turn"), R("TurnWeight"))))),
    "CharToTokenRewardsRequest": rec(("model_tag", "string"), ("text", "string"), ("char_rewards", L("float"))),
    "GetModelInfoRequest": rec(("model_tag", "string")),
    "GetGraderConfigRequest": rec(("grader_key", "string"), ("use_case", O("string"))),
    "RecipeChatRequest": rec(("model_tag", "string"), ("turns", L(R("Turn"))),
                             ("create_params", R("GenerateParameters")), ("stream", "boolean")),
    "RecipeTokenizedChatRequest": rec(("model_tag", "string"), ("turns", L(R("TokenizedTurn"))),
                                      ("create_params", R("GenerateParameters")), ("stream", "boolean")),
    "SpawnedModelsRequest": rec(),
    "ThreadWithToolsRequest": ("alias", "RecipeChatRequest"),
    "Signals": units("Exit", "SimulateWorkerError", "DeallocAll"),
    "PostProcessor": units("Logits", "Logprobs", "Score"),
    "TurnWeightEnum": units("LastToken", "PerToken", "Normalized"),
    "LossArg": choice(("Floats", R("FloatArray")), ("Ints", R("IntArray")), ("Float", "float"), ("Int", "uint32")),
    "TurnContentFragment": choice(("Text", "string"), ("Image", L("uint8"))),
    "TokensOrString": choice(("Tokens", L("uint32")), ("String", "string")),
    "FrontRequestWithTag": choice(
        ("Tokenize", R("TokenizeRequest")), ("Detokenize", R("DetokenizeRequest")),
        ("TokenizeThread", R("TokenizeThreadRequest")), ("GetStats", R("GetStatsRequest")),
        ("SerializeStringThread", R("SerializeStringThreadRequest")),
        ("SerializeTokenizedThread", R("SerializeTokenizedThreadRequest")), ("ChatRequest", R("RecipeChatRequest")),
        ("TokenizedChatRequest", R("RecipeTokenizedChatRequest")),
        ("CharToTokenRewards", R("CharToTokenRewardsRequest")), ("GetModelInfoRequest", R("GetModelInfoRequest"))),
    "FrontRequestWithoutTag": choice(("SpawnedModels", R("SpawnedModelsRequest")),
                                     ("ThreadWithTools", R("ThreadWithToolsRequest")),
                                     ("GetGraderConfig", R("GetGraderConfigRequest"))),
    "FrontRequest": choice(("ModelReq", R("FrontRequestWithTag")), ("GeneralReq", R("FrontRequestWithoutTag"))),
    "Request": choice(
        ("Forward", R("Forward")), ("Load", R("Load")), ("OptimStep", R("OptimStep")), ("Save", R("Save")),
        ("Signals", R("Signals")), ("Spawn", R("Spawn")), ("AdapterSpawn", R("AdapterSpawn")),
        ("AdapterSave", R("AdapterSave")), ("AdapterLoad", R("AdapterLoad")), ("StringCreate", R("GenerateRequest")),
        ("TokenCreate", R("TokenCreate")), ("TrainRequest", R("TrainRequest")),
        ("DeallocModel", R("DeallocModelRequest")), ("SerializedPython", R("SerializedPythonRequest")),
        ("EmbeddingRequest", R("EmbeddingRequest")), ("FrontRequest", R("FrontRequest")),
        ("EmbedImageRequest", R("EmbedImageRequest"))),
    # events, jobs, replies
    "JobRequest": rec(("num_gpus", "uint")),
    "RegisterJobStages": rec(("job_id", "string"), ("stages", L(R("Stage")))),
    "Stage": rec(("stage_key", "string"), ("parent", O("string")), ("stage_id", "uint32")),
    "RegisterJobArtifacts": rec(("job_id", "string"), ("artifacts", L(R("JobArtifact")))),
    "JobArtifact": rec(("id", "string"), ("name", "string"), ("kind", R("JobArtifactKind")), ("uri", O("string")),
                       ("metadata", O("string"))),
    "StageUpdate": rec(("job_id", "string"), ("stage_key", "string"), ("info", R("JobStageInfo"))),
    "ErrorReport": rec(("job_id", "string"), ("error", "string")),
    "CriticalError": rec(("error", "string")),
    "SpawnResponse": rec(("kv_caches", O(L(P("string", "int32"))))),
    "GenerateResponse": rec(("completion", "string"), ("finish_reason", R("FinishReason")), ("usage", O(R("Usage"))),
                            ("uuid", O("uuid")), ("timings", O(R("Timings")))),
    "TokenCreateResponse": rec(("data", L("uint32")), ("timings", R("Timings")), ("finish_reason", R("FinishReason")),
                               ("usage", O(R("Usage"))), ("uuid", O("uuid"))),
    "EmbedImageResponse": rec(("tokens", L("uint32")), ("patches", L(L("float")))),
    "WorkerError": rec(("msg", L("string")), ("status", L("uint32")), ("rank", L("uint32"))),
    "SaveResponse": rec(("final_model_key", "string")),
    "StatResponse": rec(("num_output_tokens", "uint"), ("num_input_tokens", "uint"), ("num_trained_tokens", "uint")),
    "ModelInfoResponse": rec(("scalar_head", "boolean")),
    "GraderConfigResponse": rec(("grader_id", "string"), ("key", "string"), ("name", "string"),
                                ("solvane_url", "string"), ("grader_config_json", "string")),
    "ActiveModelsResponse": rec(("spawned_models", L("string"))),
    "SerializedThread": rec(("tokens", L("uint32")), ("weights", L("float")), ("patch_indices", L("uint32")),
                            ("patches", L(L("float")))),
    "ProgressResponse": rec(("current", "uint"), ("total", "uint"), ("unit", R("Unit"))),
    "JobArtifactKind": units("Evaluation", "Custom", "Dataset", "Model"),
    "Unit": units("Elements"),
    "SSE": choice(("Log", "string"), ("SessionId", "uuid")),
    "CSE": choice(("Init", R("InitMessage")), ("JobRequest", R("JobRequest")), ("JobMessage", R("JobMessage"))),
    "JobMessage": choice(("RegisterJobStages", R("RegisterJobStages")),
                         ("RegisterJobArtifacts", R("RegisterJobArtifacts")), ("JobUpdate", R("StageUpdate")),
                         ("ReportError", R("ErrorReport"))),
    "UnitResult": choice(("Ok", None), ("Error", R("WorkerError"))),
    "Response": choice(
        ("IntArray", L("uint32")), ("FloatArray", L("float")), ("Progress", R("ProgressResponse")),
        ("CreateResponse", R("GenerateResponse")), ("StringResponse", "string"), ("Result", R("UnitResult")),
        ("SpawnResponse", R("SpawnResponse")), ("CriticalError", R("CriticalError")),
        ("TokenCreateResponse", R("TokenCreateResponse")),
        ("CommandCompleted", ("fields", [("model_tag", "string", {}), ("dp_rank", "uint", {})])),
        ("ActiveModels", R("ActiveModelsResponse")), ("Stats", R("StatResponse")),
        ("TokenizedTurns", L(R("TokenizedTurn"))), ("SerializedThread", R("SerializedThread")),
        ("ImageEmbedResponse", R("EmbedImageResponse")), ("ModelInfoResponse", R("ModelInfoResponse")),
        ("GraderConfigResponse", R("GraderConfigResponse")), ("SaveResponse", R("SaveResponse")),
        ("Turns", L(R("Turn")))),
    # shared service records
    "FinishReason": units("stop", "length", "running", "timeout"),
    "Usage": rec(("completion_tokens", "uint32"), ("prompt_tokens", "uint32")),
    "JobStageInfo": choice(("Train", R("TrainingJobStage")), ("Eval", R("EvalJobStage")),
                           ("Infer", R("BatchInferenceJobStage"))),
    "TrainingJobStage": rec(("monitoring_link", O("string")), ("tot_num_samples", O("uint32")),
                            ("processed_num_samples", O("uint32")), ("checkpoints", L("string"))),
    "ComparisonResult": rec(("wins", "uint32"), ("ties", "uint32"), ("looses", "uint32")),
    "AcceptanceResult": rec(("accepted", "uint32"), ("rejected", "uint32")),
    "EvalResult": choice(("DirectFeedback", M(R("AcceptanceResult"))),
                         ("Comparison", ("fields", [("ref_model", "string", {}),
                                                    ("result", R("ComparisonResult"), {})]))),
    "EvalJobStage": rec(("tot_num_samples", O("uint32")), ("processed_num_samples", O("uint32")),
                        ("result", O(R("EvalResult"))), ("monitoring_link", O("string"))),
    "BatchInferenceJobStage": rec(("tot_num_samples", O("uint32")), ("processed_num_samples", O("uint32")),
                                  ("monitoring_link", O("string"))),
    "Timings": rec(("kv_cache_allocated", O(R("Duration"))), ("ttft_from_creation", R("Duration")),
                   ("ttft_from_cache_allocation", O(R("Duration"))), ("tbt", O(R("Duration")))),
    "Duration": rec(("secs", "uint64"), ("nanos", "uint32")),
    "GenerateParameters": rec(("stop_sequences", L("string"), {"optional": True, "default": []}),
                              ("max_num_tokens", O("uint32")),
                              ("temperature", "float", {"optional": True, "default": 1.0}),
                              ("top_p", "float", {"optional": True, "default": 1.0}),
                              ("max_ttft_ms", "uint64", {"optional": True, "default": 60000}),
                              ("tool_uris", L("string"), {"optional": True, "default": []})),
    "GenerateRequest": rec(("prompt", "string"), ("model_tag", "string"),
                           ("create_params", R("GenerateParameters"),
                            {"optional": True, "default": GEN_PARAMS_DEFAULT}),
                           ("streaming", "boolean",
                            {"optional": True, "description": "if `true` the response will be a stream",
                             "default": False}),
                           ("adapter_idx", O("int"))),
    "InitMessage": rec(("user_info", R("UserInfo"))),
    "UserInfo": rec(("id", "string"), ("email", "string"), ("name", "string")),
}


class Builder:
    def __init__(self):
        self.defs = {}

    def form(self, f):
        if isinstance(f, str):
            return dict(PRIM[f])
        kind = f[0]
        if kind == "ref":
            self.define(f[1])
            return {"$ref": "#/$defs/" + f[1]}
        if kind == "list":
            return {"type": "array", "items": self.form(f[1])}
        if kind == "pair":
            return {"type": "array", "prefixItems": [self.form(f[1]), self.form(f[2])], "minItems": 2, "maxItems": 2}
        if kind == "map":
            return {"type": "object", "additionalProperties": self.form(f[1])}
        if kind == "opt":
            inner = self.form(f[1])
            if "$ref" in inner:
                return {"anyOf": [inner, {"type": "null"}]}
            inner["type"] = [inner["type"], "null"]
            return inner
        raise AssertionError(f)

    def record(self, fields):
        out = {"type": "object"}
        for name, f, extra in fields:
            schema = self.form(f)
            for key in ("description", "default"):
                if key in extra:
                    schema[key] = extra[key]
            out.setdefault("properties", {})[name] = schema
            if not (isinstance(f, tuple) and f[0] == "opt") and not extra.get("optional"):
                out.setdefault("required", []).append(name)
        return out

    def type_schema(self, name):
        kind, body = TYPES[name]
        if kind == "record":
            return self.record(body)
        if kind == "units":
            return {"type": "string", "enum": list(body)}
        if kind == "alias":
            return self.form(R(body))
        entries = []
        unit_names = [v for v, f in body if f is None]
        if unit_names:
            entries.append({"type": "string", "enum": unit_names})
        for v, f in body:
            if f is None:
                continue
            payload = self.record(f[1]) if isinstance(f, tuple) and f[0] == "fields" else self.form(f)
            entries.append({"type": "object", "properties": {v: payload}, "additionalProperties": False,
                            "required": [v]})
        return {"oneOf": entries}

    def define(self, name):
        if name in self.defs:
            return
        self.defs[name] = None
        self.defs[name] = self.type_schema(name)


LEADING = ["$id", "$schema", "title", "description", "type", "format", "properties"]
NAME_MAPS = {"$defs", "definitions", "properties", "patternProperties", "dependentSchemas"}


def ordered(value, mode="schema"):
    """Rebuilds dicts in printed member order (Python dicts keep insertion order)."""
    if isinstance(value, list):
        return [ordered(v, "plain" if mode == "plain" else "schema") for v in value]
    if not isinstance(value, dict):
        return value
    keys = sorted(value, key=lambda k: k.encode())
    if mode == "schema":
        keys = ([k for k in LEADING if k in value] + [k for k in keys if k not in LEADING and k not in
                                                      ("$defs", "definitions")] +
                [k for k in ("$defs", "definitions") if k in value])
    out = {}
    for k in keys:
        if mode == "plain" or k in ("default", "examples") or k.startswith("x-"):
            child = "plain"
        elif mode == "names":
            child = "schema"
        elif k in NAME_MAPS:
            child = "names"
        else:
            child = "schema"
        out[k] = ordered(value[k], child)
    return out


def root_text(root_name):
    b = Builder()
    if root_name == "Result_of_Response_or_string":
        schema = {"oneOf": [{"type": "object", "properties": {"Ok": b.form(R("Response"))}, "required": ["Ok"]},
                            {"type": "object", "properties": {"Err": {"type": "string"}}, "required": ["Err"]}]}
    else:
        schema = b.type_schema(root_name)
    schema["title"] = root_name
    schema["$schema"] = META
    if b.defs:
        schema["$defs"] = b.defs
    return json.dumps(ordered(schema), indent=2, ensure_ascii=False)


ROOTS = ["Request", "Result_of_Response_or_string", "Request", "Result_of_Response_or_string", "CSE", "SSE"]


def split_roots(printed):
    # The tool ends every root with a line break; a root's text never holds "\n}\n{".
    texts = printed.split("\n}\n")
    assert texts[-1] == ""
    return [t + "\n}" for t in texts[:-1]]


@pytest.fixture(scope="module")
def printed_roots(tool):
    return split_roots(run(tool, "--schemas"))


def test_root_texts_match_the_independent_description(printed_roots):
    assert len(printed_roots) == 6
    for name, text in zip(ROOTS, printed_roots):
        assert text == root_text(name), name


def test_definition_counts(printed_roots):
    counts = [len(json.loads(t).get("$defs", {})) for t in printed_roots]
    assert counts == [43, 23, 43, 23, 18, 0]


def test_hash_is_sha1_of_the_joined_texts(tool, printed_roots):
    digest = run(tool).strip()
    assert digest == hashlib.sha1("".join(printed_roots).encode()).hexdigest()
    assert digest == hashlib.sha1("".join(root_text(n) for n in ROOTS).encode()).hexdigest()
    assert len(digest) == 40 and digest == digest.lower()
    assert run(tool).strip() == digest  # a second process agrees


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_says_what_the_command_does_on_standard_output(tool, flag):
    done = subprocess.run([str(tool), flag], capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("usage: ") and "protocol version hash" in done.stdout
    assert "--schemas" in done.stdout.split("options:")[1]


def test_unknown_option_is_refused_with_the_usage(tool):
    done = subprocess.run([str(tool), "--nope"], capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith("usage: ") and "[--schemas]" in done.stderr


def test_roots_are_valid_draft_2020_12_schemas(printed_roots):
    for text in printed_roots:
        schema = json.loads(text)
        assert schema["$schema"] == META
        jsonschema.Draft202012Validator.check_schema(schema)


SAMPLES = [
    # Hand-written JSON renderings of messages, each with the root that describes it.
    (0, {"Forward": {"model_tag": "m", "tokens": [1, 2], "image_tokens": [[3, [0.5, 1.0]]],
                     "post_processor": "Logprobs", "adapter_idx": None}}),
    (0, {"StringCreate": {"prompt": "hi", "model_tag": "m"}}),
    (0, {"TrainRequest": {"model_tag": "m", "tokens": [1], "image_tokens": [], "loss_target": [0.0],
                          "loss_qualifier": "ppo", "adapter_idx": 2, "cum_lens": [1],
                          "loss_args": {"a": {"Floats": {"data": [1.0]}}, "b": {"Int": 3}}}}),
    (0, {"FrontRequest": {"ModelReq": {"ChatRequest": {
        "model_tag": "m", "stream": False,
        "turns": [{"role": "user", "content": [{"Text": "x"}, {"Image": [113, 111, 105, 102]}]}],
        "create_params": {"stop_sequences": [], "max_num_tokens": 5, "temperature": 0.5, "top_p": 1.0,
                          "max_ttft_ms": 60000, "tool_uris": []}}}}}),
    (0, {"FrontRequest": {"GeneralReq": {"SpawnedModels": {}}}}),
    (0, {"Signals": "DeallocAll"}),
    (1, {"Ok": {"CreateResponse": {"completion": "c", "finish_reason": "stop",
                                   "usage": {"completion_tokens": 1, "prompt_tokens": 2}, "uuid": None,
                                   "timings": {"ttft_from_creation": {"secs": 0, "nanos": 5}, "tbt": None}}}}),
    (1, {"Ok": {"Result": "Ok"}}),
    (1, {"Ok": {"Result": {"Error": {"msg": ["x"], "status": [1], "rank": [0]}}}}),
    (1, {"Ok": {"CommandCompleted": {"model_tag": "m", "dp_rank": 0}}}),
    (1, {"Err": "boom"}),
    (4, {"JobRequest": {"num_gpus": 8}}),
    (4, {"JobMessage": {"JobUpdate": {"job_id": "j", "stage_key": "s", "info": {"Eval": {
        "result": {"Comparison": {"ref_model": "r", "result": {"wins": 1, "ties": 0, "looses": 2}}}}}}}}),
    (5, {"SessionId": "67e55044-10b1-426f-9247-bb680e5fe0c8"}),
    (5, {"Log": "hello"}),
]

BAD_SAMPLES = [
    (0, {"Signals": "Restart"}),
    (0, {"StringCreate": {"prompt": "hi"}}),
    (1, {"Ok": {"CommandCompleted": {"model_tag": "m", "dp_rank": -1}}}),
    (4, {"JobRequest": {"num_gpus": 1}, "JobMessage": {}}),
    (5, {"Log": 3}),
]


def test_messages_validate_against_their_roots(printed_roots):
    for index, message in SAMPLES:
        validator = jsonschema.Draft202012Validator(json.loads(printed_roots[index]))
        assert list(validator.iter_errors(message)) == [], message
    for index, message in BAD_SAMPLES:
        validator = jsonschema.Draft202012Validator(json.loads(printed_roots[index]))
        assert not validator.is_valid(message), message
