"""Forked children. A child made by fork() (os.fork, multiprocessing's default start method on
Linux) inherits its parent's sessions but not their runtime threads: everything it inherited
fails at once with a SolvaneError saying so, letting it go sends, logs and waits for nothing,
a session of its own works, and the parent's sessions are untouched.

Each case runs in a fresh interpreter that opens a session on the test's fake service and
forks; a hang fails the test at the child's timeout."""

import json
import os
import subprocess
import sys

import pytest
from solvane_fake import FakeService

import children
from reliability_support import child_env, log_levels, printed, run_child, run_children, script

INHERITED = "this session belongs to the parent process: a forked child must open its own session with get_client"

# The parent: a session, a model, a spawn half way through its progress, a builder, an
# awaitable made and never started, and one waiting for its reply. Then a child is forked that
# runs CHILD (the case's code); the parent waits for it and then uses its session again.
PARENT = """
import asyncio, gc, os, sys, time
from brevanto_solvane import SolvaneError, StringThread, get_client

ADDRESS, CASE = sys.argv[1], sys.argv[2]
INHERITED = {inherited!r}

async def start(aw):
    return await aw

async def open_all():
    client = await get_client(ADDRESS, 1)
    model = await (await client.model("acme/m").spawn_inference_with_progress("m")).get()
    future = await client.model("acme/slow").spawn_inference_with_progress("slow")
    await future._await_progress()
    return client, model, future

loop = asyncio.new_event_loop()
client, model, future = loop.run_until_complete(open_all())
builder = client.model("acme/other")
made = model.tokenize("sync")
waiting = model.tokenize("held")
waiting_task = loop.create_task(start(waiting))
loop.run_until_complete(asyncio.sleep(0.05))

def refused(call):
    began = time.monotonic()
    try:
        call()
    except SolvaneError as e:
        assert str(e) == INHERITED, str(e)
        return time.monotonic() - began
    raise AssertionError("no error")

CASES = {{
    "client.get_grader_config": lambda: client.get_grader_config("k"),
    "client.model": lambda: client.model("acme/x"),
    "builder.spawn_inference_with_progress": lambda: builder.spawn_inference_with_progress("x"),
    "builder.spawn_train_with_progress": lambda: builder.spawn_train_with_progress("x", 8),
    "model.tokenize": lambda: model.tokenize("sync"),
    "model.generate": lambda: model.generate(StringThread([("user", "hi")])),
    "model.dealloc": lambda: model.dealloc(),
    "future.get": lambda: future.get(),
    "future._await_progress": lambda: future._await_progress(),
    "awaitable made by the parent": lambda: asyncio.run(start(made)),
    "awaitable waiting in the parent": lambda: waiting.send(None),
}}

def child():
    if CASE in CASES:
        took = refused(CASES[CASE])
        assert took < 1.0, took
    elif CASE == "drop everything":
        global client, model, future, builder, made, waiting, waiting_task
        began = time.monotonic()
        client.close()
        with client:
            pass
        del client, model, future, builder, made, waiting, waiting_task
        gc.collect()
        assert time.monotonic() - began < 1.0
    elif CASE == "own session":
        async def own():
            mine = await get_client(ADDRESS, 1)
            spawned = await (await mine.model("acme/m").spawn_inference_with_progress("m")).get()
            tokens = await spawned.tokenize("sync")
            await spawned.dealloc()
            mine.close()
            return tokens
        assert asyncio.run(own()) == [1]
    os.write(1, b"child ok\\n")

parent_side, child_side = os.pipe()
pid = os.fork()
if pid == 0:
    status = 1
    try:
        child()
        status = 0
    finally:
        os.write(child_side, b"x")
        if CASE != "exit normally" or status:
            os._exit(status)
else:
    os.read(parent_side, 1)
    ended = time.monotonic()
    _, status = os.waitpid(pid, 0)
    exit_took = time.monotonic() - ended
    assert status == 0, status
    # The parent's session is untouched: its calls still go through. On another event loop: a
    # child that ends normally closes its copy of `loop`, which shares its epoll instance with
    # the parent's.
    assert asyncio.run(start(model.tokenize("sync"))) == [1]
    waiting_task.cancel()
    loop.run_until_complete(asyncio.gather(waiting_task, return_exceptions=True))
    os.write(1, f"parent ok, child's exit took {{exit_took:.3f}} s\\n".encode())
""".format(inherited=INHERITED)

