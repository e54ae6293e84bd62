"""The message types of the service protocol, declared field by field in wire
order, and the entry points that read and write whole websocket messages.

This is a reading of the protocol of its own, kept apart from the client's
codec on purpose: when both agree on the bytes, the bytes are right.
"""

from __future__ import annotations

import json
import math
from typing import Any

from . import qoi
from .kinds import (
    BOOL,
    DURATION,
    F32_,
    I32,
    ISIZE,
    SIZE,
    TEXT,
    U32,
    U64,
    UUID,
    Bytes,
    Enum,
    Kind,
    List,
    Map,
    Opt,
    Record,
    Tuple,
)
from .wire import DecodeError, EncodeError, Reader, Writer


def _check_image(data: bytes) -> None:
    qoi.decode_qoi(data)


IMAGE = Bytes(check=_check_image)
OPT_TEXT = Opt(TEXT)
OPT_U32 = Opt(U32)
OPT_U64 = Opt(U64)
OPT_ISIZE = Opt(ISIZE)
U32_LIST = List(U32)
F32_LIST = List(F32_)
PATCHES = List(F32_LIST)

# --- turns, weights, tokenized content ------------------------------------

TurnContentFragment = Enum("TurnContentFragment", [("Text", TEXT), ("Image", IMAGE)])
Turn = Record("Turn", [("role", TEXT), ("content", List(TurnContentFragment))])
TurnWeightEnum = Enum("TurnWeightEnum", [("LastToken", None), ("PerToken", None), ("Normalized", None)])
TurnWeight = Record("TurnWeight", [("flavor", TurnWeightEnum), ("mult", F32_)])
TokenizedTurn = Record(
    "TokenizedTurn",
    [("role", TEXT), ("content", U32_LIST), ("patch_indices", U32_LIST), ("patches", PATCHES)],
)
SerializedThread = Record(
    "SerializedThread",
    [("tokens", U32_LIST), ("weights", F32_LIST), ("patch_indices", U32_LIST), ("patches", PATCHES)],
)
EmbedImageResponse = Record("EmbedImageResponse", [("tokens", U32_LIST), ("patches", PATCHES)])

# --- generation parameters and results ------------------------------------

GenerateParameters = Record(
    "GenerateParameters",
    [
        ("stop_sequences", List(TEXT)),
        ("max_num_tokens", OPT_U32),
        ("temperature", F32_),
        ("top_p", F32_),
        ("max_ttft_ms", U64),
        ("tool_uris", List(TEXT)),
    ],
)
GenerateRequest = Record(
    "GenerateRequest",
    [
        ("prompt", TEXT),
        ("model_tag", TEXT),
        ("create_params", GenerateParameters),
        ("streaming", BOOL),
        ("adapter_idx", OPT_ISIZE),
    ],
)
FinishReason = Enum("FinishReason", [("stop", None), ("length", None), ("running", None), ("timeout", None)])
Usage = Record("Usage", [("completion_tokens", U32), ("prompt_tokens", U32)])
OPT_DURATION = Opt(DURATION)
Timings = Record(
    "Timings",
    [
        ("kv_cache_allocated", OPT_DURATION),
        ("ttft_from_creation", DURATION),
        ("ttft_from_cache_allocation", OPT_DURATION),
        ("tbt", OPT_DURATION),
    ],
)
GenerateResponse = Record(
    "GenerateResponse",
    [
        ("completion", TEXT),
        ("finish_reason", FinishReason),
        ("usage", Opt(Usage)),
        ("uuid", Opt(UUID)),
        ("timings", Opt(Timings)),
    ],
)
TokenCreateResponse = Record(
    "TokenCreateResponse",
    [
        ("data", U32_LIST),
        ("timings", Timings),
        ("finish_reason", FinishReason),
        ("usage", Opt(Usage)),
        ("uuid", Opt(UUID)),
    ],
)

# --- requests -------------------------------------------------------------

