#!/usr/bin/env python3
"""The emulator's web console, met the way a developer meets it.

    console_test.py SIM NOTIFY REGISTRY OUTDIR

Starts zozurid-boxsim with --console 127.0.0.1:0 serving REGISTRY, opens the
page in headless Chromium and runs the real zozurid-notify inside the
emulator's private namespace (nsenter, as root).  Screenshots go to OUTDIR.
Exit status 77: cannot run here (not root, or no Chromium).
"""

import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

SIM, NOTIFY, REGISTRY, OUTDIR = sys.argv[1:5]
CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")


class Box:
    """A serving emulator with its console."""

    def __init__(self, workdir):
        self.err_path = os.path.join(workdir, "boxsim.err")
        self.out_path = os.path.join(workdir, "boxsim.out")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(
                [SIM, "--registry", REGISTRY, "--console", "127.0.0.1:0"], stdout=out, stderr=err)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(self.err_path) as f:
                err = f.read()
            m = re.search(r"console: (http://127\.0\.0\.1:(\d+)/)\n", err)
            if m and "serving until" in err:
                self.url, self.port = m.group(1), int(m.group(2))
                self.authority = "127.0.0.1:%d" % self.port
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("the emulator did not serve its console:\n" + err)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)

    def notify(self, request):
        """Runs the real zozurid-notify inside the box: (status, summary, stderr)."""
        r = subprocess.run(["nsenter", "-m", "-t", str(self.proc.pid), "--", NOTIFY],
                           input=json.dumps(request), capture_output=True, text=True,
                           timeout=40)
        summary = json.loads(r.stdout) if r.stdout.strip() else None
        return r.returncode, summary, r.stderr

    def http(self, method, path, body=None, headers=None):
        """(status, JSON answer) of one request; Host is the console's own by default."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        h = {"Host": self.authority}
        h.update(headers or {})
        conn.request(method, path, body=body, headers=h)
        res = conn.getresponse()
        data = res.read()
        conn.close()
        return res.status, (json.loads(data) if data else None)


def setUpModule():
    global box, workdir
    if os.geteuid() != 0 or not CHROMIUM or not CHROMEDRIVER:
        print("skipped: needs root, chromium and chromedriver", file=sys.stderr)
        sys.exit(77)
    workdir = tempfile.mkdtemp(prefix="console-test-")
    box = Box(workdir)


def tearDownModule():
    box.stop()
    shutil.rmtree(workdir, ignore_errors=True)


def targets(summary):
    return [t["device"]["uniqueDeviceId"] for t in summary["targets"]]


class ApiTest(unittest.TestCase):
    """The JSON API's answers, and what it refuses."""

    def test_state_lists_the_registry_and_nothing_secret(self):
        status, state = box.http("GET", "/api/state")
        self.assertEqual(status, 200)
        with open(REGISTRY) as f:
            registry = json.load(f)
        self.assertEqual([u["uid"] for u in state["users"]],
                         [u["uid"] for u in registry["users"]])
        self.assertEqual([d["id"] for d in state["users"][0]["devices"]],
                         [d["id"] for d in registry["users"][0]["devices"]])
        tablet = state["users"][0]["devices"][3]
        self.assertEqual((tablet["id"], tablet["online"], tablet["fault"]),
                         ("alice-tablet", False, None))
        self.assertEqual(state["users"][1]["devices"][0]["fault"], {
            "refuseToken": {"code": "PERMISSION_DENIED", "message": "application not paired"}})
        text = json.dumps(state)
        self.assertNotIn("PRIVATE KEY", text)
        self.assertNotIn("CERTIFICATE", text)

    def test_refusals(self):
        own = {"Content-Type": "application/json"}
        cases = [
            # (what, method, path, body, headers, status, error text part)
            ("foreign Host, page", "GET", "/", None, {"Host": "evil.example:%d" % box.port},
             403, "Host"),
            ("foreign Host, API", "GET", "/api/state", None, {"Host": "localhost.evil:80"},
             403, "Host"),
            ("foreign Origin", "POST", "/api/devices/alice/alice-tv", '{"online": false}',
             dict(own, Origin="http://evil.example"), 403, "page at"),
            ("null Origin", "POST", "/api/devices/alice/alice-tv", '{"online": false}',
             dict(own, Origin="null"), 403, "page at"),
            ("not JSON type", "POST", "/api/devices/alice/alice-tv", '{"online": false}',
             {"Content-Type": "text/plain"}, 415, "application/json"),
            ("no type", "POST", "/api/devices/alice/alice-tv", '{"online": false}', {},
             415, "application/json"),
            ("unknown device", "POST", "/api/devices/alice/nope", '{"online": false}', own,
             404, 'no device "nope"'),
            ("unknown user", "POST", "/api/devices/zed/alice-tv", '{"online": false}', own,
             404, 'uid "zed"'),
            ("not JSON", "POST", "/api/devices/alice/alice-tv", "online=false", own,
             400, "JSON object"),
            ("empty object", "POST", "/api/devices/alice/alice-tv", "{}", own,
             400, "nothing to change"),
            ("online not boolean", "POST", "/api/devices/alice/alice-tv", '{"online": "no"}',
             own, 400, '"online" must be true or false'),
            ("unknown key", "POST", "/api/devices/alice/alice-tv", '{"colour": "red"}', own,
             400, 'unknown key "colour"'),
            ("bad fault", "POST", "/api/devices/alice/alice-tv", '{"fault": {"hang": "forever"}}',
             own, 400, 'fault: "hang" must be'),
            ("two faults", "POST", "/api/devices/alice/alice-tv",
             '{"fault": {"offline": true, "hang": "token"}}', own, 400, "exactly one"),
            ("fault without device API", "POST", "/api/devices/bob/bob-frame",
             '{"fault": {"offline": true}}', own, 409, "no device API"),
            ("unknown path", "GET", "/api/nothing", None, {}, 404, None),
        ]
        for what, method, path, body, headers, status, error in cases:
            with self.subTest(what):
                got, answer = box.http(method, path, body, headers)
                self.assertEqual(got, status)
                if error:
                    self.assertIn(error, answer["error"])
        # None of them changed anything.
        _, state = box.http("GET", "/api/state")
        self.assertTrue(state["users"][0]["devices"][1]["online"])

    def test_change_answers_the_new_state_and_takes_effect(self):
        path = "/api/devices/bob/bob-tv"
        own = {"Content-Type": "application/json; charset=utf-8",
               "Origin": "http://" + box.authority}
        status, tv = box.http("POST", path, '{"fault": null}', own)
        self.assertEqual(status, 200)
        self.assertEqual((tv["id"], tv["online"], tv["fault"]), ("bob-tv", True, None))
        status, summary, _ = box.notify({"uid": "bob", "deviceId": "bob-tv"})
        self.assertEqual(status, 0, summary)
        # Offline again: listed at another address, where nothing listens (a
        # run would wait there until its deadline).
        status, off = box.http("POST", path, '{"fault": {"offline": true}}', own)
        self.assertEqual((status, off["fault"]), (200, {"offline": True}))
        self.assertNotEqual(off["deviceApiUrl"], tv["deviceApiUrl"])


