#!/usr/bin/python3
"""The dictation road on a real headless Wayland desktop.

Runs as an unprivileged user inside its own D-Bus session (see run.sh): sway
(headless, pixman), a permanent virtual keyboard, PipeWire with WirePlumber
and a virtual microphone fed with espeak-ng speech, mako for notifications,
two GTK3 windows (pad.py) on the accessibility bus, and the real voxlet
daemon with the real wtype, wl-copy, pw-record, notify-send and python3.
Only hyprctl (answered from sway's tree) and the cloud (fake_cloud) are not
the real thing.

Usage: check.py VOXLET FAKE_CLOUD WORK_DIR
Prints the measured figures; exits 0 when every check held.
"""
import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.request
import wave

VOXLET, FAKE_CLOUD, WORK = sys.argv[1:4]
HERE = os.path.dirname(os.path.abspath(__file__))
KEY = "gsk_desktop_Zq7Kx2VbN4mP9rT1"
STATE = os.path.join(WORK, "state")
BIN = os.path.join(WORK, "bin")

started = []  # every process this check started, stopped in reverse order
failures = []
NOTES = None  # the Notifications of the run


def log(*words):
    print(*words, flush=True)


def spawn(argv, **kw):
    kw.setdefault("stdout", subprocess.DEVNULL)
    kw.setdefault("stderr", open(os.path.join(WORK, os.path.basename(argv[0]) + ".err"), "ab"))
    proc = subprocess.Popen(argv, **kw)
    started.append(proc)
    return proc


def stop_all():
    for proc in reversed(started):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + 3
    for proc in reversed(started):
        try:
            proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def until(cond, limit=10.0, what="condition"):
    deadline = time.monotonic() + limit
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(0.01)


def run(argv, limit=20, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=limit, **kw)