IMAGE_TOKENS = List(Tuple(U32, F32_LIST))
PostProcessor = Enum("PostProcessor", [("Logits", None), ("Logprobs", None), ("Score", None)])
Signals = Enum("Signals", [("Exit", None), ("SimulateWorkerError", None), ("DeallocAll", None)])
FloatArray = Record("FloatArray", [("data", F32_LIST)])
IntArray = Record("IntArray", [("data", U32_LIST)])
LossArg = Enum("LossArg", [("Floats", FloatArray), ("Ints", IntArray), ("Float", F32_), ("Int", U32)])
TokensOrString = Enum("TokensOrString", [("Tokens", U32_LIST), ("String", TEXT)])

Forward = Record(
    "Forward",
    [
        ("model_tag", TEXT),
        ("tokens", U32_LIST),
        ("image_tokens", IMAGE_TOKENS),
        ("post_processor", PostProcessor),
        ("adapter_idx", OPT_ISIZE),
    ],
)
Load = Record("Load", [("load_path", TEXT), ("model_tag", TEXT), ("request_id", OPT_U64)])
OptimStep = Record(
    "OptimStep",
    [
        ("lr", F32_),
        ("wd", F32_),
        ("max_grad_norm", F32_),
        ("step", U64),
        ("model_tag", TEXT),
        ("adapter_idx", OPT_ISIZE),
        ("request_id", OPT_U64),
    ],
)
Save = Record(
    "Save",
    [
        ("save_path", TEXT),
        ("model_tag", TEXT),
        ("inference_only", BOOL),
        ("model_key", OPT_TEXT),
        ("request_id", OPT_U64),
    ],
)
Spawn = Record(
    "Spawn",
    [
        ("model_tag", TEXT),
        ("model_config", OPT_TEXT),
        ("model_path", OPT_TEXT),
        ("tp", OPT_U32),
        ("pp", U32),
        ("dp", U32),
        ("tokenizer", TEXT),
        ("tokenizer_pretrained", BOOL),
        ("kv_cache_len", U32),
        ("max_seqlen_train", U32),
        ("max_seqlen_inf", U32),
        ("num_adapters", U32),
        ("max_tokens_in_inf_batch", U32),
        ("max_tokens_in_train_batch", U32),
        ("request_id", OPT_U64),
        ("is_bidirectional", BOOL),
        ("is_trainable", BOOL),
        ("spawn_lora", BOOL),
        ("override_with_scalar_head", BOOL),
        ("api_key", OPT_TEXT),
        ("ranks", Opt(U32_LIST)),
        ("extra_params", OPT_TEXT),
    ],
)
AdapterSpawn = Record(
    "AdapterSpawn",
    [
        ("backbone_tag", TEXT),
        ("adapter_tag", TEXT),
        ("model_path", OPT_TEXT),
        ("request_id", OPT_U64),
        ("adapter_idx", OPT_ISIZE),
    ],
)
AdapterSave = Record(
    "AdapterSave",
    [
        ("save_path", TEXT),
        ("backbone_model_tag", TEXT),
        ("inference_only", BOOL),
        ("adapter_idx", ISIZE),
        ("request_id", OPT_U64),
        ("model_key", OPT_TEXT),
    ],
)
AdapterLoad = Record(
    "AdapterLoad",
    [("load_path", TEXT), ("backbone_model_tag", TEXT), ("adapter_idx", ISIZE), ("request_id", OPT_U64)],
)
TokenCreate = Record(
    "TokenCreate",
    [
        ("model_tag", TEXT),
        ("prompt", U32_LIST),
        ("create_params", GenerateParameters),
        ("adapter_idx", OPT_ISIZE),
        ("patch_indices", U32_LIST),
        ("patches", PATCHES),
        ("stream_answer", BOOL),
    ],
)
TrainRequest = Record(
    "TrainRequest",
    [
        ("model_tag", TEXT),
        ("tokens", U32_LIST),
        ("image_tokens", IMAGE_TOKENS),
        ("loss_target", F32_LIST),
        ("loss_qualifier", TEXT),
        ("adapter_idx", OPT_ISIZE),
        ("loss_args", Map(LossArg)),
        ("cum_lens", U32_LIST),
    ],
)
DeallocModelRequest = Record("DeallocModelRequest", [("model_tag", TEXT)])
SerializedPythonRequest = Record("SerializedPythonRequest", [("serialized_body", TEXT)])
EmbeddingRequest = Record(
    "EmbeddingRequest", [("model_tag", TEXT), ("tokens_or_str", TokensOrString), ("adapter_idx", OPT_ISIZE)]
)
EmbedImageRequest = Record("EmbedImageRequest", [("request_id", OPT_U64), ("model_tag", TEXT), ("image", IMAGE)])

