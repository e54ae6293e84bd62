"""pytest fixtures for the fake service.

``fake_service`` is a started ``FakeService`` with the default handshake and
the build's protocol hash; at teardown it is stopped and fails the test if the
client sent anything the fake could not decode or a scripted reply was
invalid. ``make_fake_service`` starts services with other options::

    def test_refused(make_fake_service):
        service = make_fake_service(refuse=(401, "no entry"))
"""

from __future__ import annotations

import pytest

from .service import FakeService


@pytest.fixture
def make_fake_service():
    started: list[FakeService] = []

    def make(**options) -> FakeService:
        service = FakeService(**options).start()
        started.append(service)
        return service

    yield make
    for service in started:
        service.stop()
    for service in started:
        service.check()


@pytest.fixture
def fake_service(make_fake_service) -> FakeService:
    return make_fake_service()
