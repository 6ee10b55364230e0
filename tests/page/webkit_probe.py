#!/usr/bin/python3
"""Loads the built page in WebKitGTK, the engine the program ships, the way the
program does: the initial data in the fragment, every later navigation taken as
a command and cancelled, the script functions called with one JSON text each.
Prints one JSON object: the commands in arrival order and what the page shows.

    webkit_probe.py DIST_DIR INITIAL_DATA_JSON CALLS_JSON
CALLS_JSON is a list of [function, json_text] made once the page sent tov:ready.
"""
import json
import sys
import urllib.parse

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

SHOWN = """return JSON.stringify({
  state: document.querySelector('.tov-state-panel.active').dataset.state,
  tab: document.getElementById('nav-connection-label').textContent,
  logs: [...document.querySelectorAll('#logs-body .tov-log-message')].map(e => e.textContent),
  logMarkup: document.querySelectorAll('#logs-body b, #logs-body script').length,
  dir: document.documentElement.dir,
});"""


def main():
    dist, data, calls = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    window = Gtk.Window()
    window.set_default_size(780, 600)
    view = WebKit2.WebView()
    window.add(view)
    window.show_all()
    commands = []
    loaded = [False]
    result = {}

    def on_policy(_view, decision, kind):
        if kind not in (WebKit2.PolicyDecisionType.NAVIGATION_ACTION, WebKit2.PolicyDecisionType.NEW_WINDOW_ACTION):
            return False
        if not loaded[0]:
            loaded[0] = True
            return False
        commands.append(urllib.parse.unquote(decision.get_navigation_action().get_request().get_uri()))
        decision.ignore()
        return True

    def call(function, argument):
        view.call_async_javascript_function(
            "if (typeof window[fn] !== 'function') return false; window[fn](arg); return true;", -1,
            GLib.Variant("a{sv}", {"fn": GLib.Variant("s", function), "arg": GLib.Variant("s", argument)}),
            None, None, None, None)

    def read_shown():
        def done(_view, task, _data):
            result["shown"] = json.loads(view.call_async_javascript_function_finish(task).to_string())
            Gtk.main_quit()
        view.call_async_javascript_function(SHOWN, -1, None, None, None, None, done, None)
        return False

    def wait_ready():
        if "tov:ready" not in commands:
            return True
        for function, argument in calls:
            call(function, argument)
        # The state report takes effect 100 ms after the last one.
        GLib.timeout_add(600, read_shown)
        return False

    def give_up():
        result["timeout"] = True
        Gtk.main_quit()
        return False

    view.connect("decide-policy", on_policy)
    GLib.timeout_add(20, wait_ready)
    GLib.timeout_add(20000, give_up)
    view.load_uri("file://" + dist + "/main.html#" + urllib.parse.quote(data, safe=""))
    Gtk.main()
    result["commands"] = commands
    print(json.dumps(result, ensure_ascii=False))


main()
