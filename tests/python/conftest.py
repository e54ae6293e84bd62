import signal

# Fixtures of the loopback fake service (testing/solvane_fake).
from solvane_fake.pytest_plugin import fake_service, make_fake_service  # noqa: F401

# Ctrl-C as a user has it, however this run was started. A non-interactive shell starts its
# background jobs with SIGINT ignored; an interpreter that finds it ignored installs no
# KeyboardInterrupt handler, and exec keeps an ignored signal ignored in every child. A handled
# signal is reset to its default at exec instead: with Python's handler back here, this process
# and every child it starts, forked or exec'd, meet SIGINT as at a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