CHILD_CASES = [
    "client.get_grader_config", "client.model", "builder.spawn_inference_with_progress",
    "builder.spawn_train_with_progress", "model.tokenize", "model.generate", "model.dealloc", "future.get",
    "future._await_progress", "awaitable made by the parent", "awaitable waiting in the parent",
    "drop everything", "own session", "exit normally",
]


PARENT_REQUESTS = [("Spawn", "m"), ("GetModelInfoRequest", "m"), ("Spawn", "slow"), ("Tokenize", "held"),
                   ("Tokenize", "sync")]


@pytest.mark.parametrize("case", CHILD_CASES)
def test_a_forked_child(fake_service, case):
    script(fake_service)
    done = run_child(PARENT, timeout=30, args=(fake_service.address, case))
    assert done.returncode == 0, done.stderr
    lines = printed(done.stdout)
    assert lines[0] == "child ok" and lines[1].startswith("parent ok"), done.stdout
    # Nothing logged by the child (a release warning, say); the parent's session lines only.
    assert log_levels(done.stdout) == {"INFO"}, done.stdout
    # Nothing sent by the child on the parent's connection: the parent's own requests only, the
    # last one after the child ended.
    parent = fake_service.connections[0]
    assert [(r.name, r.payload["data"] if r.name == "Tokenize" else r.payload["model_tag"])
            for r in fake_service.requests() if r.connection is parent] == PARENT_REQUESTS
    if case == "exit normally":
        # The child waits for no runtime thread of its parent's (which it never had).
        took = float(lines[-1].split("took ")[1].split(" s")[0])
        assert took < 0.6, lines[-1]


# A pool of workers forked from a process that holds a session (multiprocessing's default start
# method on Linux): a worker using the inherited client gets the error at once, a worker opening
# its own session gets its answer, and the parent's session works afterwards.
POOL = """
import asyncio, multiprocessing, sys
from brevanto_solvane import SolvaneError, get_client
from children import show_stacks

ADDRESS = sys.argv[1]

async def grader_config(client):
    return await client.get_grader_config("k")

def with_inherited_client(_):
    try:
        return asyncio.run(grader_config(client))
    except SolvaneError as e:
        return str(e)

def with_own_client(_):
    async def main():
        mine = await get_client(ADDRESS, 1)
        with mine:
            return await grader_config(mine)
    return asyncio.run(main())

def within(result, limit):
    try:
        return result.get(timeout=limit)
    except multiprocessing.TimeoutError:
        show_stacks(*(worker.pid for worker in multiprocessing.active_children()))
        raise

client = asyncio.run(get_client(ADDRESS, 1))
with multiprocessing.get_context("fork").Pool(2) as pool:
    print(set(within(pool.map_async(with_inherited_client, range(6)), 20)))
    print(set(within(pool.map_async(with_own_client, range(4)), 20)))
print(asyncio.run(grader_config(client)))
"""


def test_a_pool_of_forked_workers(fake_service):
    script(fake_service)
    config = {"grader_id": "g", "key": "k", "name": "n", "solvane_url": "u", "grader_config_json": "{}"}
    fake_service.on("GetGraderConfig", {"GraderConfigResponse": config})
    done = run_child(POOL, timeout=60, args=(fake_service.address,))
    assert done.returncode == 0, done.stderr
    answer = '{"grader_id":"g","key":"k","name":"n","solvane_url":"u","grader_config_json":"{}"}'
    assert printed(done.stdout) == [repr({INHERITED}), repr({answer}), answer], done.stdout
    assert log_levels(done.stdout) == {"INFO"}, done.stdout
    # One connection for the parent, one for each worker's own session.
    assert len(fake_service.connections) == 5


