"""Reads length-prefixed mono PCM16 on standard input and writes the growing draft as JSON lines; writes no audio or transcript files."""
import json
import os
import struct
import sys

import numpy as np
import sherpa_onnx

MAX_FRAME = 4194304
SLICE = 3200


def read_exact(stream, size):
    data = b""
    while len(data) < size:
        chunk = stream.read(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


def main():
    model = sys.argv[1]
    recognizer = sherpa_onnx.OnlineRecognizer.from_transducer(
        tokens=os.path.join(model, "tokens.txt"),
        encoder=os.path.join(model, "encoder-epoch-99-avg-1.int8.onnx"),
        decoder=os.path.join(model, "decoder-epoch-99-avg-1.onnx"),
        joiner=os.path.join(model, "joiner-epoch-99-avg-1.int8.onnx"),
        num_threads=1,
        sample_rate=16000,
        feature_dim=80,
    )
    stream = recognizer.create_stream()
    stream.accept_waveform(16000, np.zeros(24000, dtype=np.float32))
    source = sys.stdin.buffer
    while True:
        header = read_exact(source, 4)
        if len(header) < 4:
            return 0
        (length,) = struct.unpack("<I", header)
        if length > MAX_FRAME:
            return 1
        if length:
            body = read_exact(source, length)
            if len(body) < length:
                return 1
            for at in range(0, length, SLICE):
                samples = np.frombuffer(body[at:at + SLICE], dtype=np.int16).astype(np.float32) / 32768.0
                stream.accept_waveform(16000, samples)
                while recognizer.is_ready(stream):
                    recognizer.decode_stream(stream)
        else:
            stream.accept_waveform(16000, np.zeros(12800, dtype=np.float32))
            stream.input_finished()
        while recognizer.is_ready(stream):
            recognizer.decode_stream(stream)
        result = recognizer.get_result(stream)
        if not isinstance(result, str):
            result = result.text
        sys.stdout.write(json.dumps(result.strip().lower()) + "\n")
        sys.stdout.flush()
        if not length:
            return 0


sys.exit(main())