# --- front requests -------------------------------------------------------

TAGGED = ("model_tag", TEXT)
RecipeChatRequest = Record(
    "RecipeChatRequest",
    [TAGGED, ("turns", List(Turn)), ("create_params", GenerateParameters), ("stream", BOOL)],
)
RecipeTokenizedChatRequest = Record(
    "RecipeTokenizedChatRequest",
    [TAGGED, ("turns", List(TokenizedTurn)), ("create_params", GenerateParameters), ("stream", BOOL)],
)
FrontRequestWithTag = Enum(
    "FrontRequestWithTag",
    [
        ("Tokenize", Record("TokenizeRequest", [TAGGED, ("data", TEXT)])),
        ("Detokenize", Record("DetokenizeRequest", [TAGGED, ("data", U32_LIST)])),
        ("TokenizeThread", Record("TokenizeThreadRequest", [TAGGED, ("turns", List(Turn))])),
        ("GetStats", Record("GetStatsRequest", [TAGGED])),
        (
            "SerializeStringThread",
            Record("SerializeStringThreadRequest", [TAGGED, ("turns", List(Tuple(Turn, TurnWeight)))]),
        ),
        (
            "SerializeTokenizedThread",
            Record(
                "SerializeTokenizedThreadRequest",
                [TAGGED, ("tokenized_turns", List(Tuple(TokenizedTurn, TurnWeight)))],
            ),
        ),
        ("ChatRequest", RecipeChatRequest),
        ("TokenizedChatRequest", RecipeTokenizedChatRequest),
        (
            "CharToTokenRewards",
            Record("CharToTokenRewardsRequest", [TAGGED, ("text", TEXT), ("char_rewards", F32_LIST)]),
        ),
        ("GetModelInfoRequest", Record("GetModelInfoRequest", [TAGGED])),
    ],
)
FrontRequestWithoutTag = Enum(
    "FrontRequestWithoutTag",
    [
        ("SpawnedModels", Record("SpawnedModelsRequest", [])),
        # ThreadWithToolsRequest wraps a RecipeChatRequest without a name of its own.
        ("ThreadWithTools", RecipeChatRequest),
        ("GetGraderConfig", Record("GetGraderConfigRequest", [("grader_key", TEXT), ("use_case", OPT_TEXT)])),
    ],
)
FrontRequest = Enum("FrontRequest", [("ModelReq", FrontRequestWithTag), ("GeneralReq", FrontRequestWithoutTag)])

Request = Enum(
    "Request",
    [
        ("Forward", Forward),
        ("Load", Load),
        ("OptimStep", OptimStep),
        ("Save", Save),
        ("Signals", Signals),
        ("Spawn", Spawn),
        ("AdapterSpawn", AdapterSpawn),
        ("AdapterSave", AdapterSave),
        ("AdapterLoad", AdapterLoad),
        ("StringCreate", GenerateRequest),
        ("TokenCreate", TokenCreate),
        ("TrainRequest", TrainRequest),
        ("DeallocModel", DeallocModelRequest),
        ("SerializedPython", SerializedPythonRequest),
        ("EmbeddingRequest", EmbeddingRequest),
        ("FrontRequest", FrontRequest),
        ("EmbedImageRequest", EmbedImageRequest),
    ],
)

# --- events and job messages ----------------------------------------------

