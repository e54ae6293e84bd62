# Fixtures of the loopback fake service (testing/solvane_fake).
from solvane_fake.pytest_plugin import fake_service, make_fake_service  # noqa: F401
