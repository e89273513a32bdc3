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
import shutil
import signal
import subprocess
import sys
import time
import urllib.request
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clip  # noqa: E402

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
    # The speakers: what is played on the default output reaches the
    # microphone, as a laptop's microphone hears its speakers.
    sink = re.search(r"(\d+)\.\s+vx_mic_sink\s", run(["wpctl", "status"]).stdout)
    if sink:
        until(lambda: run(["wpctl", "set-default", sink.group(1)]).returncode == 0, 10, "vx_mic_sink as the output")
    until(lambda: "vx_mic_sink" in run(["wpctl", "inspect", "@DEFAULT_AUDIO_SINK@"]).stdout, 10,
          "vx_mic_sink as the default output")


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


# --- where the clip begins and ends ----------------------------------------

def recorder_argv():
    """The recorder's arguments as the daemon gives them on this desktop."""
    argv = ["pw-record", "--raw", "--format", "s16", "--rate", "16000", "--channels", "1", "--latency", "20ms", "-"]
    if "--raw" not in run(["pw-record", "--help"]).stdout:
        argv.remove("--raw")
    return argv


READ_SIZES = {}  # recorder command -> the sizes of its reads, in bytes


def bare_recording(argv, seconds):
    """Starts `argv` as a recorder, signals it with SIGINT after `seconds`:
    (start time, stop time, samples)."""
    started = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    reader = clip.Reader(proc.stdout)
    time.sleep(max(0.0, started + seconds - time.monotonic()))
    stopped = time.monotonic()
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    reader.join()
    totals = [total for _, total in reader.chunks]
    READ_SIZES.setdefault(argv[0], []).extend(b - a for a, b in zip([0] + totals, totals))
    return started, stopped, reader.samples()


def voxlet_recording(cloud, seconds):
    """`voxlet start`, `voxlet stop` after `seconds`: (start time, stop time,
    the samples that reached the cloud)."""
    before = len(cloud.uploads())
    started = time.monotonic()
    out = voxlet("start")
    if out.stdout != "listening\n":
        raise AssertionError("start gave %r %r" % (out.stdout, out.stderr))
    time.sleep(max(0.0, started + seconds - time.monotonic()))
    stopped = time.monotonic()
    voxlet("stop")
    try:
        until(lambda: len(cloud.uploads()) > before, 20, "the recording's upload")
    except TimeoutError:
        raise AssertionError("no upload; the last notifications: %r" % NOTES.bodies()[-4:]) from None
    idle()
    return started, stopped, clip.np.array(decode(cloud.upload(before)), dtype=clip.np.int16)


def measure_ends(cloud, pad, trials=10):
    """Onset and tail loss of the daemon's recording against a bare recorder
    started and signalled from this process, in one run. Prints the figures;
    returns {arm: (onsets, tails)} in milliseconds."""
    argv = recorder_argv()
    arms = [("voxlet", lambda: voxlet_recording(cloud, 1.0)),
            ("pw-record", lambda: bare_recording(argv, 1.0)),
            ("stdbuf pw-record", lambda: bare_recording(["stdbuf", "-o0"] + argv, 1.0))]
    seconds = trials * len(arms) * 5 + 20
    played = clip.noise(seconds, 18)
    noise_wav = os.path.join(WORK, "noise.wav")
    clip.write_wav(noise_wav, played)
    cloud.say("")  # nothing is typed: "No speech detected"
    pad.clear()
    pad.focus("entry")

    reference = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    started.append(reference)
    ref = clip.Reader(reference.stdout)
    time.sleep(0.5)
    player = spawn(["pw-play", "--target", "vx_mic_sink", noise_wav])
    time.sleep(1.0)
    timeline = clip.Timeline(ref, clip.SOUND_LEVEL)
    # The daemon learns at its first recording which options this recorder
    # takes; a user meets that once, so it is not measured.
    try:
        voxlet_recording(cloud, 1.0)
    except AssertionError as err:
        log("the first recording: %s" % err)
    figures = {name: ([], []) for name, _ in arms}
    recordings = []
    try:
        for i in range(trials):
            for name, record in arms:
                recordings.append((i, name) + record())
                if player.poll() is not None:
                    raise AssertionError("the noise ended before the trials did")
        time.sleep(1.0)  # the reference has the last recording's end
    finally:
        player.terminate()
        reference.terminate()
    for i, name, began, ended, samples in recordings:
        placed = timeline.place(samples, began, ended)
        if placed is None:
            # A figure, not a check: a recording the loopback glitched is left out.
            log("left out: %s recording %d: %s" % (name, i, timeline.why))
            continue
        first, last = placed
        figures[name][0].append((first - began) * 1000)
        figures[name][1].append((ended - last) * 1000)
    load = open("/proc/loadavg").read().split()[:3]
    trips = []
    for _ in range(10):
        began = time.monotonic()
        voxlet("status")
        trips.append((time.monotonic() - began) * 1000)
    log("figure: `voxlet status` from this process, start to exit: median %.1f ms" % clip.median(trips))
    for program, sizes in READ_SIZES.items():
        log("figure: reads of %s's output through a pipe: median %d bytes, largest %d (20 ms is 640)" %
            (program, clip.median(sizes), max(sizes)))
    for name, (onsets, tails) in figures.items():
        log("figure: %s onset loss median %.1f ms (min %.1f, max %.1f), tail loss median %.1f ms "
            "(min %.1f, max %.1f), %d starts, load %s" %
            (name, clip.median(onsets), min(onsets, default=float("nan")), max(onsets, default=float("nan")),
             clip.median(tails), min(tails, default=float("nan")), max(tails, default=float("nan")),
             len(onsets), " ".join(load)))
    return figures


