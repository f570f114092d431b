#!/usr/bin/env python3
"""The emulator's web console, met the way a developer meets it.

    console_test.py SIM NOTIFY REGISTRY OUTDIR [TEST...]

Starts zozurid-boxsim with --console 127.0.0.1:0 serving REGISTRY, opens the
page in headless Chromium and runs the real zozurid-notify inside the
emulator's private namespace (nsenter, as root).  Everything is done through
the page, its controls found by their accessible names; the JSON API only
checks what the page did.  Screenshots go to OUTDIR.  The console's JSON API
has tests of its own (console_api_test.py).
Exit status 77: cannot run here (not root, or no Chromium).
"""

import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boxsim_harness import Box  # noqa: E402

SIM, NOTIFY, REGISTRY, OUTDIR = sys.argv[1:5]
CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")

VERSION = "cloud.zozurid.apis.sys.VersionInfoService/Get"
LIST = "cloud.zozurid.apis.common.EndDeviceService/ListEndDevices"
MOUNT = "cloud.zozurid.apis.common.PeripheralDeviceService/MountDisk"
QUERY_USER = "cloud.zozurid.apis.common.UserManager/QueryUserInfo"
CHECK_PASSWORD = "cloud.zozurid.apis.common.UserManager/CheckPassword"
QUERY_TASK = "cloud.zozurid.apis.common.FileTransferService/QueryTask"


def setUpModule():
    global box, workdir
    if os.geteuid() != 0 or not CHROMIUM or not CHROMEDRIVER:
        print("skipped: needs root, chromium and chromedriver", file=sys.stderr)
        sys.exit(77)
    workdir = tempfile.mkdtemp(prefix="console-test-")
    box = Box(SIM, workdir, REGISTRY, notify=NOTIFY)


def tearDownModule():
    box.stop()
    shutil.rmtree(workdir, ignore_errors=True)


# The roles of the controls that must each have an accessible name.
CONTROL_ROLES = {"button", "link", "textbox", "searchbox", "combobox", "checkbox", "listbox"}


def took(ms):
    """A duration as the page writes it."""
    return "%.*f ms" % (2 if ms < 1 else 1 if ms < 10 else 0, ms)


def targets(summary):
    return [t["device"]["uniqueDeviceId"] for t in summary["targets"]]