UserInfo = Record("UserInfo", [("id", TEXT), ("email", TEXT), ("name", TEXT)])
AcceptanceResult = Record("AcceptanceResult", [("accepted", U32), ("rejected", U32)])
ComparisonResult = Record("ComparisonResult", [("wins", U32), ("ties", U32), ("looses", U32)])
EvalResult = Enum(
    "EvalResult",
    [
        ("DirectFeedback", Map(AcceptanceResult)),
        ("Comparison", Record("Comparison", [("ref_model", TEXT), ("result", ComparisonResult)])),
    ],
)
JobStageInfo = Enum(
    "JobStageInfo",
    [
        (
            "Train",
            Record(
                "TrainingJobStage",
                [
                    ("monitoring_link", OPT_TEXT),
                    ("tot_num_samples", OPT_U32),
                    ("processed_num_samples", OPT_U32),
                    ("checkpoints", List(TEXT)),
                ],
            ),
        ),
        (
            "Eval",
            Record(
                "EvalJobStage",
                [
                    ("tot_num_samples", OPT_U32),
                    ("processed_num_samples", OPT_U32),
                    ("result", Opt(EvalResult)),
                    ("monitoring_link", OPT_TEXT),
                ],
            ),
        ),
        (
            "Infer",
            Record(
                "BatchInferenceJobStage",
                [("tot_num_samples", OPT_U32), ("processed_num_samples", OPT_U32), ("monitoring_link", OPT_TEXT)],
            ),
        ),
    ],
)
JobArtifactKind = Enum(
    "JobArtifactKind", [("Evaluation", None), ("Custom", None), ("Dataset", None), ("Model", None)]
)
JobMessage = Enum(
    "JobMessage",
    [
        (
            "RegisterJobStages",
            Record(
                "RegisterJobStages",
                [
                    ("job_id", TEXT),
                    ("stages", List(Record("Stage", [("stage_key", TEXT), ("parent", OPT_TEXT), ("stage_id", U32)]))),
                ],
            ),
        ),
        (
            "RegisterJobArtifacts",
            Record(
                "RegisterJobArtifacts",
                [
                    ("job_id", TEXT),
                    (
                        "artifacts",
                        List(
                            Record(
                                "JobArtifact",
                                [
                                    ("id", TEXT),
                                    ("name", TEXT),
                                    ("kind", JobArtifactKind),
                                    ("uri", OPT_TEXT),
                                    ("metadata", OPT_TEXT),
                                ],
                            )
                        ),
                    ),
                ],
            ),
        ),
        ("JobUpdate", Record("StageUpdate", [("job_id", TEXT), ("stage_key", TEXT), ("info", JobStageInfo)])),
        ("ReportError", Record("ErrorReport", [("job_id", TEXT), ("error", TEXT)])),
    ],
)
CSE = Enum(
    "CSE",
    [
        ("Init", Record("InitMessage", [("user_info", UserInfo)])),
        ("JobRequest", Record("JobRequest", [("num_gpus", SIZE)])),
        ("JobMessage", JobMessage),
    ],
)
SSE = Enum("SSE", [("Log", TEXT), ("SessionId", UUID)])

# --- responses ------------------------------------------------------------

WorkerError = Record("WorkerError", [("msg", List(TEXT)), ("status", U32_LIST), ("rank", U32_LIST)])
Response = Enum(
    "Response",
    [
        ("IntArray", U32_LIST),
        ("FloatArray", F32_LIST),
        (
            "Progress",
            Record(
                "ProgressResponse",
                [("current", SIZE), ("total", SIZE), ("unit", Enum("Unit", [("Elements", None)]))],
            ),
        ),
        ("CreateResponse", GenerateResponse),
        ("StringResponse", TEXT),
        ("Result", Enum("UnitResult", [("Ok", None), ("Error", WorkerError)])),
        ("SpawnResponse", Record("SpawnResponse", [("kv_caches", Opt(List(Tuple(TEXT, I32))))])),
        ("CriticalError", Record("CriticalError", [("error", TEXT)])),
        ("TokenCreateResponse", TokenCreateResponse),
        ("CommandCompleted", Record("CommandCompleted", [("model_tag", TEXT), ("dp_rank", SIZE)])),
        ("ActiveModels", Record("ActiveModelsResponse", [("spawned_models", List(TEXT))])),
        (
            "Stats",
            Record(
                "StatResponse",
                [("num_output_tokens", SIZE), ("num_input_tokens", SIZE), ("num_trained_tokens", SIZE)],
            ),
        ),
        ("TokenizedTurns", List(TokenizedTurn)),
        ("SerializedThread", SerializedThread),
        ("ImageEmbedResponse", EmbedImageResponse),
        ("ModelInfoResponse", Record("ModelInfoResponse", [("scalar_head", BOOL)])),
        (
            "GraderConfigResponse",
            Record(
                "GraderConfigResponse",
                [("grader_id", TEXT), ("key", TEXT), ("name", TEXT), ("solvane_url", TEXT), ("grader_config_json", TEXT)],
            ),
        ),
        ("SaveResponse", Record("SaveResponse", [("final_model_key", TEXT)])),
        ("Turns", List(Turn)),
    ],
)

