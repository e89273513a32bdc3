"""Where a recording begins and ends, measured against a known signal.

The virtual microphone plays one long stretch of seeded noise with no silence
in it. A recorder that has been running since before the noise began (the
reference) tells when each played sample reached the microphone on this
process's monotonic clock. Any other recording of the same microphone is then
placed by cross-correlation: its first and last samples are played samples
whose times are known, so the loss at each end follows in milliseconds.
"""
import threading
import time
import wave

import numpy as np

RATE = 16000


def noise(seconds, seed):
    """Seeded noise band-limited to 150-6000 Hz (it survives resampling to the
    graph's rate and back), at an RMS of -18 dBFS, as 16-bit samples. Its
    loudness rises and falls by 20 dB a few times a second, as speech does,
    so that a recorder that only sends speech sends it; it is never silent."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(int(seconds * RATE))
    spectrum = np.fft.rfft(x)
    freqs = np.fft.rfftfreq(len(x), 1 / RATE)
    spectrum[(freqs < 150) | (freqs > 6000)] = 0
    x = np.fft.irfft(spectrum, len(x))
    t = np.arange(len(x)) / RATE
    x *= 0.1 + 0.9 * np.sin(np.pi * 2.7 * t + 0.6 * np.sin(2 * np.pi * 0.37 * t)) ** 2
    x = x / np.std(x) * (10 ** (-18 / 20)) * 32767
    return np.clip(x, -32767, 32767).astype(np.int16)


# What counts as the noise's sound, not the silence of a recorder that has
# not begun: an RMS far below the quietest stretch of the noise.
SOUND_LEVEL = 150.0


def write_wav(path, samples, rate=RATE):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.asarray(samples, dtype=np.int16).tobytes())


def read_wav(path):
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16), w.getframerate()


def pcm(data):
    return np.frombuffer(data[: len(data) // 2 * 2], dtype=np.int16)


class Reader:
    """Reads a recorder's standard output on a thread, noting when each read
    returned, on time.monotonic()."""

    def __init__(self, stream):
        self.stream = stream
        self.chunks = []  # (monotonic time, total bytes so far)
        self.data = bytearray()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        fd = self.stream.fileno()
        import os
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            now = time.monotonic()
            self.data += chunk
            self.chunks.append((now, len(self.data)))

    def join(self, limit=10):
        self.thread.join(limit)

    def samples(self):
        return pcm(bytes(self.data))


def locate(template, signal):
    """Index in `signal` where `template` fits best, and the normalised
    correlation there (1 for an exact copy)."""
    n = len(signal) + len(template)
    size = 1 << (n - 1).bit_length()
    t = template.astype(np.float64)
    s = signal.astype(np.float64)
    corr = np.fft.irfft(np.fft.rfft(s, size) * np.conj(np.fft.rfft(t, size)), size)[: len(signal) - len(template) + 1]
    at = int(np.argmax(corr))
    window = s[at:at + len(t)]
    denom = np.sqrt(np.dot(t, t) * np.dot(window, window)) or 1.0
    return at, float(corr[at] / denom)


def signal_span(samples, level):
    """First and last index of a stretch that carries the signal: a 2 ms
    window whose RMS is at least a third of the signal's `level`."""
    x = samples.astype(np.float64)
    win = 32
    if len(x) < win:
        return None
    energy = np.convolve(x * x, np.ones(win) / win, mode="valid")
    loud = np.nonzero(energy >= (level / 3) ** 2)[0]
    if len(loud) == 0:
        return None
    return int(loud[0]), int(loud[-1] + win - 1)


class Timeline:
    """When each sample of the microphone's sound reached a recorder, on this
    process's monotonic clock, from a reference recorder that runs the whole
    time. Every recording of the same microphone is placed within the
    reference by cross-correlation near where its own times put it, so a
    dropout elsewhere in the reference changes nothing."""

    def __init__(self, reference, level):
        self.ref = reference
        self.level = level

    def _time_of(self, j):
        """When reference sample `j` had arrived: the tightest bound given by
        the reads that followed it within a second."""
        best = None
        for when, total in self.ref.chunks:
            last = total // 2 - 1
            if last < j:
                continue
            if last > j + RATE:
                break
            bound = when - (last - j) / RATE
            best = bound if best is None else min(best, bound)
        return best

    def _index_near(self, when):
        """A reference sample index that arrived about `when`."""
        for t, total in self.ref.chunks:
            if t >= when:
                return total // 2
        return self.ref.chunks[-1][1] // 2 if self.ref.chunks else 0

    def _find(self, template, near):
        rec = self.ref.samples()
        lo = max(0, self._index_near(near - 1.5) - RATE)
        hi = min(len(rec), self._index_near(near + 1.5) + RATE)
        if hi - lo < len(template):
            return None
        at, score = locate(template, rec[lo:hi])
        return lo + at if score >= 0.5 else None

    def place(self, clip, began, ended):
        """(time of the first sample of sound in `clip`, time of its last) for
        a recording made between `began` and `ended`, or None when it does not
        hold the microphone's sound."""
        span = signal_span(clip, self.level)
        if span is None:
            self.why = "no sound in %d samples (peak %d)" % (len(clip), int(np.max(np.abs(clip))) if len(clip) else 0)
            return None
        first, last = span
        n = RATE // 5
        if last - first < 2 * n + 200:
            self.why = "sound only from %d to %d" % (first, last)
            return None
        head = self._find(clip[first + 100:first + 100 + n], began)
        tail = self._find(clip[last - 100 - n:last - 100], ended)
        if head is None or tail is None:
            self.why = "not found in the reference (%s, %s)" % (head, tail)
            return None
        t_first = self._time_of(head - 100)
        t_last = self._time_of(tail + n + 100 - 1)
        if t_first is None or t_last is None:
            return None
        return t_first, t_last


def median(values):
    v = sorted(values)
    if not v:
        return float("nan")
    mid = len(v) // 2
    return v[mid] if len(v) % 2 else (v[mid - 1] + v[mid]) / 2
