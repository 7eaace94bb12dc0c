#!/usr/bin/python3
"""traxd's page in a real browser: headless Chromium driven through chromedriver by Selenium,
against traxd serving 20 terminals of one traxsim, all on 127.0.0.1.

    page_test.py --traxd PATH --traxsim PATH --artifacts FOLDER

The steps follow one another on the same fleet and the same browser: the table, a key in the
feed, a terminal switched off and on, identifications and their verdicts, a method called from
the form, the log read and paged, a terminal added and removed; then traxd with a token (asked
once, kept for the tab) and the event stream resuming after traxd was restarted. A screenshot of
each step goes into the artifacts folder, with traxd's and traxsim's output; the page's console
must show no error. Exits 77 (skipped) when Chromium, chromedriver or Selenium is missing.
"""

import argparse
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
COUNT = 20
DEAD_PEER_SECONDS = 2

try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    webdriver = None


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


class Output:
    """Reads a child's output on a thread of its own, keeping every line."""

    def __init__(self, stream, path):
        self.lines = []
        self.cv = threading.Condition()
        self.file = open(path, "a", encoding="utf-8", errors="replace")
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.file.write(line + "\n")
            self.file.flush()
            with self.cv:
                self.lines.append(line)
                self.cv.notify_all()

    def wait(self, pred, timeout, start=0):
        """The first line from index start on that pred takes, or None when the time ran out."""
        deadline = time.monotonic() + timeout
        with self.cv:
            i = start
            while True:
                while i < len(self.lines):
                    if pred(self.lines[i]):
                        return self.lines[i]
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)


