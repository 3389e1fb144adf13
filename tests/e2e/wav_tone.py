#!/usr/bin/env python3
"""What a far end heard, from the WAV file it recorded: wav_tone.py FILE HZ [MIN_SNR_DB].

Fits a sine of HZ to each half second of the recording (least squares, so the block need
not hold whole cycles) and compares its power with the rest of the block's. Prints one
line per block and a summary:

    heard by half second: 1500 1500 - - 1500
    tone 1500 Hz: SNR 31.2 dB in 6 of 10 blocks, best 35.0 dB

A block counts as the tone when its SNR is at least MIN_SNR_DB (default 20) and it is not
near silence. Exit 0 when at least one block holds the tone, 1 when none does, 2 when the
file cannot be read. Standard library only: 16-bit PCM, any rate, channels mixed down.
"""
import math
import struct
import sys
import wave

SILENCE_DBFS = -50.0


def read_mono(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise ValueError(f"{path}: {8 * w.getsampwidth()}-bit samples, not 16-bit PCM")
        rate, channels, frames = w.getframerate(), w.getnchannels(), w.getnframes()
        raw = w.readframes(frames)
    count = len(raw) // 2
    samples = struct.unpack(f"<{count}h", raw[: 2 * count])
    if channels > 1:
        samples = [sum(samples[i : i + channels]) / channels for i in range(0, len(samples), channels)]
    return rate, samples


class SineFit:
    """Least-squares fit of a sine at hz to blocks of n samples (the basis is shared)."""

    def __init__(self, rate, hz, n):
        step = 2.0 * math.pi * hz / rate
        self.cos = [math.cos(step * i) for i in range(n)]
        self.sin = [math.sin(step * i) for i in range(n)]
        self.cc = sum(x * x for x in self.cos)
        self.ss = sum(x * x for x in self.sin)
        self.cs = sum(x * y for x, y in zip(self.cos, self.sin))

    def snr(self, block):
        """SNR in dB of the sine in block, and the block's level in dBFS."""
        n = len(block)
        c = sum(x * y for x, y in zip(block, self.cos))
        s = sum(x * y for x, y in zip(block, self.sin))
        # The normal equations for the amplitudes of cos and sin.
        det = self.cc * self.ss - self.cs * self.cs
        a = (c * self.ss - s * self.cs) / det
        b = (s * self.cc - c * self.cs) / det
        total = sum(x * x for x in block) / n
        tone = (a * a * self.cc + b * b * self.ss + 2 * a * b * self.cs) / n
        level = 10 * math.log10(total / (32768.0 * 32768.0)) if total > 0 else -200.0
        rest = max(total - tone, total * 1e-9, 1e-9)
        return 10 * math.log10(max(tone, 1e-12) / rest), level


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    path, hz = argv[1], float(argv[2])
    min_snr = float(argv[3]) if len(argv) == 4 else 20.0
    try:
        rate, samples = read_mono(path)
    except (OSError, EOFError, ValueError, wave.Error) as e:
        print(f"cannot read {path}: {e}")
        return 2
    size = rate // 2
    fit = SineFit(rate, hz, size)
    marks, snrs = [], []
    for start in range(0, len(samples) - size + 1, size):
        snr, level = fit.snr(samples[start : start + size])
        heard = level > SILENCE_DBFS and snr >= min_snr
        marks.append(f"{hz:.0f}" if heard else "-")
        if heard:
            snrs.append(snr)
    print("heard by half second: " + " ".join(marks))
    if not snrs:
        print(f"tone {hz:.0f} Hz: not heard in any of {len(marks)} blocks ({len(samples) / rate:.1f} s at {rate} Hz)")
        return 1
    mean = 10 * math.log10(sum(10 ** (x / 10) for x in snrs) / len(snrs))
    print(f"tone {hz:.0f} Hz: SNR {mean:.1f} dB in {len(snrs)} of {len(marks)} blocks, best {max(snrs):.1f} dB")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
