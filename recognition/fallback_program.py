"""English fallback recogniser: reads raw mono PCM16 (16 kHz) on standard input, prints one line of text, never stores samples."""
import inspect
import pathlib
import sys

import numpy as np
from pywhispercpp.model import Model


def model_options():
    options = {
        "language": "en",
        "n_threads": 2,
        "print_progress": False,
        "print_realtime": False,
        "print_timestamps": False,
    }
    # Recent releases of the binding take the context's parameters, the GPU
    # switch among them, as a mapping; older ones fail on a name they do not
    # know, so ask first.
    try:
        if "context_params" in inspect.signature(Model).parameters:
            options["context_params"] = {"use_gpu": False}
    except (TypeError, ValueError):
        pass
    return options


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: fallback MODEL")
    # A model path that is not a file must end the run here: the binding
    # would otherwise take the name for a model to download.
    try:
        model_path = pathlib.Path(sys.argv[1]).resolve(strict=True)
    except (OSError, RuntimeError) as err:
        sys.exit("model not found: %s" % err)
    if not model_path.is_file():
        sys.exit("model is not a file")

    data = sys.stdin.buffer.read()
    data = data[: len(data) - len(data) % 2]  # a trailing odd byte is no sample
    samples = np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0

    model = Model(str(model_path), **model_options())
    segments = model.transcribe(samples)
    sys.stdout.write(" ".join(segment.text.strip() for segment in segments) + "\n")
    sys.stdout.flush()


main()