class Sim:
    """One traxsim serving COUNT terminals on free TCP ports; its control lines on stdin."""

    def __init__(self, traxsim, artifacts):
        self.proc = subprocess.Popen(
            [traxsim, "--model", "10", "--variant", "100", "--count", str(COUNT), "--tcp", "0",
             "--quiet"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.out = Output(self.proc.stdout, os.path.join(artifacts, "traxsim.out"))
        self.ports = []
        for i in range(COUNT):
            line = self.out.wait(lambda l: True, 10, start=i)
            check(line and line.startswith("127.0.0.1:"), "traxsim named no port: %r" % line)
            self.ports.append(int(line.split(":")[1]))

    def command(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def stop(self):
        try:
            self.command("quit")
        except OSError:
            pass
        end(self.proc)


class Traxd:
    """traxd on a configuration of the test's, on 127.0.0.1 (a free port, or the one given)."""

    def __init__(self, traxd, config_path, artifacts, name, port=0):
        self.proc = subprocess.Popen(
            [traxd, "--config", config_path, "--listen", "127.0.0.1:%d" % port],
            stdout=subprocess.PIPE, stderr=open(os.path.join(artifacts, name + ".err"), "ab"))
        self.out = Output(self.proc.stdout, os.path.join(artifacts, name + ".out"))
        line = self.out.wait(lambda l: l.startswith("listening on "), 20)
        check(line is not None, "traxd did not start (see %s.err)" % name)
        self.port = int(line.rsplit(":", 1)[1])
        self.url = "http://127.0.0.1:%d" % self.port

    def request(self, method, path, body=None, token=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        if token:
            req.add_header("Authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(req, timeout=20) as res:
                return res.status, json.loads(res.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def stop(self):
        end(self.proc)


def end(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def config(sim, folder, token_file=None):
    terminals = [{
        "name": "sim-%d" % (i + 1), "link": "tcp://127.0.0.1:%d" % port, "model": "OrvantPlus",
        "variant": 100, "connectTicks": 10, "retries": 2, "retryTicks": 3,
        "deadPeerSeconds": DEAD_PEER_SECONDS, "logPollSeconds": 0,
    } for i, port in enumerate(sim.ports)]
    c = {"database": os.path.join(folder, "traxd.db"), "terminals": terminals}
    if token_file:
        c["tokenFile"] = token_file
    path = os.path.join(folder, "traxd.json")
    with open(path, "w") as f:
        json.dump(c, f, indent=2)
    return path


class Page:
    """The browser on traxd's page, with the screenshots of the steps and the console's errors."""

    def __init__(self, artifacts, profile):
        self.artifacts = artifacts
        self.shots = 0
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for a in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--user-data-dir=" + profile, "--window-size=1500,2100"]:
            options.add_argument(a)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.set_page_load_timeout(30)
        self.driver.set_script_timeout(30)

    def quit(self):
        self.driver.quit()

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def until(self, what, pred, timeout, poll=0.05):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=poll).until(
                lambda d: pred())
        except TimeoutException:
            self.shot("failed")
            raise Failed("%s: not within %.1f s" % (what, timeout))

    def shot(self, name):
        self.shots += 1
        path = os.path.join(self.artifacts, "%02d-%s.png" % (self.shots, name))
        self.driver.save_screenshot(path)
        return path

    def console(self):
        return self.driver.get_log("browser")

    def console_errors(self, allow=None):
        bad = [e for e in self.console() if e.get("level") == "SEVERE"]
        if allow:
            bad = [e for e in bad if not allow(e)]
        return bad

    # What the page shows.
    def rows(self):
        return self.js("return [...document.querySelectorAll('#terminal-table tbody tr')]"
                       ".map(r => r.dataset.name)")

    def cell(self, name, cls):
        return self.js("const r = document.querySelector(`#terminal-table tr[data-name=\"${arguments[0]}\"]`);"
                       "return r ? r.querySelector('td.' + arguments[1]).textContent : null;",
                       name, cls)

    def feed(self, terminal, event):
        """The texts of the feed's items of the terminal and event, newest first."""
        return self.js("return [...document.querySelectorAll('#feed-list li')]"
                       ".filter(li => li.dataset.terminal === arguments[0] &&"
                       "              li.dataset.event === arguments[1])"
                       ".map(li => li.textContent)", terminal, event)

    def feed_ids(self):
        """The ids of every event the page holds for its feed, oldest first."""
        return self.js("return app.feed.map(e => e.id)")

    def log_rows(self):
        return self.js("return [...document.querySelectorAll('#log-table tbody tr')].map(r => ({"
                       "id: Number(r.dataset.id), terminal: r.dataset.terminal,"
                       "time: r.querySelector('td.time').textContent}))")

    def live(self):
        return self.js("return document.querySelector('#connection').dataset.state") == "live"

    def select(self, name):
        self.driver.find_element(
            By.CSS_SELECTOR, '#terminal-table tr[data-name="%s"] td.name button' % name).click()
        self.until("the panel of " + name,
                   lambda: self.js("return !document.querySelector('#panel').hidden && "
                                   "document.querySelector('#panel-name').textContent") == name, 5)


def key_reaches_feed(page, sim, index, key):
    """Types a key into terminal index; the seconds until the feed shows it."""
    name = "sim-%d" % (index + 1)
    before = len(page.feed(name, "OnKey"))
    start = time.monotonic()
    sim.command("@%d key %s" % (index, key))
    page.until("the key %s of %s in the feed" % (key, name),
               lambda: len(page.feed(name, "OnKey")) > before, 1.0, poll=0.02)
    took = time.monotonic() - start
    check('"%s"' % key in page.feed(name, "OnKey")[0], "the feed shows the key %s" % key)
    return took


def all_online(page):
    return page.until("20 terminals online",
                      lambda: len(page.rows()) == COUNT and
                      all(page.cell(n, "state") == "online" for n in page.rows()), 30)


def phase_open(page, sim, d):
    """Without a token: every feature of the page."""
    page.driver.get(d.url + "/")
    all_online(page)
    check(page.rows() == ["sim-%d" % (i + 1) for i in range(COUNT)], "the table lists sim-1..20")
    check(re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$", page.cell("sim-1", "since")),
          "since is a date and time: %r" % page.cell("sim-1", "since"))
    page.until("the event stream is live", page.live, 10)
    page.shot("online")

    took = key_reaches_feed(page, sim, 3, "1")
    print("a key reached the feed in %.0f ms" % (took * 1000))
    page.shot("key")

    # The feed's filters.
    Select(page.driver.find_element(By.ID, "feed-terminal")).select_by_value("sim-2")
    check(page.feed("sim-4", "OnKey") == [], "the feed filtered to sim-2 hides sim-4's key")
    Select(page.driver.find_element(By.ID, "feed-terminal")).select_by_value("sim-4")
    Select(page.driver.find_element(By.ID, "feed-event")).select_by_value("OnKey")
    items = page.js("return [...document.querySelectorAll('#feed-list li')]"
                    ".map(li => li.dataset.terminal + ' ' + li.dataset.event)")
    check(items == ["sim-4 OnKey"], "the feed filtered to sim-4's OnKey: %r" % items)
    Select(page.driver.find_element(By.ID, "feed-terminal")).select_by_value("")
    Select(page.driver.find_element(By.ID, "feed-event")).select_by_value("")
    # traxd's tests of idle links (every second here) are hidden until asked for.
    check(page.feed("sim-1", "AnsTestNodeLink") == [], "the link tests are hidden")
    page.driver.find_element(By.ID, "feed-link-tests").send_keys(Keys.SPACE)
    page.until("the link tests shown", lambda: page.feed("sim-1", "AnsTestNodeLink"), 5)
    page.driver.find_element(By.ID, "feed-link-tests").send_keys(Keys.SPACE)
    check(page.feed("sim-1", "AnsTestNodeLink") == [], "the link tests hidden again")

    # Switched off: offline within the dead-peer time; switched on: online again.
    sim.command("@3 stop")
    page.until("sim-4 offline", lambda: page.cell("sim-4", "state") == "offline",
               DEAD_PEER_SECONDS + 2)
    check(page.cell("sim-4", "failure") != "", "the last failure is shown")
    page.shot("offline")
    sim.command("@3 start")
    page.until("sim-4 online again", lambda: page.cell("sim-4", "state") == "online", 20)
    page.shot("online-again")

    # The log: read on demand (the poll is off), newest first, by terminal, by day, paged.
    check(page.cell("sim-4", "stored") == "0", "nothing stored before a read")
    sim.command("@3 log add 5")
    check(sim.out.wait(lambda l: l.startswith("[3] log: 8 entries"), 5), "terminal 3 has 8")
    page.select("sim-4")
    page.driver.find_element(By.ID, "collect").click()
    page.until("sim-4's 8 entries stored", lambda: page.cell("sim-4", "stored") == "8", 10)
    page.until("the log shows them",
               lambda: len([r for r in page.log_rows() if r["terminal"] == "sim-4"]) == 8, 5)
    rows = page.log_rows()
    # Every entry (the three samples and the five added) carries its time as a date and time.
    dated = [r for r in rows if re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$", r["time"])]
    check(len(dated) == 8, "the times are dates and times: %r" % rows)
    check([r["id"] for r in rows] == sorted((r["id"] for r in rows), reverse=True),
          "newest first")
    page.shot("log")

    for i in range(COUNT):
        if i != 3:
            check(d.request("POST", "/api/terminals/sim-%d/collect" % (i + 1))[0] == 202,
                  "collect")
    total = 8 + 3 * (COUNT - 1)
    page.until("every log stored",
               lambda: sum(int(page.cell(n, "stored") or 0) for n in page.rows()) == total, 20)
    page.until("the first page full", lambda: len(page.log_rows()) == 25, 5)
    seen = []
    pages = 0
    while True:
        ids = [r["id"] for r in page.log_rows()]
        seen += ids
        pages += 1
        older = page.driver.find_element(By.ID, "log-older")
        if not older.is_enabled():
            break
        older.click()
        page.until("the next page", lambda: page.log_rows() and
                   page.log_rows()[0]["id"] < ids[-1], 5)
    check(pages == 3 and len(seen) == total and len(set(seen)) == total and
          seen == sorted(seen, reverse=True),
          "three pages of every entry once, newest first: %d pages, %d ids" % (pages, len(seen)))
    page.driver.find_element(By.ID, "log-newer").click()
    page.until("the page before", lambda: [r["id"] for r in page.log_rows()] == seen[25:50], 5)

    Select(page.driver.find_element(By.ID, "log-terminal")).select_by_value("sim-4")
    page.until("sim-4's entries only",
               lambda: len(page.log_rows()) == 8 and
               all(r["terminal"] == "sim-4" for r in page.log_rows()), 5)
    day = page.log_rows()[0]["time"][:10]
    that_day = len([r for r in page.log_rows() if r["time"].startswith(day)])

    def set_day(value):
        page.js("const e = document.querySelector('#log-day'); e.value = arguments[0];"
                "e.dispatchEvent(new Event('change'));", value)

    set_day(day)
    page.until("the entries of " + day,
               lambda: page.log_rows() and
               all(r["time"].startswith(day) for r in page.log_rows()) and
               len(page.log_rows()) == that_day, 5)
    set_day("2001-01-01")
    page.until("no entries that day", lambda: page.log_rows() == [], 5)
    page.driver.find_element(By.ID, "log-clear").click()
    page.until("all days again", lambda: len(page.log_rows()) == 8, 5)
    page.shot("log-filtered")
    Select(page.driver.find_element(By.ID, "log-terminal")).select_by_value("")

    # Identifications: one allowed id and one that is not.
    status, _ = d.request("POST", "/api/access/allowed", {"fpid": "1234", "allowed": True})
    check(status == 200, "the id is allowed")
    mark = len(sim.out.lines)
    sim.command("@3 idreq 1234")
    sim.command("@5 idreq 4321")
    page.until("the verdicts in the feed",
               lambda: page.feed("sim-4", "AccessDecision") and
               page.feed("sim-6", "AccessDecision"), 5)
    granted = page.feed("sim-4", "AccessDecision")[0]
    denied = page.feed("sim-6", "AccessDecision")[0]
    check("granted (verdict 1)" in granted and "1234" in granted, "granted: %r" % granted)
    check("denied (verdict 0)" in denied and "4321" in denied, "denied: %r" % denied)
    check(sim.out.wait(lambda l: l.startswith("[3] verdict 1"), 5, start=mark),
          "terminal 3 got verdict 1")
    check(sim.out.wait(lambda l: l.startswith("[5] verdict 0"), 5, start=mark),
          "terminal 5 got verdict 0")
    page.shot("verdicts")

    # A method from the form, its completion beside it, and what the terminal shows.
    page.select("sim-5")
    # An argument left out before one that is given: the form says which, and sends nothing.
    Select(page.driver.find_element(By.ID, "method")).select_by_value("ActivateRelay")
    page.driver.find_element(By.ID, "param-1").send_keys("5" + Keys.ENTER)
    summary = page.js("return document.querySelector('#call-summary').textContent")
    check("NumRelay needs a value" in summary, "a missing argument is named: %r" % summary)
    Select(page.driver.find_element(By.ID, "method")).select_by_value("WriteDisplay")
    field = page.driver.find_element(By.ID, "param-0")
    check("String" in page.js("return document.querySelector('label[for=param-0]').textContent"),
          "the field names its type")
    mark = len(sim.out.lines)
    field.send_keys("Hello from the page" + Keys.ENTER)
    page.until("the call's completion",
               lambda: "completion: AnsWriteDisplay" in
               page.js("return document.querySelector('#call-summary').textContent"), 10)
    check(sim.out.wait(lambda l: l.startswith("[4] display:") and "Hello from the page" in l, 5,
                       start=mark), "terminal 4 shows the text")
    page.shot("call")

    # A terminal added and removed from the page.
    page.driver.find_element(By.CSS_SELECTOR, "#add summary").click()
    form = page.driver.find_element(By.ID, "add-form")
    form.find_element(By.NAME, "name").send_keys("extra")
    form.find_element(By.NAME, "link").send_keys("tcp://127.0.0.1:%d" % sim.ports[0])
    form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    page.until("the added terminal's row", lambda: "extra" in page.rows(), 5)
    check(d.request("GET", "/api/terminals/extra")[0] == 200, "traxd has it")
    page.shot("added")
    page.select("extra")
    page.driver.find_element(By.ID, "remove").click()
    check("extra" in page.rows(), "the first press only asks")
    page.driver.find_element(By.ID, "remove").click()
    page.until("the removed terminal's row gone", lambda: "extra" not in page.rows(), 5)
    check(d.request("GET", "/api/terminals/extra")[0] == 404, "traxd removed it")

    errors = page.console_errors()
    check(not errors, "the console shows errors: %r" % errors)


def phase_token(page, sim, d, token, restart):
    """With a token: asked once, kept for the tab, and the stream resumes after a restart."""
    page.driver.get(d.url + "/")
    page.until("the token dialog",
               lambda: page.js("return document.querySelector('#token-dialog').open"), 10)
    page.shot("token-asked")
    field = page.driver.find_element(By.ID, "token-input")
    field.send_keys("not-the-token" + Keys.ENTER)
    page.until("a wrong token refused",
               lambda: "does not take" in
               page.js("return document.querySelector('#token-error').textContent"), 5)
    # The refused token's 401 is the one error the console may show.
    wrong = page.console_errors(allow=lambda e: "401" in e.get("message", ""))
    check(not wrong, "the console shows errors: %r" % wrong)
    field.clear()
    field.send_keys(token + Keys.ENTER)
    all_online(page)
    check(not page.js("return document.querySelector('#token-dialog').open"), "dialog closed")
    page.driver.refresh()
    all_online(page)
    check(not page.js("return document.querySelector('#token-dialog').open"),
          "the token is not asked again in the same tab")
    page.until("the event stream is live", page.live, 10)
    took = key_reaches_feed(page, sim, 6, "5")
    print("with the token, a key reached the feed in %.0f ms" % (took * 1000))
    page.shot("token-works")
    errors = page.console_errors()
    check(not errors, "the console shows errors: %r" % errors)

    # traxd restarted on the same port: the page comes back with the id of the last event it
    # had, and the feed holds every event once and none is missing.
    d = restart(d)
    page.until("the stream back after the restart",
               lambda: page.live() and
               len([t for t in page.js("return [...document.querySelectorAll("
                                       "'#feed-list li[data-event=StateChanged]')]"
                                       ".map(li => li.textContent)") if "online" in t])
               >= COUNT, 30)
    key_reaches_feed(page, sim, 8, "9")
    ids = page.feed_ids()
    check(ids == list(range(ids[0], ids[0] + len(ids))),
          "the feed holds every event once: %r" % ids)
    page.shot("resumed")
    # While traxd was away the page's requests failed (the browser says so); nothing else.
    errors = page.console_errors(allow=lambda e: "net::ERR_" in e.get("message", ""))
    check(not errors, "the console shows errors: %r" % errors)
    return d


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--traxd", required=True)
    ap.add_argument("--traxsim", required=True)
    ap.add_argument("--artifacts", required=True)
    a = ap.parse_args()
    if webdriver is None or not os.access(CHROMIUM, os.X_OK) or \
            not os.access(CHROMEDRIVER, os.X_OK):
        print("skipped: chromium, chromium-driver and python3-selenium are needed "
              "(scripts/setup.sh installs them)")
        return 77
    shutil.rmtree(a.artifacts, ignore_errors=True)
    os.makedirs(a.artifacts)
    folder = tempfile.mkdtemp(prefix="traxd_page_")
    sim = page = d = None
    started = time.monotonic()
    try:
        sim = Sim(a.traxsim, a.artifacts)
        d = Traxd(a.traxd, config(sim, folder), a.artifacts, "traxd")
        page = Page(a.artifacts, os.path.join(folder, "profile"))
        phase_open(page, sim, d)
        # Away from the page first: a traxd that stops under an open page is a failed request
        # in the browser's console.
        page.driver.get("about:blank")
        d.stop()

        token = secrets.token_hex(16)
        token_file = os.path.join(folder, "token")
        with open(token_file, "w") as f:
            f.write(token + "\n")
        path = config(sim, folder, token_file)
        d = Traxd(a.traxd, path, a.artifacts, "traxd-token")
        check(d.request("GET", "/api/terminals")[0] == 401, "the API wants the token")

        def restart(old):
            old.stop()
            return Traxd(a.traxd, path, a.artifacts, "traxd-token", port=old.port)

        d = phase_token(page, sim, d, token, restart)
        print("passed in %.1f s; screenshots in %s" % (time.monotonic() - started, a.artifacts))
        return 0
    except Failed as e:
        print("FAILED: %s (screenshots and logs in %s)" % (e, a.artifacts))
        if page:
            for entry in page.console():
                print("  console:", entry)
        return 1
    finally:
        if page:
            page.quit()
        if d:
            d.stop()
        if sim:
            sim.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