# Children forked from the main thread or from another one, ending by returning (from the
# script, or from the thread that forked), by sys.exit or by os._exit, with the parent's session
# open or closed at the fork, or with a session of their own (through asyncio.run, or on a loop
# driven by run_until_complete and then closed or left open), or with one they still hold as they
# end: open, closed, in a reference cycle that no collection frees, kept for a thread of the
# child's own that uses it after the forking thread has ended and ends last, or with one of its
# replies waiting for the interpreter lock at the end (the session's runtime stops only once the
# reply is delivered, the lock given up for it meanwhile), or called in by a thread made from C
# after its last Python thread has ended, when the call fails at once. Each ends with status 0 and
# writes nothing (a child forked from a thread ends without the interpreter's exit, when its last
# thread ends, in the process's exit handlers). An interpreter forks the cases given to it in turn,
# each after opening a session and awaiting a call; each child writes to files of its own, read
# here with the status the parent reports.
FORK_TABLE = """
import asyncio, ctypes, gc, json, os, sys, threading, time, warnings
from brevanto_solvane import SolvaneError, get_client
from children import exit_status

warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)

ADDRESS, OUT = sys.argv[1], sys.argv[2]
CASES = [case.split("/") for case in sys.argv[3:]]

async def open_session():
    client = await get_client(ADDRESS, 1)
    await client.get_grader_config("k")
    return client

async def own_session():
    with await open_session():
        pass

# Sessions the child still holds when it ends.
KEPT = []

def used_after_the_forking_thread(client):
    # threading's main thread in the child is the one that forked (or the main one, which the
    # interpreter's exit marks ended before it waits for this thread).
    threading.main_thread().join()
    asyncio.run(client.get_grader_config("k"))

def called_in_from_c_after_the_last_thread(client):
    # A thread made from C, whose callbacks take the interpreter lock by themselves (ctypes'): its
    # first callback ends after the forking thread, and the child's last Python thread with it;
    # the destructor of the thread-local value it set calls in after that.
    libc, key = ctypes.CDLL(None), ctypes.c_uint()

    def last_python_thread(_):
        libc.pthread_setspecific(key, ctypes.c_void_p(1))
        threading.main_thread().join()

    def after_the_last(_):
        try:
            asyncio.run(client.get_grader_config("k"))
        except SolvaneError as e:
            assert str(e) == "WebSocketDisconnectionError: channel closed", e

    callbacks = (ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p)(last_python_thread),
                 ctypes.CFUNCTYPE(None, ctypes.c_void_p)(after_the_last))
    KEPT.append(callbacks)
    assert libc.pthread_key_create(ctypes.byref(key), callbacks[1]) == 0
    assert libc.pthread_create(ctypes.byref(ctypes.c_ulong()), None, callbacks[0], None) == 0

def reply_waiting_at_the_end():
    # One of the session's threads, about to deliver a reply, is held inside the loop's thread-safe
    # call until this thread has nothing left to run but its end, which it then reaches without
    # giving the interpreter lock up (no blocking call, and a switch interval longer than the
    # test): the delivery waits for the lock as the child's last thread ends.
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # calls are left pending on purpose
    client = loop.run_until_complete(get_client(ADDRESS, 1))
    on_its_way, ending = threading.Event(), threading.Event()
    this_thread, thread_safe_call = threading.get_ident(), loop.call_soon_threadsafe

    def held(callback, *args):
        if threading.get_ident() != this_thread and not on_its_way.is_set():
            on_its_way.set()
            ending.wait()
        return thread_safe_call(callback, *args)

    loop.call_soon_threadsafe = held
    KEPT.extend([client, loop])
    # A reply that comes while a delivery to the loop is already on its way joins that one: calls
    # are made until a reply comes with a delivery of its own.
    while not on_its_way.is_set():
        KEPT.append(loop.create_task(client.get_grader_config("k")))
        loop.run_until_complete(asyncio.sleep(0))
        on_its_way.wait(0.2)
    sys.setswitchinterval(1000)
    ending.set()

def child(case):
    thread, session, ending = case
    for fd, kind in ((1, "out"), (2, "err")):
        os.dup2(os.open(os.path.join(OUT, f"{'-'.join(case)}.{kind}"), os.O_WRONLY | os.O_CREAT), fd)
    if session == "own session":
        asyncio.run(own_session())
    elif session.startswith("own session on a loop"):
        # Driven by hand: the loop's last looks for more replies are still queued when it stops.
        loop = asyncio.new_event_loop()
        loop.run_until_complete(own_session())
        if session.endswith("closed"):
            loop.close()
    elif session.startswith("own session kept"):
        client = asyncio.run(open_session())
        if session == "own session kept closed":
            client.close()
        KEPT.append(client)
        if session.endswith("used by a thread that ends last"):
            threading.Thread(target=used_after_the_forking_thread, args=(client,)).start()
        elif session.endswith("called in from C after the last Python thread"):
            called_in_from_c_after_the_last_thread(client)
    elif session == "own session in a cycle":
        gc.disable()
        cycle = [asyncio.run(open_session())]
        cycle.append(cycle)
        del cycle
    elif session == "own session, a reply waiting for the interpreter lock at the end":
        reply_waiting_at_the_end()
    if ending == "sys.exit":
        sys.exit(0)
    if ending == "os._exit":
        os._exit(0)

def fork(case):
    pid = os.fork()
    if pid == 0:
        child(case)
    return pid

def forked_from_a_thread(case):
    pids = []
    def run():
        if (pid := fork(case)) != 0:
            pids.append(pid)
        # The child's thread returns here, or leaves through SystemExit: the child ends.
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return pids[0]

results = {}
for case in CASES:
    client = asyncio.run(open_session())
    if case[1] == "parent's session closed":
        client.close()
    pid = fork(case) if case[0] == "main thread" else forked_from_a_thread(case)
    if pid == 0:
        break  # the child forked from the main thread returns: the script ends here
    results["/".join(case)] = exit_status(pid, 20.0)
    client.close()
else:
    os.write(1, json.dumps(results).encode() + b"\\n")
"""