# --- envelopes ------------------------------------------------------------


def BodyWithId(body: Kind) -> Record:
    return Record("BodyWithId", [("id", U64), ("body", body)])


ResponseResult = Enum("ResponseResult", [("Ok", Response), ("Err", TEXT)])
StreamItem = Enum("StreamItem", [("Item", ResponseResult), ("Finish", None)])
ClientMessage = Enum(
    "ClientMessage",
    [("Request", BodyWithId(Request)), ("StreamRequest", BodyWithId(Request)), ("Event", CSE)],
)
ServerMessage = Enum(
    "ServerMessage",
    [
        ("Response", BodyWithId(ResponseResult)),
        ("StreamResponse", BodyWithId(StreamItem)),
        ("Event", SSE),
        ("Raw", TEXT),
    ],
)


# --- entry points ---------------------------------------------------------


def decode(kind: Kind, data: bytes) -> Any:
    """Read one value of ``kind`` from the start of ``data``; trailing bytes
    are ignored, as the format prescribes (see ``decode_with_rest``)."""
    return decode_with_rest(kind, data)[0]


def decode_with_rest(kind: Kind, data: bytes) -> tuple[Any, int]:
    """The value and the number of bytes left after it."""
    r = Reader(data)
    value = kind.decode(r)
    return value, r.remaining


def encode(kind: Kind, value: Any) -> bytes:
    """The binary form of ``value`` (given in JSON shape; checked first)."""
    w = Writer()
    kind.encode(kind.normalize(value, kind.name), w)
    return w.getvalue()


def decode_client_message(data: bytes) -> Any:
    return decode(ClientMessage, data)


def encode_client_message(message: Any) -> bytes:
    return encode(ClientMessage, message)


def decode_server_message(data: bytes) -> Any:
    return decode(ServerMessage, data)


def encode_server_message(message: Any) -> bytes:
    return encode(ServerMessage, message)


def has_non_finite(value: Any) -> bool:
    """True when the JSON form cannot carry ``value`` (NaN or an infinity,
    which JSON writes as null and an f32 field refuses to read back)."""
    if isinstance(value, float):
        return not math.isfinite(value)
    if isinstance(value, dict):
        return any(has_non_finite(v) for v in value.values())
    if isinstance(value, list):
        return any(has_non_finite(v) for v in value)
    return False


def _nulls_for_non_finite(value: Any) -> Any:
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: _nulls_for_non_finite(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_nulls_for_non_finite(v) for v in value]
    return value


def to_json_text(value: Any) -> str:
    """Compact JSON text; a non-finite float is written as null."""
    return json.dumps(
        _nulls_for_non_finite(value), separators=(",", ":"), ensure_ascii=False, allow_nan=False
    )


__all__ = [
    "ClientMessage",
    "ServerMessage",
    "Request",
    "Response",
    "CSE",
    "SSE",
    "JobMessage",
    "DecodeError",
    "EncodeError",
    "decode",
    "decode_with_rest",
    "encode",
    "decode_client_message",
    "encode_client_message",
    "decode_server_message",
    "encode_server_message",
    "has_non_finite",
    "to_json_text",
]
