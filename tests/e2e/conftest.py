"""Fixtures for the end-to-end tests of the real binary (KELM_BINARY, default <repo>/build/dev/kelm).

kelm_env       temporary AppData, LOCALAPPDATA, HOME, XDG_CONFIG_HOME and TMPDIR, recording stand-ins for
               xdg-open and reg first on PATH, SORVEN_KELM_NO_INSTALL=1, no proxy variables, and
               SORVEN_KELM_SERVICE pointing where nothing listens; when the test also asks for `devservice`,
               the service address and its CA (SSL_CERT_FILE) are filled in.
start_kelm     start_kelm(env=None, binary=None, wait=True, cwd=None, args=()) -> KelmProcess; waits for the
               port to be free first and for Kelm to listen afterwards; everything started is killed at teardown.
devservice     the development pairing service on free ports with its own state folder (.base, .ca_file,
               .control, .stop(), .start()).
make_devservice  make_devservice(untrusted=False, feed_version=None) for more or differently set up services.
proxy          a recording CONNECT proxy (.url, .targets) that resolves devservice.proxied_base's host name
               to 127.0.0.1 (Kelm never proxies loopback addresses, so proxied tests use that name).

Plain helpers (import from _kelm): http_get, http_request, get_state, wait_state, wait_status, wait_until,
ExtSocket, EventStream, EXT_ORIGIN, PAGE.
Port 4780 is shared by every test: the suite runs one test at a time.
"""
import pytest

from _kelm import (EXT_ORIGIN, PAGE, PROXIED_NAME, ConnectProxy, DevService,  # noqa: F401
                   EventStream, ExtSocket, KelmEnv, KelmProcess, get_state, http_get, http_request, wait_port_free, wait_state,
                   wait_status, wait_until)


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: waits for real relay durations (about a minute or more)")


@pytest.fixture
def kelm_env(tmp_path, request):
    env = KelmEnv(tmp_path / "kelm")
    if "devservice" in request.fixturenames:
        env.use_service(request.getfixturevalue("devservice"))
    return env


@pytest.fixture
def start_kelm(kelm_env):
    started = []

    def start(env=None, binary=None, wait=True, cwd=None, args=(), port_timeout=30.0, listen_timeout=20.0):
        wait_port_free(port_timeout)
        proc = KelmProcess(env or kelm_env, binary=binary, cwd=cwd, args=args)
        started.append(proc)
        if wait:
            proc.wait_listening(listen_timeout)
        return proc

    yield start
    for proc in reversed(started):
        proc.cleanup()


@pytest.fixture
def make_devservice(tmp_path):
    services = []

    def make(untrusted=False, feed_version=None):
        service = DevService(tmp_path / f"devservice{len(services)}", untrusted=untrusted,
                             feed_version=feed_version)
        services.append(service)
        return service.start()

    yield make
    for service in services:
        service.stop()


@pytest.fixture
def devservice(make_devservice):
    return make_devservice()


@pytest.fixture
def proxy():
    p = ConnectProxy(hosts={PROXIED_NAME: "127.0.0.1"}).start()
    yield p
    p.stop()