FORKING = ["main thread", "another thread"]
ENDINGS = ["returns", "sys.exit", "os._exit"]
SESSIONS = ["parent's session open", "parent's session closed", "own session", "own session on a loop closed",
            "own session on a loop left open", "own session kept open", "own session kept closed",
            "own session in a cycle", "own session kept open, used by a thread that ends last",
            "own session, a reply waiting for the interpreter lock at the end"]
# Only a child forked from another thread outlives its last Python thread; after os._exit nothing
# calls in.
FORK_CASES = [f"{t}/{s}/{e}" for t in FORKING for s in SESSIONS for e in ENDINGS] + [
    f"another thread/own session kept open, called in from C after the last Python thread/{e}"
    for e in ENDINGS[:2]]


@pytest.fixture(scope="module")
def fork_table(tmp_path_factory):
    # The table runs once for all its cases, on a service of its own.
    service = FakeService().start()
    try:
        service.on("GetGraderConfig", {"GraderConfigResponse": {
            "grader_id": "g", "key": "k", "name": "n", "solvane_url": "u", "grader_config_json": "{}"}})
        out = tmp_path_factory.mktemp("children")
        # An interpreter for each way to fork with each kind of session, all at once.
        groups = [FORK_CASES[i:i + len(ENDINGS)] for i in range(0, len(FORK_CASES), len(ENDINGS))]
        runs = run_children(FORK_TABLE, [(service.address, str(out), *cases) for cases in groups],
                            at_once=len(groups), timeout=120)
    finally:
        service.stop()
    service.check()
    statuses = {}
    for done in runs:
        assert done.returncode == 0 and done.stderr == "", done.stderr
        statuses.update(json.loads(printed(done.stdout)[-1]))

    def written(case, kind):
        path = out / f"{case.replace('/', '-')}.{kind}"
        return path.read_text() if path.exists() else None

    return {case: (statuses.get(case), written(case, "out"), written(case, "err")) for case in FORK_CASES}


@pytest.mark.parametrize("case", FORK_CASES)
def test_a_forked_child_ends_cleanly(fork_table, case):
    status, out, err = fork_table[case]
    assert (status, err) == (0, ""), err
    # Nothing printed but its own session's INFO lines.
    assert printed(out) == [] and log_levels(out) <= {"INFO"}, out


# A child forked from a thread before the module was first imported, which imports it and keeps a
# session of its own: it ends with its thread as well, with status 0, writing nothing but its
# session's INFO lines.
IMPORTED_IN_THE_CHILD = """
import json, os, sys, threading, warnings
from children import exit_status

warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)

ADDRESS, OUT = sys.argv[1], sys.argv[2]
KEPT, PIDS = [], []

def child():
    for fd in (1, 2):
        os.dup2(os.open(OUT, os.O_WRONLY | os.O_CREAT | os.O_APPEND), fd)
    import asyncio
    from brevanto_solvane import get_client

    async def open_session():
        client = await get_client(ADDRESS, 1)
        await client.get_grader_config("k")
        return client

    KEPT.append(asyncio.run(open_session()))

def fork():
    if (pid := os.fork()) == 0:
        child()
    else:
        PIDS.append(pid)

assert "brevanto_solvane" not in sys.modules
thread = threading.Thread(target=fork)
thread.start()
thread.join()
os.write(1, json.dumps(exit_status(PIDS[0], 20)).encode() + b"\\n")
"""


