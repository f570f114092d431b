#!/usr/bin/env python3
"""The emulator's web console, met the way a developer meets it.

    console_test.py SIM NOTIFY REGISTRY OUTDIR

Starts zozurid-boxsim with --console 127.0.0.1:0 serving REGISTRY, opens the
page in headless Chromium and runs the real zozurid-notify inside the
emulator's private namespace (nsenter, as root).  Screenshots go to OUTDIR.
The console's JSON API has tests of its own (console_api_test.py).
Exit status 77: cannot run here (not root, or no Chromium).
"""

import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boxsim_harness import Box  # noqa: E402

SIM, NOTIFY, REGISTRY, OUTDIR = sys.argv[1:5]
CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")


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


def targets(summary):
    return [t["device"]["uniqueDeviceId"] for t in summary["targets"]]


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
        self.assertIn("OK", text('#calls tr[data-method="cloud.zozurid.apis.common.'
                                 'EndDeviceService/ListEndDevices"]'))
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