class BrowserTest(unittest.TestCase):
    """The page in headless Chromium, against the running box."""

    def test_page(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select, WebDriverWait

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=1280,900", "--user-data-dir=" + os.path.join(workdir, "chrome")):
            options.add_argument(arg)
        driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        try:
            self.run_page(driver, By, Select, WebDriverWait)
        finally:
            os.makedirs(OUTDIR, exist_ok=True)
            for width, height in ((1280, 900), (420, 900)):
                driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                    "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
                driver.save_screenshot(os.path.join(OUTDIR, "console-%dx%d.png" % (width, height)))
            driver.quit()

    def run_page(self, driver, By, Select, WebDriverWait):
        from selenium.common.exceptions import StaleElementReferenceException
        # Events redraw the cards at any moment: read the page in one script
        # each time, and retry an action on an element that was just replaced.
        wait = WebDriverWait(driver, 20, ignored_exceptions=[StaleElementReferenceException])
        css = lambda s: driver.find_elements(By.CSS_SELECTOR, s)
        text = lambda s: driver.execute_script(
            "const e = document.querySelector(arguments[0]); return e ? e.innerText : ''", s)
        attr = lambda s, name: driver.execute_script(
            "const e = document.querySelector(arguments[0]); return e && e.getAttribute(arguments[1])",
            s, name)
        click = lambda s: wait.until(lambda d: d.find_element(By.CSS_SELECTOR, s).click() or True)
        card = lambda uid, id: 'article.card[data-uid="%s"][data-id="%s"]' % (uid, id)

        driver.get(box.url)
        wait.until(lambda d: css(card("bob", "bob-frame")))
        with open(REGISTRY) as f:
            registry = json.load(f)
        for user in registry["users"]:
            for dev in user["devices"]:
                self.assertTrue(css(card(user["uid"], dev["id"])), dev["id"])
        self.assertEqual(attr(card("alice", "alice-tablet"), "data-online"), "false")
        self.assertIn("Refuses notifications with FAILED_PRECONDITION",
                      text(card("alice", "alice-laptop")))
        wait.until(lambda d: text("#conn") == "live")
        driver.execute_script("window.notReloaded = true")

        # A notification sent now shows up, with its gateway call, without a reload.
        status, summary, err = box.notify({"uid": "alice", "title": "Dinner is ready",
                                           "body": "Come to the table at 7.",
                                           "deeplinkUrl": "zirozozad://messages/42"})
        self.assertEqual(status, 0, err)
        # One entry per device that took it, the newest (the last notified) first.
        wait.until(lambda d: "Alice's phone" in text("#notifications"))
        items = driver.execute_script(
            "return [...document.querySelectorAll('#notifications li')].map(li => li.innerText)")
        self.assertIn("on Living room TV (alice-tv, user alice)", items[0])
        self.assertIn("on Alice's phone (alice-phone, user alice)", items[1])
        for item in items[:2]:
            self.assertIn("Dinner is ready", item)
            self.assertIn("Come to the table at 7.", item)
            self.assertIn("zirozozad://messages/42", item)
        wait.until(lambda d: css('#calls tr[data-method="cloud.zozurid.apis.common.'
                                 'EndDeviceService/ListEndDevices"]'))
        self.assertIn("OK", text("#calls tbody tr"))
        self.assertTrue(driver.execute_script("return window.notReloaded === true"))

        # The filter keeps the matching calls only.
        flt = css("#call-filter")[0]
        flt.send_keys("listend")
        self.assertTrue(css("#calls tbody tr"))
        flt.send_keys("xyz")
        self.assertFalse(css("#calls tbody tr"))
        self.assertEqual(text("#calls-empty"), "No call matches the filter.")
        flt.clear()
        driver.execute_script("arguments[0].dispatchEvent(new Event('input'))", flt)
        self.assertTrue(css("#calls tbody tr"))
        self.assertIsNotNone(attr("#calls-empty", "hidden"))

        # Switched offline with the card's own button: the next run skips it.
        tv = card("alice", "alice-tv")
        self.assertIn("alice-tv", targets(summary))
        click(tv + " .toggle-online")
        wait.until(lambda d: attr(tv, "data-online") == "false")
        wait.until(lambda d: text(tv + " .toggle-online") == "Switch online")
        # Its controls work again once the change is answered.
        wait.until(lambda d: attr(tv + " .set-fault", "disabled") is None)
        status, summary, err = box.notify({"uid": "alice", "title": "Second"})
        self.assertEqual(status, 0, err)
        self.assertNotIn("alice-tv", targets(summary))
        listed = {d["uniqueDeviceId"]: d for d in summary["devices"]}
        self.assertFalse(listed["alice-tv"]["isOnline"])

        # A fault set on the card refuses the next notification on the running
        # device.  (The fault controls of a card stay the same across redraws.)
        phone = card("alice", "alice-phone")
        Select(css(phone + " .fault-kind")[0]).select_by_value("refuseNotify")
        Select(css(phone + " .fault-code")[0]).select_by_value("UNAVAILABLE")
        css(phone + " .fault-message")[0].send_keys("asleep")
        click(phone + " .set-fault")
        wait.until(lambda d: attr(phone, "data-fault") == "true")
        self.assertIn("Refuses notifications with UNAVAILABLE “asleep”", text(phone))
        status, summary, err = box.notify({"uid": "alice", "deviceId": "alice-phone"})
        self.assertEqual(status, 1)
        self.assertIn("asleep", summary["targets"][0]["error"])
        # Cleared again: the card follows a change made through the API.
        box.http("POST", "/api/devices/alice/alice-phone", '{"fault": null}',
                 {"Content-Type": "application/json"})
        wait.until(lambda d: attr(phone, "data-fault") == "false")
        self.assertEqual(driver.execute_script(
            "return document.querySelector(arguments[0]).value", phone + " .fault-kind"), "none")
        driver.execute_script("document.activeElement.blur(); window.scrollTo(0, 0)")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
