"""Headless Chromium driven over the DevTools protocol on a pair of pipes (no port, no network): load a page,
evaluate an expression in it, and collect what the page logged as an error.

    with Browser() as browser:
        page = browser.load("file:///.../report.html")
        page.value, page.errors

Chromium is Debian's package (`apt-get install chromium`, scripts/chromium.sh); `find()` answers its path
or None. The browser resolves no host name (every name maps to nothing), so a page that asks for anything
beyond its own file fails to load it and logs the error.
"""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

NAMES = ("chromium", "chromium-browser")
TRAMPOLINE = "import os, sys; os.dup2(int(sys.argv[1]), 3); os.dup2(int(sys.argv[2]), 4); " \
             "os.close(int(sys.argv[1])); os.close(int(sys.argv[2])); os.execv(sys.argv[3], sys.argv[3:])"


def find():
    """The browser's executable: VOSTREL_CHROMIUM, else chromium on PATH; None when there is none."""
    given = os.environ.get("VOSTREL_CHROMIUM")
    if given:
        return given if os.path.isfile(given) else None
    for name in NAMES:
        path = shutil.which(name)
        if path:
            return path
    return None


# A sanitizer build's test run preloads the sanitizers' runtimes and points their reports at its folder: the
# browser is no part of what it checks.
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS",
                       "PYTHONMALLOC")


def browser_environment():
    return {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}


class Page:
    def __init__(self, value, errors):
        self.value, self.errors = value, errors


class Browser:
    def __init__(self, executable=None, timeout=60):
        self.executable = executable or find()
        self.timeout = timeout
        self.profile = None
        self.process = None
        self.next_id = 0
        self.buffer = b""
        self.events = []

    def __enter__(self):
        self.profile = tempfile.mkdtemp(prefix="vostrel-chromium-")
        # Chromium reads the protocol from descriptor 3 and writes it to descriptor 4: a small Python process
        # puts the pipes there before it becomes the browser.
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        # Above 4, so that neither dup2 overwrites the other's source.
        to_browser_r, from_browser_w = (self._high(fd) for fd in (to_browser_r, from_browser_w))
        flags = ["--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe", "--no-first-run",
                 "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 "--host-resolver-rules=MAP * ~NOTFOUND", "--user-data-dir=" + self.profile, "about:blank"]
        self.process = subprocess.Popen(
            [sys.executable, "-c", TRAMPOLINE, str(to_browser_r), str(from_browser_w), self.executable] + flags,
            pass_fds=(to_browser_r, from_browser_w), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, env=browser_environment())
        os.close(to_browser_r)
        os.close(from_browser_w)
        return self

    def __exit__(self, *exc):
        try:
            if self.process.poll() is None:
                try:
                    self.send("Browser.close")
                except (OSError, RuntimeError, TimeoutError):
                    pass
                try:
                    self.process.wait(10)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait(10)
        finally:
            os.close(self.to_browser)
            os.close(self.from_browser)
            shutil.rmtree(self.profile, ignore_errors=True)

    @staticmethod
    def _high(fd):
        import fcntl

        high = fcntl.fcntl(fd, fcntl.F_DUPFD, 5)
        os.close(fd)
        return high

    # --- the protocol ----------------------------------------------------------------------------------------

    def _message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("Chromium did not answer within {} s".format(self.timeout))
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if ready:
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise RuntimeError("Chromium closed its end of the protocol (exit {})".format(
                        self.process.poll()))
                self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(text.decode("utf-8"))

    def send(self, method, params=None, session=None):
        """Sends a command and answers its result; events that arrive meanwhile are kept in `events`."""
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode("utf-8") + b"\0")
        deadline = time.monotonic() + self.timeout
        while True:
            answer = self._message(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError("{}: {}".format(method, answer["error"]))
                return answer.get("result", {})
            self.events.append(answer)

    def wait_for(self, method, session):
        deadline = time.monotonic() + self.timeout
        for event in self.events:
            if event.get("method") == method and event.get("sessionId") == session:
                return event
        while True:
            event = self._message(deadline)
            self.events.append(event)
            if event.get("method") == method and event.get("sessionId") == session:
                return event

    def load(self, url, expression="null"):
        """Opens `url` in a new tab, waits for its load event, evaluates `expression` there (its value as
        JSON), and answers the value with the errors the page logged: exceptions, console errors, resources
        that failed to load."""
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            self.send(domain + ".enable", session=session)
        self.send("Page.navigate", {"url": url}, session=session)
        self.wait_for("Page.loadEventFired", session)
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session=session)
        if "exceptionDetails" in result:
            raise RuntimeError("the expression failed: {}".format(result["exceptionDetails"]))
        errors = []
        for event in self.events:
            if event.get("sessionId") != session:
                continue
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.exceptionThrown":
                details = params["exceptionDetails"]
                errors.append("{} {}".format(details.get("text", "exception"),
                                             details.get("exception", {}).get("description", "")).strip())
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                errors.append(" ".join(str(a.get("value", a.get("description"))) for a in params.get("args", [])))
            elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
                errors.append("{}: {}".format(params["entry"].get("text"), params["entry"].get("url", "")))
        self.send("Target.closeTarget", {"targetId": target})
        return Page(result["result"].get("value"), errors)