def check(ok, what):
    log(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        failures.append(what)
    return ok


# --- the desktop ------------------------------------------------------------

def start_sway():
    conf = os.path.join(WORK, "sway.conf")
    with open(conf, "w") as f:
        f.write("xwayland disable\noutput HEADLESS-1 resolution 1280x800\n")
    spawn(["sway", "-c", conf])
    runtime = os.environ["XDG_RUNTIME_DIR"]
    until(lambda: os.path.exists(os.path.join(runtime, "wayland-1")), 15, "sway")
    sock = until(lambda: [n for n in os.listdir(runtime) if n.startswith("sway-ipc.") and n.endswith(".sock")],
                 15, "sway's socket")
    os.environ["WAYLAND_DISPLAY"] = "wayland-1"
    os.environ["SWAYSOCK"] = os.path.join(runtime, sock[0])
    until(lambda: run(["swaymsg", "-t", "get_version"]).returncode == 0, 15, "sway's answer")
    # A virtual keyboard that stays, so that windows get the keyboard focus.
    spawn(["wtype", "-s", "86400000"])
    spawn(["mako"])


def start_audio():
    spawn(["pipewire"])
    session = [spawn(["wireplumber"])]
    until(lambda: run(["pw-cli", "info", "0"]).returncode == 0, 15, "pipewire")
    # The virtual microphone: what is played into vx_mic_sink comes out of
    # the source vx_mic.
    spawn(["pw-loopback",
           "--capture-props=media.class=Audio/Sink node.name=vx_mic_sink node.description=vx_mic_sink "
           "audio.channels=1",
           "--playback-props=media.class=Audio/Source node.name=vx_mic node.description=vx_mic audio.channels=1"])

    def mic_id():
        out = run(["wpctl", "status"]).stdout
        m = re.search(r"(\d+)\.\s+vx_mic\s", out)
        return m.group(1) if m else None

    ident = until(mic_id, 15, "the virtual microphone")
    # The default source lives in WirePlumber's metadata, which comes some
    # time after PipeWire answers (seconds on a loaded machine). A session
    # manager that ended is started again, as its user service would be.
    said = [""]
    restarts = [3]

    def set_default():
        if session[0].poll() is not None and restarts[0] > 0:
            restarts[0] -= 1
            log("wireplumber ended (%s); starting it again" % session[0].returncode)
            session[0] = spawn(["wireplumber"])
        r = run(["wpctl", "set-default", ident])
        said[0] = (r.stderr or r.stdout).strip()
        return r.returncode == 0

    try:
        until(set_default, 30, "the default source")
    except TimeoutError as err:
        raise TimeoutError("%s (wpctl: %r)" % (err, said[0])) from None
    until(lambda: "vx_mic" in run(["wpctl", "inspect", "@DEFAULT_AUDIO_SOURCE@"]).stdout, 10,
          "vx_mic as the default source")


class Pad:
    """A GTK window of pad.py and its reported state."""

    def __init__(self, name):
        self.name = name
        self.fifo = os.path.join(STATE, name + ".cmd")
        os.mkfifo(self.fifo)
        spawn(["python3", os.path.join(HERE, "pad.py"), name, STATE, self.fifo])
        until(lambda: self.state() is not None, 20, name)
        until(lambda: self.address() is not None, 10, name + " in sway's tree")

    def state(self):
        try:
            with open(os.path.join(STATE, self.name + ".json"), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def address(self):
        def find(node):
            if node.get("app_id") == self.name:
                return node["id"]
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                found = find(child)
                if found:
                    return found
            return None
        return find(json.loads(run(["swaymsg", "-r", "-t", "get_tree"]).stdout))

    def send(self, line):
        with open(self.fifo, "w", encoding="utf-8") as f:
            f.write(line + "\n")

    def focus(self, field):
        run(["swaymsg", '[app_id="%s"] focus' % self.name])
        self.send("focus " + field)
        until(lambda: (self.state() or {}).get("focus") == field, 10, self.name + " " + field + " focused")
        out = json.loads(run([os.path.join(BIN, "hyprctl"), "activewindow", "-j"]).stdout)
        assert out.get("class") == self.name, out

    def clear(self):
        self.send("clear")
        until(lambda: not any((self.state() or {"x": 1}).get(f) for f in ("entry", "view", "password")), 10,
              self.name + " cleared")


# --- voxlet -----------------------------------------------------------------

class Cloud:
    def __init__(self):
        self.proc = spawn([FAKE_CLOUD], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.base = self.proc.stdout.readline().decode().strip()
        self.root = self.base.split("/openai/")[0]

    def call(self, method, path, body=None):
        req = urllib.request.Request(self.root + path, data=body, method=method)
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.read()

    def say(self, text):
        self.call("POST", "/_fake/answer?endpoint=audio/transcriptions", json.dumps({"transcript": text}).encode())
        self.call("POST", "/_fake/answer?endpoint=chat/completions", json.dumps({"chat": text}).encode())

    def uploads(self):
        return [r for r in json.loads(self.call("GET", "/_fake/requests")) if "transcriptions" in r.get("path", "")]

    def upload(self, n):
        return self.call("GET", "/_fake/upload?n=%d" % n)


def voxlet(*words, limit=20):
    return run([VOXLET] + list(words), limit)


def idle():
    until(lambda: voxlet("status").stdout == "idle\n", 20, "the daemon to be idle")


class Notifications:
    """Every desktop notification's body, in the order the server got them."""

    def __init__(self):
        self.path = os.path.join(WORK, "notifications.log")
        self.proc = spawn(["dbus-monitor", "--session", "interface='org.freedesktop.Notifications',member='Notify'"],
                          stdout=open(self.path, "w"))
        time.sleep(0.3)

    def mark(self):
        self.marked = len(self.bodies())

    def outcome(self):
        """The first notification since mark() that is no stage of the dictation."""
        def first():
            later = [b for b in self.bodies()[self.marked:] if b not in ("Listening", "Transcribing")]
            return later[0] if later else None
        return until(first, 30, "the dictation's outcome")

    def bodies(self):
        with open(self.path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        out = []
        for call in text.split("member=Notify")[1:]:
            strings = re.findall(r'^\s+string "(.*)"$', call, re.M)
            # app name, icon, summary, body, then the hints' strings
            if len(strings) >= 4:
                out.append(strings[3])
        return out


def play(wav):
    run(["pw-play", "--target", "vx_mic_sink", wav], 30)


def seconds_of(wav):
    with wave.open(wav) as w:
        return w.getnframes() / w.getframerate()


def dictate(word, wav, quiet_after=0.3):
    """Starts a dictation with `word`, speaks `wav` into the microphone and
    stops; the wall-clock time of the stop."""
    NOTES.mark()
    out = voxlet(word)
    if out.stdout != "listening\n":
        raise AssertionError("%s gave %r %r" % (word, out.stdout, out.stderr))
    time.sleep(0.4)  # the recorder connects
    play(wav)
    time.sleep(quiet_after)
    at = time.time()
    out = voxlet("stop")
    if out.stdout != "processing\n":
        raise AssertionError("stop gave %r" % out.stdout)
    return at


def decode(audio):
    path = os.path.join(WORK, "upload.bin")
    with open(path, "wb") as f:
        f.write(audio)
    pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar", "16000", "-"],
                         capture_output=True, timeout=20).stdout
    samples = [int.from_bytes(pcm[i:i + 2], "little", signed=True) for i in range(0, len(pcm) - 1, 2)]
    return samples


def overlap_ok(final, text):
    """True when `final` is `text` with at most one stretch of 32 bytes or
    less typed twice: text[:k] + text[k:k+j] + text[k:]."""
    if final == text:
        return True
    extra = len(final.encode()) - len(text.encode())
    if extra <= 0 or extra > 32:
        return False
    for k in range(len(text) + 1):
        for j in range(1, len(text) - k + 1):
            if final == text[:k] + text[k:k + j] + text[k:]:
                return True
    return False


# --- the checks -------------------------------------------------------------

def main():
    os.makedirs(STATE, exist_ok=True)
    start_sway()
    start_audio()
    global NOTES
    notes = NOTES = Notifications()
    pad_a = Pad("voxpad")
    pad_b = Pad("otherpad")
    cloud = Cloud()

    config = os.path.join(os.environ["HOME"], ".config", "voxlet")
    os.makedirs(config, exist_ok=True)
    for key, value in (("verify", "on"), ("chime", "off")):
        with open(os.path.join(config, key), "w") as f:
            f.write(value)

    speech = os.path.join(WORK, "speech.wav")
    run(["espeak-ng", "-s", "170", "-w", speech, "The quick brown fox jumps over the lazy dog near the river bank."])
    played = seconds_of(speech)

    # The probe and compositor deadlines are for a desktop with time to
    # spare; a test machine running other suites beside this one has none.
    env = dict(os.environ, GROQ_API_KEY=KEY, VOXLET_API_BASE=cloud.base, VOXLET_NO_HUD="1",
               VOXLET_TEST_TIMINGS=os.environ.get("VOXLET_TEST_TIMINGS", "probe=4000,compositor=3000"))
    spawn([VOXLET, "serve"], env=env)
    until(lambda: voxlet("status").stdout == "idle\n", 10, "the daemon")

    # The doctor on this desktop: Debian 12's pw-record and wl-copy lack the
    # options, python is python3 with the AT-SPI bindings.
    doc = voxlet("doctor")
    lines = doc.stdout.splitlines()
    log("doctor:", " | ".join(lines))
    check(doc.returncode == 0, "doctor passes")
    for want in ("pw-record available", "wtype available", "notify-send available", "Typing via wtype",
                 "Default microphone found", "pw-record rejects --raw: recording without it",
                 "wl-copy rejects --sensitive: copying without it", "Field probe via python3 with AT-SPI bindings"):
        check(want in lines, "doctor reports " + want)
    check(lines[-1:] == ["idle"], "doctor ends with the daemon's state")

    # 1. Unicode into the entry, through the real microphone; the figures.
    unicode_text = "Grüße aus Köln, ça va très bien. Naïve café, 10 € — 🎉 done."
    cloud.say(unicode_text)
    pad_a.focus("entry")
    stopped = dictate("toggle", speech)
    until(lambda: pad_a.state()["entry"] == unicode_text, 20, "the Unicode text in the entry")
    idle()
    st = pad_a.state()
    check(st["entry"] == unicode_text, "Unicode typed into the entry")
    check(notes.outcome() == "Typed", "typing verified: " + notes.outcome())
    first_char = st["first"] - stopped
    log("figure: stop to first character %.0f ms" % (first_char * 1000))

    audio = cloud.upload(0)
    samples = decode(audio)
    heard = len(samples) / 16000
    peak = max((abs(s) for s in samples), default=0)
    log("upload: %d bytes, %.2f s of audio, peak %d; played %.2f s" % (len(audio), heard, peak, played))
    check(peak > 2000, "the upload is not silent")
    check(played * 0.6 <= heard <= played + 1.0, "the upload lasts about as long as the speech played")

    # Typing speed on a longer ASCII text.
    long_text = ("Please send the revised budget to the finance team before Friday, and copy me on the thread "
                 "so that I can follow up with the vendors next week.")
    cloud.say(long_text)
    pad_a.clear()
    pad_a.focus("entry")
    dictate("toggle", speech)
    until(lambda: pad_a.state()["entry"] == long_text, 30, "the long text in the entry")
    st = pad_a.state()
    span = st["last"] - st["first"]
    log("figure: %.1f characters per second through wtype (%d characters in %.2f s)" %
        (len(long_text) / span, len(long_text), span))
    idle()

    # 2. The caret spacing in the text view.
    view_text = "Thanks for the quick update."
    cloud.say(view_text)
    pad_a.clear()
    pad_a.send("set view Dear team,")
    pad_a.focus("view")
    until(lambda: pad_a.state()["view"] == "Dear team,", 5, "the view's text")
    dictate("toggle", speech)
    until(lambda: pad_a.state()["view"] != "Dear team,", 20, "typing into the view")
    idle()
    check(notes.outcome() == "Typed", "typing into the view verified: " + notes.outcome())
    check(pad_a.state()["view"] == "Dear team, " + view_text, "one space joins the view's text: %r" %
          pad_a.state()["view"])

    # 3. The password entry is refused.
    cloud.say("my secret words")
    pad_a.clear()
    pad_a.focus("password")
    dictate("toggle", speech)
    check(notes.outcome() == "Password field. Dictation discarded", "the password entry refused")
    idle()
    time.sleep(0.3)
    check(pad_a.state()["password"] == "", "nothing typed into the password entry")

    # 4. The clipboard, read back by wl-paste.
    clip_text = "Meeting moved to Thursday at three."
    cloud.say(clip_text)
    dictate("clipboard", speech)
    check(notes.outcome() == "Copied to clipboard", "copied: " + notes.outcome())
    idle()
    pasted = run(["wl-paste", "--no-newline"]).stdout
    check(pasted == clip_text, "the clipboard holds the dictation: %r" % pasted)

    # 5. The focus moves to another window while a chunk is being typed.
    moving = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa "
              "quebec romeo sierra tango uniform victor whiskey xray yankee zulu")
    cloud.say(moving)
    pad_a.clear()
    pad_b.clear()
    pad_b.send("focus entry")
    pad_a.focus("entry")
    dictate("toggle", speech)
    # Half-way into the second chunk, the user clicks the other window.
    until(lambda: len(pad_a.state()["entry"]) >= 40, 20, "the second chunk")
    run(["swaymsg", '[app_id="otherpad"] focus'])
    idle()
    check(notes.outcome() == "Typing paused. Use voxlet copy within 60 seconds for remaining text",
          "typing paused: " + notes.outcome())
    time.sleep(0.5)
    got_a, got_b = pad_a.state()["entry"], pad_b.state()["entry"]
    log("focus moved: %d characters in the first window, %r in the other" % (len(got_a), got_b))
    check(len(got_b.encode()) <= 32 and got_b in moving, "the other window got no more than the chunk in flight")
    check(moving.startswith(got_a), "the first window holds the start of the text")
    check(len(got_a) < len(moving), "typing stopped when the focus moved")
    # Back in the first window, the pending text completes it.
    pad_a.focus("entry")
    NOTES.mark()
    out = voxlet("paste")
    check(out.stdout == "processing\n", "paste starts")
    idle()
    check(notes.outcome() == "Typed", "the paste typed: " + notes.outcome())
    time.sleep(0.3)
    final = pad_a.state()["entry"]
    check(overlap_ok(final, moving), "nothing lost: %r" % final)

    # Notifications went out in order: every dictation's "Listening" and
    # "Transcribing" before its outcome.
    bodies = notes.bodies()
    log("notifications:", bodies)
    stages = [b for b in bodies if b in ("Listening", "Transcribing")]
    check(stages == ["Listening", "Transcribing"] * (len(stages) // 2) and len(stages) % 2 == 0,
          "each dictation's stages in order")


if __name__ == "__main__":
    status = 1
    try:
        main()
        status = 0 if not failures else 1
    except Exception as err:  # noqa: BLE001: any fault fails the check, with its story
        log("FAIL  %s: %s" % (type(err).__name__, err))
        status = 1
        # What the programs it started had to say, for the story.
        for name in sorted(os.listdir(WORK)):
            if name.endswith(".err"):
                with open(os.path.join(WORK, name), "rb") as f:
                    tail = f.read()[-1500:].decode("utf-8", "replace").strip()
                if tail:
                    log("--- %s:\n%s" % (name, tail))
    finally:
        stop_all()
    if failures:
        log("failed: " + "; ".join(failures))
    sys.exit(status)