# --- what the clip holds beside speech -------------------------------------

UI = os.path.join(os.path.dirname(os.path.dirname(HERE)), "ui")


def scaled_wav(src, db, name):
    """`src` (16 kHz or not) as a 16 kHz WAV `db` dB louder (negative: softer)."""
    out = os.path.join(WORK, name)
    run(["sox", src, "-r", "16000", "-c", "1", "-b", "16", out, "vol", "%gdB" % db])
    return out


def room_noise(dbfs, seconds, seed, name):
    """Seeded pink noise, as a room's, at an RMS of `dbfs`."""
    rng = clip.np.random.default_rng(seed)
    white = rng.standard_normal(int(seconds * clip.RATE))
    spectrum = clip.np.fft.rfft(white)
    freqs = clip.np.fft.rfftfreq(len(white), 1 / clip.RATE)
    spectrum[1:] /= clip.np.sqrt(freqs[1:] / freqs[1])
    spectrum[0] = 0
    x = clip.np.fft.irfft(spectrum, len(white))
    x = x / clip.np.std(x) * (10 ** (dbfs / 20)) * 32767
    path = os.path.join(WORK, name)
    clip.write_wav(path, clip.np.clip(x, -32767, 32767))
    return path


class Dictation:
    """One dictation with `voxlet start`: `wav` played into the microphone
    `play_after` seconds after the start (none: nothing said), stopped
    `quiet_after` seconds after it ends (or `hold` seconds after the start).
    A bare recorder beside it hears the microphone unprocessed."""

    def __init__(self, cloud, wav=None, play_after=0.8, quiet_after=0.4, hold=2.0, reference=False):
        before = len(cloud.uploads())
        NOTES.mark()
        ref = None
        if reference:
            proc = subprocess.Popen(recorder_argv(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            ref = clip.Reader(proc.stdout)
            time.sleep(0.5)
        began = time.monotonic()
        out = voxlet("start")
        if out.stdout != "listening\n":
            raise AssertionError("start gave %r %r" % (out.stdout, out.stderr))
        if wav:
            time.sleep(max(0.0, began + play_after - time.monotonic()))
            play(wav)
            time.sleep(quiet_after)
        else:
            time.sleep(hold)
        voxlet("stop")
        self.outcome = NOTES.outcome()
        idle()
        if ref:
            proc.send_signal(signal.SIGINT)
            proc.wait(5)
            ref.join()
            self.reference = ref.samples()
        uploads = cloud.uploads()
        self.uploaded = len(uploads) > before
        self.samples = clip.np.array(decode(cloud.upload(before)), dtype=clip.np.int16) if self.uploaded else None


def dump(name, samples):
    """Keeps a recording for a look by hand, when VOXLET_DESKTOP_DUMP names
    a directory."""
    where = os.environ.get("VOXLET_DESKTOP_DUMP")
    if where and samples is not None:
        clip.write_wav(os.path.join(where, name + ".wav"), samples)


def speech_correlation(samples, speech):
    """How well a recording holds the speech played into it: the normalised
    correlation of each half second of the speech with the recording where
    it fits best, weighted by the half second's energy. Half a second at a
    time, so that a glitch of the virtual microphone that shifts the rest of
    the recording by a few samples costs only the half second it falls in;
    whatever the recording missed counts as silence."""
    padded = clip.np.concatenate([clip.np.zeros(len(speech)), samples.astype(float), clip.np.zeros(len(speech))])
    at, _ = clip.locate(speech, padded)
    seg, total, weight = clip.RATE // 2, 0.0, 0.0
    for k in range(0, len(speech) - seg + 1, seg):
        piece = speech[k:k + seg]
        w = float(clip.np.sum(piece.astype(float) ** 2))
        lo, hi = max(0, at + k - 1600), min(len(padded), at + k + seg + 1600)
        _, score = clip.locate(piece, padded[lo:hi])
        total += w * max(score, 0.0)
        weight += w
    return total / weight if weight else float("nan")


def cue_left_db(dictation, cue):
    """How far below the cue as the microphone heard it (the bare recorder)
    the cue stands in the upload: the speech, played after the cue, places
    the upload within the bare recording."""
    ref, up = dictation.reference, dictation.samples
    c0, score = clip.locate(cue, ref)
    if score < 0.5:
        raise AssertionError("the bare recording does not hold the cue (%.2f)" % score)
    span = clip.signal_span(up, 300.0)
    mid = (span[0] + span[1]) // 2
    at, score = clip.locate(up[mid - 4000:mid + 4000], ref)
    if score < 0.5:
        raise AssertionError("the upload is not in the bare recording (%.2f)" % score)
    offset = at - (mid - 4000)  # up[i] is ref[i + offset]
    lo, hi = c0, c0 + len(cue) + 160
    if lo - offset < 0:
        raise AssertionError("the upload begins after the cue")
    heard = clip.np.sum(ref[lo:hi].astype(float) ** 2)
    left = clip.np.sum(up[lo - offset:hi - offset].astype(float) ** 2)
    return 10 * clip.np.log10(max(left, 1.0) / heard)


def check_clip_contents(cloud, pad, speech_wav):
    """The cue and the silence gate, with cues on: a user's defaults."""
    config = os.path.join(os.environ["HOME"], ".config", "voxlet")
    invented = "Yeah."
    cloud.say(invented)
    pad.clear()
    pad.focus("entry")

    # A silent start and stop: only the cue reaches the microphone.
    d = Dictation(cloud, hold=1.5)
    dump("silent-start", d.samples)
    time.sleep(0.3)
    typed = pad.state()["entry"]
    log("figure: silent start with cues on: %s, uploaded %s, typed %r" % (d.outcome, d.uploaded, typed))
    check(not d.uploaded and typed == "" and d.outcome == "No audio detected",
          "a silent start with cues on sends and types nothing")

    # Room noise with nothing said, and soft speech.
    speech16, _ = clip.read_wav(scaled_wav(speech_wav, 0, "speech16.wav"))
    for db in (-50, -40):
        d = Dictation(cloud, room_noise(db, 2.0, 50 + db, "noise%d.wav" % -db), play_after=0.2, quiet_after=0.1)
        dump("noise%d" % -db, d.samples)
        log("figure: room noise at %d dBFS, nothing said: %s, uploaded %s" % (db, d.outcome, d.uploaded))
        check(not d.uploaded, "room noise at %d dBFS is not sent" % db)
    pad.clear()
    for db in (0, -30):
        d = Dictation(cloud, scaled_wav(speech_wav, db, "speech%d.wav" % -db), play_after=0.8)
        log("figure: speech %d dB from its level: %s, uploaded %s" % (db, d.outcome, d.uploaded))
        check(d.uploaded, "speech %d dB from its level is sent" % db)
    pad.clear()

    # What is left of the cue, with speech after it.
    cue, rate = clip.read_wav(scaled_wav(os.path.join(UI, "on.wav"), 0, "on16.wav"))
    d = Dictation(cloud, speech_wav, play_after=0.8, reference=True)
    dump("cue-left", d.samples)
    dump("cue-left-mic", d.reference)
    left = cue_left_db(d, cue) if d.uploaded else float("nan")
    log("figure: the cue left in the upload: %.1f dB below the cue as heard" % -left)
    check(left <= -30, "the cue is at least 30 dB down in the upload")

    # A phrase spoken over the cue, against the same phrase with cues off.
    # It begins a moment after the key, where the cue plays, and after the
    # recording has begun, so that what is compared is the cue's removal. A
    # busy machine makes the virtual microphone glitch now and then, which
    # costs either recording alike: a second pair is tried before failing.
    for attempt in range(2):
        if compare_over_cue(cloud, config, speech_wav, speech16, cue):
            break
    check(abs(compared[-1][0] - compared[-1][1]) <= 0.02, "the phrase spoken over the cue is kept")
    pad.clear()


compared = []  # (with the cue, cues off) of each pair tried


def compare_over_cue(cloud, config, speech_wav, speech16, cue):
    over = Dictation(cloud, speech_wav, play_after=0.15, reference=True)
    if over.uploaded:
        # The microphone's sound less the upload is what was taken out: the
        # cue, found there beside the phrase's place in the same sound.
        up, mic = over.samples, over.reference
        mid = len(up) // 2
        at, _ = clip.locate(up[mid - 4000:mid + 4000], mic)
        offset = at - (mid - 4000)
        lo = max(0, offset)
        taken = mic[lo:offset + len(up)].astype(float) - up[lo - offset:lo - offset + len(mic[lo:offset + len(up)])]
        cue_at, cue_score = clip.locate(cue, taken)
        speech_at, _ = clip.locate(speech16[:8000], mic)
        log("figure: the cue began %.0f ms after the phrase did (found with %.2f)" %
            ((cue_at + lo - speech_at) / 16, cue_score))
    with open(os.path.join(config, "chime"), "w") as f:
        f.write("off")
    quiet = Dictation(cloud, speech_wav, play_after=0.15)
    os.unlink(os.path.join(config, "chime"))
    dump("over-cue", over.samples)
    dump("over-cue-mic", over.reference)
    dump("cues-off", quiet.samples)
    with_cue = speech_correlation(over.samples, speech16) if over.uploaded else float("nan")
    without = speech_correlation(quiet.samples, speech16) if quiet.uploaded else float("nan")
    log("figure: the phrase spoken over the cue correlates %.4f with the speech played; cues off %.4f" %
        (with_cue, without))
    compared.append((with_cue, without))
    return abs(with_cue - without) <= 0.02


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
    for key, value in (("verify", "on"),):
        with open(os.path.join(config, key), "w") as f:
            f.write(value)

    speech = os.path.join(WORK, "speech.wav")
    run(["espeak-ng", "-s", "170", "-w", speech, "The quick brown fox jumps over the lazy dog near the river bank."])
    played = seconds_of(speech)

    # The probe and compositor deadlines are for a desktop with time to
    # spare; a test machine running other suites beside this one has none.
    # The cues, as installed: with cues on (the default), the microphone
    # hears each start cue from the speakers.
    ui = os.path.join(os.environ["HOME"], ".local", "share", "voxlet", "ui")
    os.makedirs(ui, exist_ok=True)
    for cue in ("on.wav", "off.wav"):
        shutil.copyfile(os.path.join(UI, cue), os.path.join(ui, cue))
    env = dict(os.environ, GROQ_API_KEY=KEY, VOXLET_API_BASE=cloud.base,
               VOXLET_TEST_TIMINGS=os.environ.get("VOXLET_TEST_TIMINGS", "probe=4000,compositor=3000"))
    spawn([VOXLET, "serve"], env=env)
    until(lambda: voxlet("status").stdout == "idle\n", 10, "the daemon")
    # While working on one part: VOXLET_DESKTOP_ONLY=ends runs only that.
    only = os.environ.get("VOXLET_DESKTOP_ONLY", "")
    if only == "ends":
        measure_ends(cloud, pad_a)
        return
    if only == "clip":
        check_clip_contents(cloud, pad_a, speech)
        return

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

    # 6. The cue and the silence gate.
    check_clip_contents(cloud, pad_a, speech)

    # 7. Where the recording begins and ends, against a bare recorder.
    measure_ends(cloud, pad_a)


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
