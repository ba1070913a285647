#!/usr/bin/env python3
"""The features of a recording through kaldi-native-fbank's Python binding, as a reference.

usage: kaldi_fbank.py SECONDS

Makes SECONDS of a speech-like 16 kHz signal (a voiced, amplitude-modulated tone with noise),
then times what the recogniser's features do: the 80-bin log-mel filter bank (25 ms Hamming
frames every 10 ms, dither 1.0), low-frame-rate stacking of 7 frames every 6 and the mean
and variance normalisation with fixed shifts and scales. Prints the seconds it took.
"""
import sys
import time

import kaldi_native_fbank as knf
import numpy as np

RATE = 16000
LFR_M, LFR_N = 7, 6


def speech_like(n):
    t = np.arange(n, dtype=np.float64) / RATE
    rng = np.random.default_rng(3)
    tone = 0.2 * np.sin(2 * np.pi * 180.0 * t) * (0.6 + 0.4 * np.sin(2 * np.pi * 3.0 * t))
    return (tone + rng.normal(0.0, 0.02, n)).astype(np.float32)


def filter_bank(samples):
    opts = knf.FbankOptions()
    opts.frame_opts.samp_freq = RATE
    opts.frame_opts.dither = 1.0
    opts.frame_opts.window_type = "hamming"
    opts.frame_opts.snip_edges = True
    opts.mel_opts.num_bins = 80
    fbank = knf.OnlineFbank(opts)
    # Fed ten seconds at a time, as a stream: a Python list of a whole hour would take gigabytes.
    parts = []
    taken = 0
    chunk = 10 * RATE
    for begin in range(0, len(samples), chunk):
        fbank.accept_waveform(RATE, (samples[begin:begin + chunk] * 32768.0).tolist())
        if begin + chunk >= len(samples):
            fbank.input_finished()
        ready = fbank.num_frames_ready
        if hasattr(fbank, "get_frames"):
            parts.append(np.asarray(fbank.get_frames(list(range(taken, ready))), dtype=np.float32).reshape(-1, 80))
        else:
            parts.extend(np.asarray(fbank.get_frame(i), dtype=np.float32)[None, :] for i in range(taken, ready))
        taken = ready
    return np.concatenate(parts)


def low_frame_rate(frames):
    # The first frame repeated (LFR_M - 1) / 2 times in front, the last one at the end as needed.
    left = (LFR_M - 1) // 2
    rows = (len(frames) + LFR_N - 1) // LFR_N
    padded = np.concatenate([np.repeat(frames[:1], left, axis=0), frames])
    needed = (rows - 1) * LFR_N + LFR_M
    if len(padded) < needed:
        padded = np.concatenate([padded, np.repeat(padded[-1:], needed - len(padded), axis=0)])
    index = np.arange(rows)[:, None] * LFR_N + np.arange(LFR_M)[None, :]
    return padded[index].reshape(rows, -1)


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    samples = speech_like(int(float(argv[1]) * RATE))
    width = 80 * LFR_M
    shift = -(8.0 + (np.arange(width) % 80) * 0.05)
    scale = 0.2 + (np.arange(width) % 80) * 0.001
    start = time.perf_counter()
    features = (low_frame_rate(filter_bank(samples)) + shift) * scale
    seconds = time.perf_counter() - start
    assert features.shape[1] == width
    print(f"{seconds:.6f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
