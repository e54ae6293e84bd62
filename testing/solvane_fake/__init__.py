"""A loopback fake of the language-model service, for tests and examples.

    from solvane_fake import FakeService, progress

    with FakeService() as service:
        service.on("GetGraderConfig", {"GraderConfigResponse": {...}})
        client = await brevanto_solvane.get_client(service.address, 1)
        ...
        assert service.requests("GetGraderConfig")[0].payload["grader_key"] == "g"
"""

from . import protocol, qoi
from .protocol_hash import ProtocolHashUnavailable, protocol_hash
from .replies import (
    RESULT_OK,
    AwaitJobRequest,
    Close,
    Deaf,
    Delay,
    Drop,
    EndStream,
    Err,
    Flush,
    Gate,
    Hash,
    Hear,
    Hold,
    IncomingRequest,
    Log,
    NoReply,
    Ok,
    Ping,
    RawBytes,
    RawFrame,
    Send,
    SessionId,
    Stream,
    frame,
    progress,
    worker_error,
)
from .service import ENDPOINT_PATH, Connection, FakeService, Received
from .wire import DecodeError, EncodeError

__all__ = [
    "FakeService",
    "Connection",
    "Received",
    "IncomingRequest",
    "ENDPOINT_PATH",
    "Ok",
    "Err",
    "Stream",
    "Delay",
    "Gate",
    "Hold",
    "NoReply",
    "Drop",
    "EndStream",
    "Deaf",
    "Hear",
    "Ping",
    "Flush",
    "Close",
    "Send",
    "RawFrame",
    "RawBytes",
    "frame",
    "Hash",
    "AwaitJobRequest",
    "Log",
    "SessionId",
    "progress",
    "worker_error",
    "RESULT_OK",
    "protocol",
    "qoi",
    "protocol_hash",
    "ProtocolHashUnavailable",
    "DecodeError",
    "EncodeError",
]