class BrowserTest(unittest.TestCase):
    """The page in headless Chromium, against the running box."""

    @classmethod
    def setUpClass(cls):
        from selenium import webdriver
        from selenium.common.exceptions import StaleElementReferenceException
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=1280,900", "--user-data-dir=" + os.path.join(workdir, "chrome")):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        cls.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        cls.By = By
        # Events redraw parts of the page at any moment: read the page in one
        # script each time, and retry an action on an element just replaced.
        cls.wait = WebDriverWait(cls.driver, 20,
                                 ignored_exceptions=[StaleElementReferenceException])
        os.makedirs(OUTDIR, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def setUp(self):
        self.assertEqual(box.post("/api/reset", {})[0], 200)
        self.width(1280)

    def tearDown(self):
        # Nothing the page did went wrong in the browser's console.  Chromium
        # logs a request that the API refuses; the tests make some on purpose.
        severe = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE" and
                  not any(expected in e["message"] for expected in self.expected_refusals)]
        self.assertEqual(severe, [])

    expected_refusals = ()

    # -- Finding and reading the page.

    def css(self, selector):
        return self.driver.find_elements(self.By.CSS_SELECTOR, selector)

    def attributes(self, selector, name):
        """The attribute `name` of each element `selector` finds, read at once."""
        return self.driver.execute_script(
            "return [...document.querySelectorAll(arguments[0])]"
            ".map(e => e.getAttribute(arguments[1]))", selector, name)

    def text(self, selector):
        return self.driver.execute_script(
            "const e = document.querySelector(arguments[0]); return e ? e.innerText : ''",
            selector)

    def attr(self, selector, name):
        return self.driver.execute_script(
            "const e = document.querySelector(arguments[0]);"
            "return e && e.getAttribute(arguments[1])", selector, name)

    def named(self, name, tags="button, textarea, select, input", within=None):
        """The one visible control whose accessible name is exactly `name`."""
        def find(_):
            # Only the visible controls whose label, text or aria-label holds
            # the name are asked for their accessible name, which Chromium
            # computes.
            candidates = self.driver.execute_script("""
                const [tags, name, within] = arguments;
                const root = within ? document.querySelector(within) : document;
                return root ? [...root.querySelectorAll(tags)].filter((e) =>
                    e.getClientRects().length &&
                    [e.getAttribute('aria-label') || '', e.textContent,
                     ...[...(e.labels || [])].map((l) => l.textContent)].join(' ')
                        .includes(name)) : [];""", tags, name, within)
            found = [e for e in candidates if e.accessible_name == name]
            return found[0] if len(found) == 1 else False
        return self.wait.until(find, "one visible control named %r" % name)

    def click(self, name, **kwargs):
        """Clicks the control `named` finds, found again when an event redraws
        it between finding and clicking."""
        def clicked(_):
            self.named(name, **kwargs).click()
            return True
        self.wait.until(clicked, "a click on %r" % name)

    def open(self, fragment, reload=False):
        """Opens the page at #fragment: loaded afresh, or by a hash change."""
        if reload:
            self.driver.get("about:blank")
        self.driver.get(box.url + fragment)
        self.wait.until(lambda d: self.text("#conn") == "live")

    def width(self, px):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": px, "height": 900, "deviceScaleFactor": 1, "mobile": False})

    def screenshots(self, name):
        for px in (1280, 420):
            self.width(px)
            # Nothing runs off the side at either width.
            self.assertFalse(self.driver.execute_script(
                "return document.documentElement.scrollWidth > window.innerWidth"), px)
            self.driver.save_screenshot(os.path.join(OUTDIR, "%s-%d.png" % (name, px)))
        self.width(1280)

    def type_into(self, element, text):
        # Whole JSON texts are set at once: typing them would go through the
        # editor's own key handling.
        self.driver.execute_script(
            "arguments[0].value = arguments[1];"
            "arguments[0].dispatchEvent(new Event('input'))", element, text)

    def calls(self, **query):
        path = "/api/calls" + ("?" + "&".join("%s=%s" % kv for kv in query.items())
                               if query else "")
        return box.http("GET", path)[1]["calls"]

    def stub_ids(self):
        return [s["id"] for s in box.http("GET", "/api/stubs")[1]["stubs"]]

    def send(self, method, request=None, caller=None):
        """Opens `method` by link, sends `request` as `caller`: the result's text."""
        self.open("#method=" + method)
        self.wait.until(lambda d: self.text("#method-title") == method.rsplit(".", 1)[1])
        if request is not None:
            self.type_into(self.named("Request"), json.dumps(request))
        from selenium.webdriver.support.ui import Select
        Select(self.named("Caller")).select_by_value(caller or "")
        before = len(self.calls())
        self.click("Send")
        self.wait.until(lambda d: len(self.calls()) > before and self.css("#method .result"))
        return self.text("#method .result")

    # -- The tests.

    def test_devices_notifications_and_faults(self):
        card = lambda uid, id: 'article.card[data-uid="%s"][data-id="%s"]' % (uid, id)
        self.open("", reload=True)
        self.wait.until(lambda d: self.css(card("bob", "bob-frame")))
        with open(REGISTRY) as f:
            registry = json.load(f)
        for user in registry["users"]:
            for dev in user["devices"]:
                self.assertTrue(self.css(card(user["uid"], dev["id"])), dev["id"])
        self.assertEqual(self.attr(card("alice", "alice-tablet"), "data-online"), "false")
        self.assertIn("Refuses notifications with FAILED_PRECONDITION",
                      self.text(card("alice", "alice-laptop")))
        # What the registry grants: the app's permissions and each user's role.
        self.assertEqual(self.text("#app-permissions"), "INSTALL_PACKAGE")
        self.assertIn("admin", self.text('.user[data-uid="alice"] h3'))
        self.assertIn("user", self.text('.user[data-uid="bob"] h3'))
        self.driver.execute_script("window.notReloaded = true")

        # A notification sent now shows up, with its gateway call, without a reload.
        status, summary, err = box.notify({"uid": "alice", "title": "Dinner is ready",
                                           "body": "Come to the table at 7.",
                                           "deeplinkUrl": "zirozozad://messages/42"})
        self.assertEqual(status, 0, err)
        # One entry per device that took it, the newest (the last notified) first.
        self.wait.until(lambda d: "Alice's phone" in self.text("#notifications"))
        items = self.driver.execute_script(
            "return [...document.querySelectorAll('#notifications li')].map(li => li.innerText)")
        self.assertIn("on Living room TV (alice-tv, user alice)", items[0])
        self.assertIn("on Alice's phone (alice-phone, user alice)", items[1])
        for item in items[:2]:
            self.assertIn("Dinner is ready", item)
            self.assertIn("Come to the table at 7.", item)
            self.assertIn("zirozozad://messages/42", item)

        # Switched offline with the card's own button: the next run skips it.
        tv = card("alice", "alice-tv")
        self.assertIn("alice-tv", targets(summary))
        self.click("Switch offline alice-tv")
        self.wait.until(lambda d: self.attr(tv, "data-online") == "false")
        self.wait.until(lambda d: self.text(tv + " .toggle-online") == "Switch online")
        # Its controls work again once the change is answered.
        self.wait.until(lambda d: self.attr(tv + " .set-fault", "disabled") is None)
        status, summary, err = box.notify({"uid": "alice", "title": "Second"})
        self.assertEqual(status, 0, err)
        self.assertNotIn("alice-tv", targets(summary))
        listed = {d["uniqueDeviceId"]: d for d in summary["devices"]}
        self.assertFalse(listed["alice-tv"]["isOnline"])

        # A fault set on the card refuses the next notification on the running
        # device.  (The fault controls of a card stay the same across redraws.)
        from selenium.webdriver.support.ui import Select
        phone = card("alice", "alice-phone")
        Select(self.named("Fault of alice-phone")).select_by_value("refuseNotify")
        Select(self.css(phone + " .fault-code")[0]).select_by_value("UNAVAILABLE")
        self.css(phone + " .fault-message")[0].send_keys("asleep")
        self.click("Set fault of alice-phone")
        self.wait.until(lambda d: self.attr(phone, "data-fault") == "true")
        self.assertIn("Refuses notifications with UNAVAILABLE “asleep”", self.text(phone))
        status, summary, err = box.notify({"uid": "alice", "deviceId": "alice-phone"})
        self.assertEqual(status, 1)
        self.assertIn("asleep", summary["targets"][0]["error"])
        # Cleared again: the card follows a change made through the API.
        box.http("POST", "/api/devices/alice/alice-phone", '{"fault": null}',
                 {"Content-Type": "application/json"})
        self.wait.until(lambda d: self.attr(phone, "data-fault") == "false")
        self.assertEqual(self.driver.execute_script(
            "return document.querySelector(arguments[0]).value", phone + " .fault-kind"), "none")

        # The runs' calls are in the call log, live; its filter keeps the
        # matching ones only.
        self.css('nav a[data-view="calls"]')[0].click()
        item = '#calls li[data-method="%s"]' % LIST
        self.wait.until(lambda d: self.css(item))
        self.assertIn("OK", self.text(item))
        self.assertTrue(self.driver.execute_script("return window.notReloaded === true"))
        flt = self.named("Filter calls")
        flt.send_keys("listend")
        self.assertTrue(self.css("#calls li"))
        self.assertFalse(self.css('#calls li[data-method$="/Notify"]'))
        flt.send_keys("xyz")
        self.assertFalse(self.css("#calls li"))
        self.assertEqual(self.text("#calls-empty"), "No call matches the filter.")
        flt.clear()
        self.driver.execute_script("arguments[0].dispatchEvent(new Event('input'))", flt)
        self.assertTrue(self.css("#calls li"))
        self.assertIsNotNone(self.attr("#calls-empty", "hidden"))

    def test_methods_filter_and_link(self):
        _, answer = box.http("GET", "/api/methods")
        methods = {m["name"]: m for s in answer["services"] for m in s["methods"]}
        self.open("#methods", reload=True)
        self.wait.until(lambda d: len(self.css("#methods .m-item")) == len(methods))
        # Stream methods are marked, and each method shows its access.
        task = '#methods .m-item[data-method="%s"]' % QUERY_TASK
        self.assertIn("server stream", self.text(task))
        self.assertIn("permission USER_DOCUMENT", self.text('.m-item[data-method="%s"]' % MOUNT))
        flt = self.named("Filter methods")
        for words, want in (("mountdisk", [MOUNT]), ("user_document mount", [MOUNT]),
                            ("VersionInfoService/Get", [VERSION]), ("no-such-method", [])):
            with self.subTest(words):
                flt.clear()
                flt.send_keys(words)
                shown = [e.get_attribute("data-method") for e in self.css("#methods .m-item")]
                self.assertEqual(shown, want)
        self.assertTrue(self.named("Filter methods").get_attribute("value"))
        self.assertEqual(self.text("#methods-empty"), "No method matches the filter.")

        # A method opened by its link, with its access requirement, types and
        # its request template in the editor; on first load too.
        for reload in (False, True):
            with self.subTest(reload=reload):
                self.open("#method=" + MOUNT, reload=reload)
                self.wait.until(lambda d: self.text("#method-title") ==
                                "PeripheralDeviceService/MountDisk")
                detail = self.text("#method")
                self.assertIn("USER_DOCUMENT: the application does not hold it", detail)
                self.assertIn(methods[MOUNT]["requestType"], detail)
                self.assertIn(methods[MOUNT]["replyType"], detail)
                self.assertEqual(json.loads(self.named("Request").get_attribute("value")),
                                 methods[MOUNT]["template"])
        # The link in the list opens the method by a hash change.
        self.open("#methods")
        self.named("Filter methods").send_keys("ListEndDevices")
        self.click("ListEndDevices", tags="a")
        self.wait.until(lambda d: d.current_url.endswith("#method=" + LIST))
        self.wait.until(lambda d: self.text("#method-title") == "EndDeviceService/ListEndDevices")
        self.assertEqual(json.loads(self.named("Request").get_attribute("value")), {"uid": "text"})
        self.open("#method=cloud.zozurid.apis.common.UserManager/DeleteUser")
        self.wait.until(lambda d: "User class ADMIN_USER" in self.text("#method"))

    def test_try_it(self):
        from selenium.webdriver.support.ui import Select
        self.open("", reload=True)
        # Refused by the access annotation: the app lacks USER_DOCUMENT.
        result = self.send(MOUNT)
        self.assertIn("PERMISSION_DENIED", result)
        self.assertIn("permission USER_DOCUMENT: refused, missing permission USER_DOCUMENT",
                      result)
        self.assertFalse(self.calls(method="MountDisk")[-1]["allowed"])

        # With a caller chosen: the stub for alice answers, the journal shows her.
        self.assertEqual([o.text for o in Select(self.named("Caller")).options][:3],
                         ["no user (no x-zdlapi-uid)", "alice (admin)", "bob"])
        result = self.send(QUERY_USER, {"uid": "alice"}, caller="alice")
        self.assertIn("OK", result)
        self.assertIn('"nickname": "Alice"', result)
        self.assertIn("stub reg-3 (stubs[3] of the registry)", result)
        last = self.calls(method="QueryUserInfo")[-1]
        self.assertEqual((last["uid"], last["code"], last["stub"]), ("alice", "OK", "reg-3"))
        # A user class refused for bob, with the decision shown.
        result = self.send("cloud.zozurid.apis.common.UserManager/DeleteUser", {"uid": "bob"},
                           caller="bob")
        self.assertIn("PERMISSION_DENIED", result)
        self.assertIn("user class ADMIN_USER: refused", result)

        # No stub answers zed: the closest one and the field that differed.
        result = self.send(CHECK_PASSWORD, {"uid": "zed"})
        self.assertIn("UNIMPLEMENTED", result)
        closest = self.text("#method .closest")
        self.assertIn("The closest stub was reg-5, which differed:", closest)
        self.assertIn('match.uid is "alice", the request has "zed"', closest)

        # A stream's replies, each shown.
        result = self.send(QUERY_TASK, {"id": "t1"})
        self.assertIn("ABORTED", result)
        self.assertIn("Replies (2)", result)
        self.assertEqual(len(self.css("#method .result .replies li")), 2)
        self.screenshots("console-method")

        # Not JSON: said on the page, nothing sent.
        before = len(self.calls())
        self.type_into(self.named("Request"), '{"id": ')
        self.click("Send")
        self.wait.until(lambda d: "not valid JSON" in self.text("#method .try .error-text"))
        time.sleep(0.3)
        self.assertEqual(len(self.calls()), before)

    def test_a_try_with_metadata_and_a_deadline_shows_them_in_the_call(self):
        self.open("#method=" + VERSION, reload=True)
        self.wait.until(lambda d: self.text("#method-title") == VERSION.rsplit(".", 1)[1])
        self.type_into(self.named("Metadata"),
                       '{"x-request-id": "r1", "authorization": "Bearer s3cret"}')
        self.type_into(self.named("Deadline (ms)"), "4000")
        before = len(self.calls())
        self.click("Send")
        self.wait.until(lambda d: len(self.calls()) > before and self.css("#method .result"))
        call = self.calls(method="VersionInfoService")[-1]
        self.assertEqual(call["metadata"], {"x-request-id": "r1", "authorization": "[redacted]"})
        self.assertTrue(3000 < call["deadlineMs"] <= 4100, call["deadlineMs"])
        self.open("#call=%d" % call["id"], reload=True)
        self.wait.until(lambda d: self.text("#call-title").startswith("Call %d:" % call["id"]))
        detail = self.text("#call")
        for want in ("Metadata", '"x-request-id": "r1"', '"authorization": "[redacted]"',
                     "Deadline\n%d ms after it arrived" % call["deadlineMs"]):
            self.assertIn(want, detail)
        self.assertNotIn("s3cret", detail)

    def test_call_log_detail_and_save_as_stub(self):
        self.open("", reload=True)
        self.send(QUERY_TASK, {"id": "t1"}, caller="bob")
        call = self.calls(method="QueryTask")[-1]
        self.assertEqual(call["stub"], "reg-1")
        # The call opened by its link shows it whole.
        self.open("#call=%d" % call["id"], reload=True)
        self.wait.until(lambda d: self.text("#call-title").startswith("Call %d:" % call["id"]))
        detail = self.text("#call")
        started = datetime.datetime.fromisoformat(call["time"].replace("Z", "+00:00")).astimezone()
        for want in ("ABORTED", "queue closed", '"id": "t1"', '"status": "Transmitting"',
                     '"status": "Finished"', "Replies (2)", "Caller\nbob",
                     "stub reg-1 (stubs[1] of the registry)",
                     "Started\n" + started.strftime("%Y-%m-%d %H:%M:%S.") + call["time"][20:23],
                     "Duration\n" + took(call["durationMs"])):
            self.assertIn(want, detail)
        self.screenshots("console-call")

        # Saved as a stub: the next call with that request and caller is
        # answered by it.
        self.click("Save as stub")
        self.wait.until(lambda d: "Saved as stub api-" in self.text("#call"))
        new_id = self.text("#call .actions .result-line").split()[-1].rstrip(".")
        _, listed = box.http("GET", "/api/stubs")
        saved = [s for s in listed["stubs"] if s["id"] == new_id][0]
        self.assertEqual((saved["method"], saved["match"], saved["metadata"], saved["error"]),
                         (QUERY_TASK, {"id": "t1"}, {"x-zdlapi-uid": "bob"},
                          {"code": "ABORTED", "message": "queue closed"}))
        self.assertEqual(len(saved["replies"]), 2)
        result = self.send(QUERY_TASK, {"id": "t1"}, caller="bob")
        self.assertIn("stub " + new_id, result)
        self.assertIn("Replies (2)", result)
        # A unary call's reply, and a refused call's error, become the stub's.
        self.send(VERSION)
        unary = self.calls(method="VersionInfo")[-1]
        self.open("#call=%d" % unary["id"])
        self.wait.until(lambda d: self.text("#call-title").startswith("Call %d:" % unary["id"]))
        self.click("Save as stub")
        self.wait.until(lambda d: "Saved as stub" in self.text("#call"))
        stub = box.http("GET", "/api/stubs")[1]["stubs"][0]
        self.assertEqual((stub["reply"], "error" in stub, "match" in stub),
                         ({"version": "1.9.3"}, False, False))

        # A call in flight is shown so, and its detail follows it to its end.
        box.post("/api/stubs", {"stubs": [{"method": VERSION, "reply": {"version": "slow"},
                                           "delayMs": 1500, "times": 1}]})
        slow = threading.Thread(target=box.post, args=("/api/try", {"method": VERSION}))
        slow.start()
        try:
            for _ in range(100):
                running = [c for c in self.calls(method="VersionInfo") if c["inFlight"]]
                if running:
                    break
                time.sleep(0.02)
            self.open("#call=%d" % running[0]["id"])
            self.wait.until(lambda d: self.attr("#call .status-line", "data-code") in
                            ("in flight", "OK"))
            self.assertEqual(self.attr("#call .status-line", "data-code"), "in flight")
            self.assertIn("in flight", self.text('#calls li[data-id="%d"]' % running[0]["id"]))
            self.wait.until(lambda d: self.attr("#call .status-line", "data-code") == "OK")
            self.assertIn('"version": "slow"', self.text("#call"))
        finally:
            slow.join()

        # Clear empties the log.
        self.click("Clear")
        self.wait.until(lambda d: self.text("#calls-empty") == "No call yet." and
                        not self.css("#calls li"))
        self.assertEqual(self.calls(), [])

    def test_error_details_in_the_call_view_and_its_stub(self):
        retry = {"@type": "type.googleapis.com/google.rpc.RetryInfo", "retryDelay": "3s"}
        box.post("/api/stubs", {"stubs": [{
            "method": QUERY_USER, "match": {"uid": "dora"},
            "error": {"code": "UNAVAILABLE", "message": "busy", "details": [retry, {
                "@type": "type.googleapis.com/google.rpc.ErrorInfo",
                "reason": '{{"{{"}}BUSY', "metadata": {"apiKey": "k-1"}}]}}]})
        box.post("/api/try", {"method": QUERY_USER, "request": {"uid": "dora"}})
        call = self.calls(method="QueryUserInfo")[-1]
        self.open("#call=%d" % call["id"], reload=True)
        self.wait.until(lambda d: self.text("#call-title").startswith("Call %d:" % call["id"]))
        detail = self.text("#call")
        for want in ("Error details (2)", "google.rpc.RetryInfo", '"retryDelay": "3s"',
                     "google.rpc.ErrorInfo", '"reason": "{{BUSY"', '"apiKey": "[redacted]"'):
            self.assertIn(want, detail)
        self.screenshots("console-call-details")
        # The stub saved from it gives the details again, their texts as they came.
        saved = self.saved_stub(call)
        self.assertEqual(saved["error"]["details"], [retry, {
            "@type": "type.googleapis.com/google.rpc.ErrorInfo", "reason": '{{"{{"}}BUSY',
            "metadata": {"apiKey": "[redacted]"}}])

    def saved_stub(self, call):
        """Saves `call` as a stub from its view in the call log: the stub."""
        self.open("#call=%d" % call["id"])
        self.wait.until(lambda d: self.text("#call-title").startswith("Call %d:" % call["id"]))
        self.click("Save as stub")
        self.wait.until(lambda d: "Saved as stub api-" in self.text("#call"))
        new_id = self.text("#call .actions .result-line").split()[-1].rstrip(".")
        return [s for s in box.http("GET", "/api/stubs")[1]["stubs"] if s["id"] == new_id][0]

    def test_save_as_stub_answers_as_the_call_was_answered(self):
        # A reply, header and trailer with "{{" in their texts (escaped in
        # the stub, so given as written), sent as alice.
        box.post("/api/stubs", {"stubs": [{
            "method": QUERY_USER, "match": {"uid": "bob"},
            "reply": {"uid": "bob", "nickname": '{{"{{"}}request.uid}}'},
            "header": {"x-h": 'h {{"{{"}}'}, "trailer": {"x-t": "t"}}]})
        self.open("", reload=True)
        self.assertIn('"nickname": "{{request.uid}}"',
                      self.send(QUERY_USER, {"uid": "bob"}, caller="alice"))
        saved = self.saved_stub(self.calls(method="QueryUserInfo")[-1])
        self.assertEqual({k: saved.get(k) for k in ("match", "metadata", "reply", "header",
                                                    "trailer")}, {
            "match": {"uid": "bob"}, "metadata": {"x-zdlapi-uid": "alice"},
            "reply": {"uid": "bob", "nickname": '{{"{{"}}request.uid}}'},
            "header": {"x-h": 'h {{"{{"}}'}, "trailer": {"x-t": "t"}})
        # It answers alice's calls as that call was answered, and no one else's.
        tried = lambda caller: box.post("/api/try", {"method": QUERY_USER,
                                                     "request": {"uid": "bob"},
                                                     "caller": caller})[1]
        answer = tried("alice")
        self.assertEqual((answer["call"]["stub"], answer["reply"], answer["header"],
                          answer["trailer"]),
                         (saved["id"], {"uid": "bob", "nickname": "{{request.uid}}"},
                          {"x-h": "h {{"}, {"x-t": "t"}))
        self.assertNotEqual(tried("bob")["call"]["stub"], saved["id"])

        # Not offered for an answer of the emulator's own.
        for what, method, request in (("access refused", MOUNT, None),
                                      ("no stub applied", CHECK_PASSWORD, {"uid": "zed"})):
            with self.subTest(what):
                self.send(method, request)
                call = self.calls(method=method.rsplit("/", 1)[1])[-1]
                self.open("#call=%d" % call["id"])
                self.wait.until(lambda d: self.text("#call-title").startswith(
                    "Call %d:" % call["id"]))
                self.assertFalse(self.css("#call .save-stub"))

    def test_devices_with_keys_alike_keep_their_own_controls(self):
        registry = os.path.join(workdir, "alike.json")
        with open(registry, "w") as f:
            json.dump({"users": [{"uid": "a/b", "devices": [{"id": "c"}]},
                                 {"uid": "a", "devices": [{"id": "b/c"}]}]}, f)
        alike = Box(SIM, workdir, registry, name="alike")
        card = lambda uid, id: 'article.card[data-uid="%s"][data-id="%s"]' % (uid, id)
        from selenium.webdriver.support.ui import Select
        try:
            self.driver.get(alike.url)
            self.wait.until(lambda d: self.text("#conn") == "live")
            self.wait.until(lambda d: self.css(card("a", "b/c")))
            for uid, id in (("a/b", "c"), ("a", "b/c")):
                self.assertEqual(len(self.css(card(uid, id) + " .fault-controls")), 1, uid)
            # Each card's controls change its own device.
            Select(self.css(card("a", "b/c") + " .fault-kind")[0]).select_by_value("offline")
            self.css(card("a", "b/c") + " .set-fault")[0].click()
            self.wait.until(lambda d: self.attr(card("a", "b/c"), "data-fault") == "true")
            self.assertEqual(self.attr(card("a/b", "c"), "data-fault"), "false")
            self.assertEqual(len(self.css(card("a/b", "c") + " .fault-controls")), 1)
        finally:
            self.driver.get("about:blank")
            alike.stop()

    def test_stubs(self):
        self.expected_refusals = ("/api/stubs - Failed to load resource: the server responded "
                                  "with a status of 400",)
        self.open("#stubs", reload=True)
        registry = self.stub_ids()
        # The list may be drawn again meanwhile: its ids are read in one go.
        self.wait.until(lambda d: self.attributes("#stubs .stub", "data-id") == registry)
        self.assertIn("registry", self.text('.stub[data-id="reg-1"]'))
        self.assertIn("every call", self.text('.stub[data-id="reg-1"]'))

        # A bad stub: the API's error as it stands, nothing added.
        editor, add = self.named("Stub"), self.named("Add stub")
        self.type_into(editor, json.dumps({"method": VERSION, "reply": {"versionz": "1"}}))
        add.click()
        self.wait.until(lambda d: "Not added" in self.text("#stub-result"))
        self.assertIn('stubs[0].reply: no field "versionz" in cloud.zozurid.apis.sys.VersionInfo',
                      self.text("#stub-result"))
        self.type_into(editor, "[{")
        add.click()
        self.wait.until(lambda d: "not valid JSON" in self.text("#stub-result"))
        self.assertEqual(self.stub_ids(), registry)

        # Good ones: one object, then a list; first in order, with calls left.
        self.type_into(editor, json.dumps({"method": VERSION, "reply": {"version": "2"},
                                           "times": 2}))
        add.click()
        self.wait.until(lambda d: "Added stub api-" in self.text("#stub-result"))
        self.type_into(editor, json.dumps([{"method": VERSION}, {"method": LIST}]))
        add.click()
        self.wait.until(lambda d: "Added stubs" in self.text("#stub-result"))
        ids = self.stub_ids()
        self.assertEqual(len(ids), len(registry) + 3)
        self.wait.until(lambda d: [e.get_attribute("data-id") for e in self.css("#stubs .stub")]
                        == ids)
        counted = '.stub[data-id="%s"]' % ids[2]
        self.assertIn("2 of 2 calls left", self.text(counted))
        # The two list stubs come first; drop the VersionInfo one of them so
        # that the counted one answers, and see its count go down.
        self.click("Delete", within='.stub[data-id="%s"]' % ids[0])
        self.wait.until(lambda d: not self.css('.stub[data-id="%s"]' % ids[0]))
        self.assertNotIn(ids[0], self.stub_ids())
        # The button's name is Delete, its description says which stub.
        button = self.css(counted + " button.delete")[0]
        self.assertEqual(button.accessible_name, "Delete")
        self.assertIn(ids[2], self.driver.execute_script(
            "return document.getElementById(arguments[0].getAttribute('aria-describedby'))"
            ".innerText", button))
        self.assertEqual(box.post("/api/try", {"method": VERSION})[1]["reply"], {"version": "2"})
        self.wait.until(lambda d: "1 of 2 calls left" in self.text(counted))
        self.assertIn("1 hit", self.text(counted))

        # The export link gives the box as a registry, added stubs first.
        link = self.driver.find_element("link text", "Export the box")
        exported = self.driver.execute_async_script(
            "fetch(arguments[0]).then(r => r.json()).then(arguments[1])",
            link.get_attribute("href"))
        self.assertEqual(len(exported["stubs"]), len(registry) + 2)
        self.assertEqual(exported["stubs"][1], {"method": VERSION, "reply": {"version": "2"},
                                                "times": 2})

        # Reset box asks first; once accepted, the registry's stubs are back.
        self.click("Reset box")
        alert = self.wait.until(lambda d: d.switch_to.alert)
        self.assertIn("Reset the box?", alert.text)
        alert.dismiss()
        time.sleep(0.3)
        self.assertEqual(len(self.stub_ids()), len(registry) + 2)
        self.click("Reset box")
        self.wait.until(lambda d: d.switch_to.alert).accept()
        self.wait.until(lambda d: [e.get_attribute("data-id") for e in self.css("#stubs .stub")]
                        == registry)
        self.assertEqual(self.stub_ids(), registry)

        # A stub of higher priority is listed (and tried) before the rest,
        # and says so; its operators show, and export, as written.
        operators = {"method": LIST, "priority": 3,
                     "metadata": {"x-zdlapi-uid": {"$startsWith": "ali", "$not": "alison"}}}
        self.type_into(editor, json.dumps(operators))
        add.click()
        self.wait.until(lambda d: "Added stub api-" in self.text("#stub-result"))
        self.wait.until(lambda d: len(self.css("#stubs .stub")) == len(registry) + 1)
        first = self.css("#stubs .stub")[0]
        self.assertIn("priority 3", first.text)
        self.assertIn('"x-zdlapi-uid":{"$startsWith":"ali","$not":"alison"}', first.text)
        exported = self.driver.execute_async_script(
            "fetch(arguments[0]).then(r => r.json()).then(arguments[1])",
            link.get_attribute("href"))
        self.assertEqual(exported["stubs"][0], operators)
        self.screenshots("console-stubs-priority")
        box.http("DELETE", "/api/stubs")

    def test_changes_through_the_api_show_and_a_stub_edits_in_place(self):
        self.open("", reload=True)
        put = lambda path, doc: box.http("PUT", path, json.dumps(doc),
                                         {"Content-Type": "application/json"})
        self.assertEqual(box.post("/api/users", {"uid": "dave", "devices": [
            {"id": "dave-phone", "remarkName": "Dave's phone"}]})[0], 201)
        self.assertEqual(box.post("/api/users/bob/devices", {"id": "bob-band"})[0], 201)
        self.assertEqual(put("/api/app", {"permissions": ["USER_DOCUMENT"]})[0], 200)
        self.wait.until(lambda d: "Dave's phone" in self.text('.user[data-uid="dave"]'))
        self.wait.until(lambda d: self.css('article.card[data-uid="bob"][data-id="bob-band"]'))
        self.wait.until(lambda d: self.text("#app-permissions") == "USER_DOCUMENT")
        self.assertEqual(box.http("DELETE", "/api/users/dave")[0], 200)
        self.wait.until(lambda d: not self.css('.user[data-uid="dave"]'))
        self.assertEqual(box.post("/api/reset", {})[0], 200)
        self.wait.until(lambda d: not self.css('article.card[data-id="bob-band"]'))
        self.wait.until(lambda d: "INSTALL_PACKAGE" in self.text("#app-permissions"))

        # Edit puts the stub in the editor; Save puts it back in its place.
        self.open("#stubs")
        registry = self.stub_ids()
        self.click("Edit", within='.stub[data-id="reg-0"]')
        editor = self.named("Stub")
        stub = json.loads(editor.get_attribute("value"))
        self.assertEqual(stub["method"], VERSION)
        stub["reply"] = {"version": "7.7.7"}
        self.type_into(editor, json.dumps(stub))
        self.click("Save reg-0")
        self.wait.until(lambda d: "Saved stub reg-0." in self.text("#stub-result"))
        self.assertEqual(self.stub_ids(), registry)
        self.assertEqual(box.post("/api/try", {"method": VERSION})[1]["reply"],
                         {"version": "7.7.7"})
        self.wait.until(lambda d: "7.7.7" in self.text('.stub[data-id="reg-0"]'))

    def test_named_controls_and_keyboard(self):
        # Every control has a name; the tab order reaches the views' links first.
        for fragment in ("#devices", "#method=" + QUERY_TASK, "#calls", "#stubs"):
            with self.subTest(fragment):
                self.open(fragment, reload=True)
                self.wait.until(lambda d: self.css("#users .card"))
                time.sleep(0.2)
                tree = self.driver.execute_cdp_cmd("Accessibility.getFullAXTree", {})
                controls = [n for n in tree["nodes"] if not n.get("ignored") and
                            n.get("role", {}).get("value") in CONTROL_ROLES]
                self.assertGreater(len(controls), 5)
                self.assertEqual([n for n in controls if not n.get("name", {}).get("value")], [])
        self.open("#devices", reload=True)
        from selenium.webdriver.common.keys import Keys
        body = self.driver.find_element(self.By.TAG_NAME, "body")
        body.send_keys(Keys.TAB)
        self.assertEqual(self.driver.switch_to.active_element.accessible_name, "Devices")
        for _ in range(3):
            self.driver.switch_to.active_element.send_keys(Keys.TAB)
        self.assertEqual(self.driver.switch_to.active_element.accessible_name.split()[0], "Stubs")
        # Focus is visible.
        self.assertNotEqual(self.driver.execute_script(
            "return getComputedStyle(document.activeElement).outlineStyle"), "none")
        self.driver.switch_to.active_element.send_keys(Keys.ENTER)
        self.wait.until(lambda d: self.named("Add stub"))

    def test_the_page_of_a_box_and_the_box_selector(self):
        from selenium.webdriver.support.ui import Select
        status, made = box.post("/api/boxes", {"registry": {"users": [{"uid": "zoe", "devices": [
            {"id": "zoe-tv", "name": "Zoe's TV", "tv": True}]}]}})
        self.assertEqual(status, 201, made)
        # Once the box is closed, the page's requests for it are refused.
        self.expected_refusals = ("/boxes/%s/api/" % made["id"],)
        card = 'article.card[data-uid="zoe"][data-id="zoe-tv"]'
        selected = lambda: self.driver.execute_script(
            "const s = document.getElementById('box-select');"
            "return s.selectedOptions.length ? s.selectedOptions[0].textContent : ''")
        try:
            # The box's own page, its files loaded under /boxes/ID/: its
            # users, and which box it is.
            self.driver.get(made["console"])
            self.wait.until(lambda d: self.text("#conn") == "live")
            self.wait.until(lambda d: self.css(card))
            self.assertFalse(self.css('.user[data-uid="alice"]'))
            self.wait.until(lambda d: selected() == "%s: gateway %s" % (made["id"], made["gateway"]))
            self.assertIn("box " + made["id"], self.driver.title)
            # Its controls change that box, not the emulator's own.
            self.click("Switch offline zoe-tv")
            self.wait.until(lambda d: self.attr(card, "data-online") == "false")
            _, state = box.http("GET", "/boxes/%s/api/state" % made["id"])
            self.assertFalse(state["users"][0]["devices"][0]["online"])
            self.assertEqual(box.http("GET", "/api/state")[1]["users"][0]["uid"], "alice")
            self.screenshots("console-box")
            # The selector lists every box, the emulator's own first, and
            # opens the one chosen.
            options = self.driver.execute_script(
                "return [...document.getElementById('box-select').options].map((o) => o.value)")
            self.assertEqual(options, ["b0", made["id"]])
            Select(self.named("Box")).select_by_value("b0")
            self.wait.until(lambda d: d.current_url == box.url)
            self.wait.until(lambda d: self.css('.user[data-uid="alice"]'))
            self.assertEqual(selected(), "b0: the emulator's box")
            Select(self.named("Box")).select_by_value(made["id"])
            self.wait.until(lambda d: d.current_url == made["console"])
            self.wait.until(lambda d: self.css(card))
            # Closed, its page says so.
            self.assertEqual(box.http("DELETE", "/api/boxes/" + made["id"])[0], 204)
            self.wait.until(lambda d: self.text("#conn") == "box closed")
        finally:
            box.http("DELETE", "/api/boxes/" + made["id"])
            self.driver.get("about:blank")

    def test_a_gateway_that_cannot_serve_after_its_outage_says_why(self):
        # The socket's folder becomes a file while the gateway is down: at
        # the outage's end it cannot listen again, and the page says why
        # until it can.
        def inside(command):
            subprocess.run(["nsenter", "-m", "-t", str(box.proc.pid), "--", "sh", "-c", command],
                           check=True)
        self.open("", reload=True)
        self.assertEqual(box.post("/api/outage", {"ms": 60000})[0], 200)
        inside("mv /vuzuzi/run/sys /vuzuzi/run/sys.away && touch /vuzuzi/run/sys")
        try:
            self.assertEqual(box.http("DELETE", "/api/outage")[0], 200)
            self.wait.until(lambda d: "cannot serve again" in self.text("#box-outage"))
            self.assertRegex(
                self.text("#box-outage"),
                r"^down since \d\d:\d\d:\d\d: the gateway cannot serve again: "
                r"cannot listen on /vuzuzi/run/sys/raz-apis\.socket$")
            self.assertIn("error-text", self.attr("#box-outage", "class"))
            self.screenshots("console-outage")
        finally:
            inside("rm -f /vuzuzi/run/sys && mv /vuzuzi/run/sys.away /vuzuzi/run/sys")
            box.http("DELETE", "/api/outage")
        self.wait.until(lambda d: self.text("#box-outage").startswith("last "))

    def test_registry_error_banner(self):
        # A registry that --watch refused is shown until a good one loads.
        registry = os.path.join(workdir, "watched.json")
        with open(REGISTRY) as f:
            good = json.load(f)
        with open(registry, "w") as f:
            json.dump(good, f)
        watched = Box(SIM, workdir, registry, args=["--watch"], name="watched")
        shown = lambda: self.driver.execute_script(
            "return !document.getElementById('registry-error').hidden")
        try:
            self.driver.get(watched.url)
            self.wait.until(lambda d: self.text("#conn") == "live")
            self.assertFalse(shown())
            with open(registry, "w") as f:
                f.write('{"users": [{"uid": "ann", "devices": [{"id": "a1", "online": "yes"}]}]}')
            self.wait.until(lambda d: shown())
            self.assertIn('"online" must be true or false', self.text("#registry-error"))
            self.assertEqual(self.attr("#registry-error", "role"), "alert")
            self.assertEqual(self.text("#app-permissions"), "INSTALL_PACKAGE")
            # A good file again: the banner goes, and what it grants shows.
            good["app"]["permissions"] = ["USER_DOCUMENT"]
            with open(registry, "w") as f:
                json.dump(good, f)
            self.wait.until(lambda d: not shown())
            self.wait.until(lambda d: self.text("#app-permissions") == "USER_DOCUMENT")
        finally:
            self.driver.get("about:blank")
            watched.stop()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