def test_a_child_forked_from_a_thread_before_the_import_ends_with_it(fake_service, tmp_path):
    fake_service.on("GetGraderConfig", {"GraderConfigResponse": {
        "grader_id": "g", "key": "k", "name": "n", "solvane_url": "u", "grader_config_json": "{}"}})
    out = tmp_path / "child.out"
    done = run_child(IMPORTED_IN_THE_CHILD, timeout=60, args=(fake_service.address, str(out)))
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert json.loads(printed(done.stdout)[-1]) == 0, done.stdout
    written = out.read_text()
    assert printed(written) == [] and log_levels(written) == {"INFO"}, written


# A fork while one of the parent's wake-ups is on its way: the reply to a call has come, and
# the session's thread that wakes the call is inside the loop's call_soon_threadsafe (held
# there until the fork is over), or has handed the loop its completion, which then waits in the
# queue that the child inherits. The child opens a session of its own on the loop it inherited:
# its calls get their replies, and the parent's call is left to the parent, which gets its reply.
IN_FLIGHT = """
import asyncio, os, sys, threading, traceback, warnings
from brevanto_solvane import get_client

warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)

ADDRESS, WHERE = sys.argv[1], sys.argv[2]

async def config(client):
    return await client.get_grader_config("k")

loop = asyncio.new_event_loop()
client = loop.run_until_complete(get_client(ADDRESS, 1))
loop.run_until_complete(asyncio.sleep(0.05))  # the loop's looks for more replies are over

on_its_way, forked = threading.Event(), threading.Event()
thread_safe_call = loop.call_soon_threadsafe

def held(callback, *args):
    if getattr(callback, "__name__", "") != "_complete_futures" or on_its_way.is_set():
        return thread_safe_call(callback, *args)
    handle = thread_safe_call(callback, *args) if WHERE == "in the loop's queue" else None
    on_its_way.set()
    forked.wait()
    return handle or thread_safe_call(callback, *args)

loop.call_soon_threadsafe = held
task = loop.create_task(config(client))
loop.run_until_complete(asyncio.sleep(0))
os.write(1, b"call sent\\n")
assert on_its_way.wait(20)
pid = os.fork()
if pid == 0:
    del loop.call_soon_threadsafe
    status = 1
    try:
        async def own():
            with await get_client(ADDRESS, 1) as mine:
                return await config(mine)
        got = loop.run_until_complete(asyncio.wait_for(own(), 5))
        assert not task.done(), task
        os.write(1, b"child got " + got.encode() + b"\\n")
        status = 0
    except BaseException:
        traceback.print_exc()
    finally:
        os._exit(status)
forked.set()
_, status = os.waitpid(pid, 0)
assert status == 0, status
os.write(1, b"parent got " + loop.run_until_complete(task).encode() + b"\\n")
"""


@pytest.mark.parametrize("where", ["inside the thread-safe call", "in the loop's queue"])
def test_a_fork_while_a_wake_up_is_on_its_way(fake_service, where):
    gate = script(fake_service)
    with children.running([sys.executable, "-c", IN_FLIGHT, fake_service.address, where], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, env=child_env()) as proc:
        # The parent's call is answered once it waits on its loop.
        while (line := proc.stdout.readline()) and line != "call sent\n":
            pass
        gate.open()
        out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    answer = '{"grader_id":"g","key":"k","name":"n","solvane_url":"u","grader_config_json":"{}"}'
    assert printed(out) == [f"child got {answer}", f"parent got {answer}"], out + err


