#!/usr/bin/env python3
"""Frequency, level and SNR of the tone in a recording:
matrix_audio.py FILE HZ [--level DBFS --level-tol DB] [--hz-tol HZ] [--min-snr DB] [--first SEC]

The part of the recording that carries sound (from half a second after the first 20 ms
above -50 dBFS to 100 ms before the last) is measured:

  - frequency: a coarse figure from zero crossings, refined by the median phase advance of
    a sine fitted to successive 50 ms blocks;
  - level: the power of the sine fitted to each 100 ms block, the median of the blocks, in
    dBFS (RMS against 32768, so a full-scale sine reads -3.0 dBFS);
  - SNR: per 100 ms block, the fitted sine's power against what is left, the median of the
    blocks (one block broken by a stall of the machine does not make the figure) and the
    number of blocks below --min-snr.

Prints one line, "FILE: 1004.00 Hz, level -13.5 dBFS, SNR 38.4 dB (median of 25 blocks,
0 below 35), 2.5 s", and exits 0 when each limit given is met, 1 when one is not, 2
when the file cannot be read or holds too little sound. --level alone (no --level-tol)
only prints. 16-bit PCM, any rate, channels mixed down; standard library only.
"""
import argparse
import math
import statistics
import struct
import sys
import wave

SILENCE_DBFS = -50.0
FULL = 32768.0


def read_mono(path, seconds=None):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise ValueError(f"{8 * w.getsampwidth()}-bit samples, not 16-bit PCM")
        rate, channels, frames = w.getframerate(), w.getnchannels(), w.getnframes()
        if seconds is not None:
            frames = min(frames, int(seconds * rate))
        raw = w.readframes(frames)
    count = len(raw) // 2
    samples = struct.unpack(f"<{count}h", raw[: 2 * count])
    if channels > 1:
        samples = [sum(samples[i : i + channels]) / channels for i in range(0, len(samples) - channels + 1, channels)]
    return rate, samples


def sound_span(rate, x):
    """First and last sample of the part worth measuring, or None."""
    frame = rate // 50
    loud = []
    for start in range(0, len(x) - frame + 1, frame):
        p = sum(v * v for v in x[start : start + frame]) / frame
        if p > 0 and 10 * math.log10(p / (FULL * FULL)) > SILENCE_DBFS:
            loud.append(start)
    if not loud:
        return None
    first, last = loud[0] + rate // 2, loud[-1] + frame - rate // 10
    return (first, last) if last - first >= rate // 2 else None


def fit(x, start, n, hz, rate):
    """Least-squares a*cos + b*sin at hz over x[start:start+n], the phase taken from sample 0
    of the recording: (tone power, residual power, phase)."""
    w = 2.0 * math.pi * hz / rate
    sc = ss = cs = xc = xs = xx = 0.0
    for i in range(start, start + n):
        c, s, v = math.cos(w * i), math.sin(w * i), x[i]
        sc += c * c
        ss += s * s
        cs += c * s
        xc += v * c
        xs += v * s
        xx += v * v
    det = sc * ss - cs * cs
    a = (xc * ss - xs * cs) / det
    b = (xs * sc - xc * cs) / det
    tone = (a * a * sc + b * b * ss + 2 * a * b * cs) / n
    rest = max(xx / n - tone, 1e-9)
    return tone, rest, math.atan2(-b, a)


def zero_crossing_hz(x, first, last, rate):
    """From the time between zero crossings, those far from the median left out: silence a
    player put in (a late packet) makes a long one and is not counted as time."""
    times = []
    for i in range(first, last):
        a, b = x[i], x[i + 1]
        if (a < 0) != (b < 0) and a != b:
            times.append(i + a / (a - b))
    gaps = [b - a for a, b in zip(times, times[1:])]
    if len(gaps) < 10:
        return None
    mid = statistics.median(gaps)
    kept = [g for g in gaps if 0.5 * mid < g < 1.5 * mid]
    return rate / (2.0 * sum(kept) / len(kept))


def refine_hz(x, first, last, rate, hz):
    """hz corrected by the median phase advance between adjacent 50 ms blocks fitted at hz
    (unambiguous within 10 Hz). Pairs, not a line through all phases: silence a player put
    in shifts the phase of everything after it."""
    n = rate // 20
    steps, prev = [], None
    for start in range(first, last - n + 1, n):
        tone, rest, phase = fit(x, start, n, hz, rate)
        good = tone > 10 * rest
        if good and prev is not None:
            d = phase - prev
            while d > math.pi:
                d -= 2 * math.pi
            while d < -math.pi:
                d += 2 * math.pi
            steps.append(d)
        prev = phase if good else None
    if len(steps) < 3:
        return hz
    return hz + statistics.median(steps) / (2 * math.pi * n / rate)


def measure(rate, x):
    span = sound_span(rate, x)
    if span is None:
        return None
    first, last = span
    hz = zero_crossing_hz(x, first, last, rate)
    if hz is None:
        return None
    for _ in range(2):
        hz = refine_hz(x, first, last, rate, hz)
    n = rate // 10
    tones, snrs = [], []
    for start in range(first, last - n + 1, n):
        tone, rest, _ = fit(x, start, n, hz, rate)
        tones.append(tone)
        snrs.append(10 * math.log10(max(tone, 1e-12) / rest))
    level = 10 * math.log10(max(statistics.median(tones), 1e-12) / (FULL * FULL))
    return hz, level, snrs, (last - first) / rate


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    ap.add_argument("file")
    ap.add_argument("hz", type=float)
    ap.add_argument("--hz-tol", type=float, default=1.0)
    ap.add_argument("--level", type=float)
    ap.add_argument("--level-tol", type=float)
    ap.add_argument("--min-snr", type=float)
    ap.add_argument("--first", type=float, help="measure only the first this many seconds")
    o = ap.parse_args(argv[1:])
    try:
        rate, x = read_mono(o.file, o.first)
    except (OSError, EOFError, ValueError, wave.Error) as e:
        print(f"{o.file}: cannot read: {e}")
        return 2
    m = measure(rate, x)
    if m is None:
        print(f"{o.file}: too little sound to measure ({len(x) / rate:.1f} s at {rate} Hz)")
        return 2
    hz, level, snrs, seconds = m
    snr = statistics.median(snrs)
    below = "" if o.min_snr is None else f", {sum(1 for s in snrs if s < o.min_snr)} below {o.min_snr:g}"
    print(f"{o.file}: {hz:.2f} Hz, level {level:.1f} dBFS, SNR {snr:.1f} dB "
          f"(median of {len(snrs)} blocks{below}), {seconds:.1f} s")
    faults = []
    if abs(hz - o.hz) > o.hz_tol:
        faults.append(f"frequency {hz:.2f} Hz is not {o.hz:g} Hz within {o.hz_tol:g}")
    if o.level is not None and o.level_tol is not None and abs(level - o.level) > o.level_tol:
        faults.append(f"level {level:.1f} dBFS is not {o.level:.1f} within {o.level_tol:g} dB")
    if o.min_snr is not None and snr < o.min_snr:
        faults.append(f"SNR {snr:.1f} dB is below {o.min_snr:g} dB")
    for f in faults:
        print(f"{o.file}: {f}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