# Children forked by the main thread, as fast as it goes, while a dozen threads each open a
# session, make calls on it and close it, over and over: a fork then often comes while one of
# those threads' sessions is starting up, drawing its first random bytes, or sending. Each child
# opens a session of its own, makes one call that must be answered, closes it and leaves with
# os._exit. None may stand still on something a thread of the parent held at the fork (a
# generator's lock, say). One that has not ended after PATIENCE seconds is reported with its
# threads' names and kernel wait channels, then sent SIGABRT, for faulthandler to write its
# Python stack. Forking stops after CHILDREN children or SECONDS seconds, whichever comes first.
FORK_STORM = """
import asyncio, faulthandler, json, os, signal, sys, threading, time, traceback, warnings
from brevanto_solvane import get_client

warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
faulthandler.enable()  # the children inherit it

ADDRESS, ANSWER, CHILDREN, SECONDS = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
THREADS, CALLS, AT_ONCE, PATIENCE = 12, 20, 32, 10.0

async def session():
    with await get_client(ADDRESS, 1) as client:
        for _ in range(CALLS):
            got = await client.get_grader_config("k")
    return got

stop = threading.Event()
thread_errors = []

def sessions_until_stopped():
    try:
        while not stop.is_set():
            assert asyncio.run(session()) == ANSWER
    except BaseException as e:
        thread_errors.append(repr(e))

# The child's steps, each a function of its own so that the Python stack of a child that stands
# still names its step.
def opening_its_session(loop):
    return loop.run_until_complete(get_client(ADDRESS, 1))

def making_its_call(loop, client):
    return loop.run_until_complete(client.get_grader_config("k"))

def child():
    status = 3
    try:
        loop = asyncio.new_event_loop()
        client = opening_its_session(loop)
        got = making_its_call(loop, client)
        client.close()
        status = 0 if got == ANSWER else 4
    except BaseException:
        traceback.print_exc()
    finally:
        os._exit(status)

def threads_of(pid):
    described = []
    for tid in sorted(os.listdir(f"/proc/{pid}/task")):
        def read(name):
            try:
                with open(f"/proc/{pid}/task/{tid}/{name}") as f:
                    return f.read().strip()
            except OSError:
                return "?"
        described.append(f"{read('comm')} in {read('wchan')}")
    return described

children = {}  # pid: (forked at, aborted)
stood_still, failed = [], []

def reap():
    while children:
        pid, status = os.waitpid(-1, os.WNOHANG)
        if pid == 0:
            break
        _, aborted = children.pop(pid)
        if not aborted and (code := os.waitstatus_to_exitcode(status)) != 0:
            failed.append(code)
    now = time.monotonic()
    for pid, (forked_at, aborted) in list(children.items()):
        if not aborted and now - forked_at > PATIENCE:
            stood_still.append(threads_of(pid))
            children[pid] = (forked_at, True)
            os.kill(pid, signal.SIGABRT)

threads = [threading.Thread(target=sessions_until_stopped) for _ in range(THREADS)]
for thread in threads:
    thread.start()
forked, end = 0, time.monotonic() + SECONDS
while forked < CHILDREN and time.monotonic() < end:
    reap()
    if len(children) < AT_ONCE:
        pid = os.fork()
        if pid == 0:
            child()
        children[pid] = (time.monotonic(), False)
        forked += 1
    time.sleep(0.001)
stop.set()
for thread in threads:
    thread.join()
while children:
    reap()
    time.sleep(0.01)
print(json.dumps({"forked": forked, "stood still": stood_still, "failed": failed, "thread errors": thread_errors}))
"""


# AddressSanitizer's own allocator guards its size classes with locks that it does not take
# around a fork: a child forked while another thread allocates stands still in its first
# allocation of that size (seen: its solvane-io thread in SizeClassAllocator64::GetFromAllocator),
# whatever the module does.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's allocator is not fork-safe with other threads allocating")
def test_children_forked_beside_sessions_opening_never_stand_still(make_fake_service):
    service = make_fake_service(record=False)
    config = {"grader_id": "g", "key": "k", "name": "n", "solvane_url": "u", "grader_config_json": "{}"}
    service.on("GetGraderConfig", {"GraderConfigResponse": config})
    answer = json.dumps(config, separators=(",", ":"))
    done = run_child(FORK_STORM, timeout=120, args=(service.address, answer, "1500", "20"),
                     BREVANTO_LOGGING_LEVEL="warn")
    assert done.returncode == 0, done.stderr
    result = json.loads(printed(done.stdout)[-1])
    assert (result["stood still"], result["failed"], result["thread errors"]) == ([], [], []), \
        f"{result}\n{done.stderr}"
